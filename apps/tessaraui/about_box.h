// The about box: the product, its maker, and diagnostic lines about where
// the programs and files are, which options are on, and the system.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>

namespace tessara::ui {

// The build a program of the system carries ("not found" when the file
// carries no version information, "not available" when it is empty).  A
// name without a folder is looked for in the program folder.
std::string BuildText(const std::string& file);
// The diagnostic lines, in the box's order.
QStringList AboutLines();
void ShowAbout(QWidget* parent);

}  // namespace tessara::ui
