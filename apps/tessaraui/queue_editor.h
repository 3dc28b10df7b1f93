// The queue editor ("Queue Properties") of the configuration program: one
// LPD queue of the services file, and the folder chooser of the service
// forms.
#pragma once

#include <QBoxLayout>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <string>

namespace tessara::ui {

// Edits CurrentQueue (read by the caller); OK writes it back under its name
// with WriteQueueRecord.  True on OK; a failed write is shown and keeps the
// dialog open.
bool ShowQueueEditor(QWidget* parent, const QString& caption);

// A folder chooser (the toolkit's own, so that tests can drive it) starting
// at `start`, else at the current folder.  Empty when cancelled.
QString ChooseFolder(QWidget* parent, const QString& title, const QString& start);

// The profile files of ListProfiles with the names shown for them (file name
// without folder and ".profile", found ignoring case), in the same order.
struct ProfileFiles {
  QStringList names;
  QStringList files;
};
ProfileFiles ListProfileFiles();

// An edit with a "..." button beside it (named `buttonName`, with the
// hint) that chooses a folder into it: one widget for a form row.
QWidget* FolderRow(QLineEdit* edit, const char* buttonName, const QString& hint = {}, QPushButton** button = nullptr);

// OK ("btnOk", running `ok`) and Cancel ("btnCancel", rejecting) at the
// foot of a dialog.
void AddOkCancel(QDialog* dialog, QBoxLayout* layout, const std::function<void()>& ok);

// Fills a check list with the profile names, ticking those named in the
// comma list (case ignored); the profile files, in the same order.
QStringList FillProfileChecks(QListWidget* list, const std::string& ticked);

// Makes a check list single-choice: ticking one entry unticks the others,
// and the list's hint is the file of the entry clicked last.
void MakeSingleChoice(QListWidget* list, const QStringList& files);

// The printer list of the queue and service forms: "Default", then the
// installed printers; the printer named is selected, "Default" for none,
// nothing when it is not installed.  The selection read back: empty for
// "Default" (any case) or none.
void FillPrinterList(QListWidget* list, const std::string& printer);
std::string SelectedPrinter(const QListWidget* list);

// A folder as stored: with a trailing "/" unless empty.
std::string WithTrailingSlash(std::string folder);

}  // namespace tessara::ui
