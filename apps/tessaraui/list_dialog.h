// The shape the configuration program's list windows share ("Services",
// "Profiles"): a caption over one list, a row of buttons under it, the
// buttons that act on a row enabled only while one is selected, and a
// double click that opens the row's properties.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QHBoxLayout;
class QListWidget;
class QPushButton;

namespace tessara::ui {

class ListDialog : public QDialog {
 public:
  // `caption` stands over the list, whose object name is `list_name`.
  ListDialog(QWidget* parent, const QString& title, const QString& caption, const char* list_name);

 protected:
  using Action = std::function<void()>;
  // A button at the end of the row; with `needs_row` it is enabled only
  // while a row is selected.
  QPushButton* add_button(const char* name, const char* text, Action run, bool needs_row = false);
  // A double click on a row runs `open`.
  void on_open(Action open);
  // The list's rows, the one with the text `selected` current (none when
  // no row has it); the change is not reported to current_changed.
  void fill_list(const QStringList& rows, const QString& selected);
  int current_row() const;
  QString row_text(int row) const;
  // After the user moved the current row (-1: none).
  virtual void current_changed(int /*row*/) {}

  QListWidget* list_ = nullptr;

 private:
  void buttons_follow();

  QHBoxLayout* row_ = nullptr;
  std::vector<QPushButton*> row_buttons_;
};

}  // namespace tessara::ui
