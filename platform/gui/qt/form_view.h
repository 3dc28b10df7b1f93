// A form described by the engine (tessara_gui_form), built as widgets:
// each control a row of a form layout (in its group box when it names one),
// buttons in a row at the bottom or beside the control they name.
#pragma once

#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <vector>

#include "platform/gui/gui_entry.h"

namespace tessara_qt {

class form_view {
 public:
  // Builds the controls into `layout` of `dialog`.  An event answering OK or
  // Cancel ends the dialog with that result.
  // With `fit`, the dialog takes the size its controls ask for after each
  // change (rows hidden and shown).
  form_view(tessara_gui_form* form, QDialog* dialog, QVBoxLayout* layout, bool fit = true);
  // Hands every control's text to the engine.
  void put_all();
  // Shows what the engine holds now.
  void refresh();
  // The engine's answer to an event of control `index`.
  int event(int index);
  QWidget* widget(const char* name) const;

 private:
  struct entry {
    QWidget* widget = nullptr;  // the control
    QWidget* row = nullptr;     // what hides with it (a row's field)
    QLabel* label = nullptr;    // its caption on the left, if any
    QFormLayout* form = nullptr;
    QString items;
    bool visible = true;
  };
  QFormLayout* form_for(const QString& group);
  void set_items(int index, const tessara_gui_control& c);
  QString text_of(int index) const;
  void browse(int index, bool save);

  tessara_gui_form* form_;
  QDialog* dialog_;
  QVBoxLayout* layout_;
  QFormLayout* main_form_ = nullptr;
  QHBoxLayout* buttons_ = nullptr;
  std::vector<std::pair<QString, QFormLayout*>> groups_;
  std::vector<entry> entries_;
  bool refreshing_ = false;
  bool fit_ = true;
};

}  // namespace tessara_qt
