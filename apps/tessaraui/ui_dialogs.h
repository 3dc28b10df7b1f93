// The dialogs of the configuration program besides its main window: log
// viewer, manifest editor, examples, and the small tool dialogs.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>
#include <vector>

namespace tessara::ui {

// Message boxes: OK only, Yes/No (true on Yes) and OK/Cancel (true on OK).
void Inform(QWidget* parent, const QString& text, const QString& caption = "Tessara");
bool AskYesNo(QWidget* parent, const QString& text, const QString& caption);
bool AskOkCancel(QWidget* parent, const QString& text, const QString& caption);
// An input box (its field "edtInput"): false on Cancel.
bool AskText(QWidget* parent, const QString& caption, const QString& prompt, QString& text);

// File dialogs (the toolkit's own, so that tests can drive them).  Empty
// when cancelled.
QStringList ChooseOpenFiles(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                            bool several, const QString& preset = {});
QString ChooseSaveFile(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                       const QString& preset, const QString& defaultSuffix = {});

// A filter in the settings' form ("Text|*.txt|All|*.*") as a file-dialog
// filter ("Text (*.txt);;All (*.*)").
QString DialogFilter(const std::string& pairs);

// "View log": the shared log, with "Clear log file".
void ShowLogViewer(QWidget* parent);
// "Tessara Manifest": the list of files of one job, saved as a .manifest.
void ShowManifestEditor(QWidget* parent);
// "Examples": the sample documents, printed, previewed or turned into PDF.
void ShowExamples(QWidget* parent);
// The generate-file dialog on one pending print-to name ("PDF://" or
// "TIF://" + file): true on Generate, with the name edited.
bool ShowGenerateFile(QWidget* parent, const QString& caption, std::string& pending);
// "Register extensions".
void ShowRegisterExtension(QWidget* parent);
// "Edit File": a text file edited and saved with CR LF line ends; the file
// name may change through "Save as...".
void ShowEditFile(QWidget* parent, std::string& fileName, const std::string& defaultExtension, const QString& filter,
                  const std::string& folder);
// "Tessara Security": settings for all users?  Answers true on Yes.
bool ShowForAllUsers(QWidget* parent);

// Manifest files: one entry a line, CR LF; "!params /w" first when the
// files print in order.  Reading drops that line and reports it.
bool WriteManifest(const std::string& path, const std::vector<std::string>& files, bool inOrder, std::string* reason);
bool ReadManifest(const std::string& path, std::vector<std::string>& files, bool& inOrder);

// One entry of the sample table.
struct Example {
  const char* title;
  const char* file;  // in the examples folder, or a name with "://"
  std::vector<std::string> extra;  // extra engine switches
};
const std::vector<Example>& ExampleTable();
// The folder of the sample files ("" when none is installed).
std::string ExamplesFolder();

}  // namespace tessara::ui
