// The configuration program's main window: the file box, the run actions
// (print, preview, e-mail, fax, PDF, TIFF), the settings and profile items,
// and the tools.  Every run keeps the current profile and puts it back.
#pragma once

#include <QMainWindow>

#include "platform/gui/dialogs.h"

#include <array>
#include <functional>
#include <map>
#include <string>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolBar;

namespace tessara::ui {

struct StartState {
  bool kiosk = false;
  bool all_users = false;
  std::string history;     // comma list
  std::string files;       // lines from the command line
  std::string profile_status;
};

class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(const StartState& start);

  // Step 14 of the start-up: shown, then the profile's ask-for-files and
  // interactive printer setup.
  void Start();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  QAction* action(const char* name, const QString& text, const std::function<void()>& run,
                  const QKeySequence& key = {});
  void build_menus();
  void build_tool_bar();
  void set_status(int slot, const std::string& text);
  void file_box_changed();
  void set_runs_enabled(bool on);
  void remember_box_text();
  std::string box_lines() const;

  void open_files();
  void print(bool preview, bool with_dialog);
  void mail_or_fax(bool fax);
  void generate(bool tiff);
  gui::shown choose_printer();  // the printer dialog on the current profile
  void printer_setup();
  void load_file_item(bool overlay);
  void load_profile();
  void save_user_profile();
  void save_master_profile();
  void reset_factory();
  void reset_master();
  void remove_master();
  void switch_item(const char* name, bool on);
  void save_for_all_users();
  void register_extension();
  void services_status();
  void open_help(int which);
  void show_text_window(const char* name, const std::string& title, const char* memo, const std::string& content,
                        QSize size);
  void edit_settings();
  void finish(bool save);

  StartState start_;
  QComboBox* file_box_ = nullptr;
  QCheckBox* print_to_file_ = nullptr;
  QLineEdit* print_to_name_ = nullptr;
  QLabel* print_to_label_ = nullptr;
  QToolBar* tool_bar_ = nullptr;
  std::map<std::string, QAction*> actions_;
  std::array<std::string, 4> status_{};
  bool finished_ = false;
};

}  // namespace tessara::ui
