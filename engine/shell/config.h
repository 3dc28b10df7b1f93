// Where the engine keeps its files, and the loading of the settings and of
// profiles in their fixed order: built-in defaults, tessara.ini, profile
// reset, master.profile, the command line, then "!SET" inside jobs.
//
// Linux folders: per-user data $XDG_CONFIG_HOME/tessara (~/.config/tessara),
// all users /etc/tessara, documents: the XDG documents folder + /Tessara,
// temporary files $TMPDIR/tessara-<uid> (0700, the user's own).  Every folder
// text ends with "/" (or is empty when the folder is not available).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessara::shell {

extern std::string UserDataFolder;         // per-user settings and data
extern std::string CommonDataFolder;       // all users; never created by the engine
extern std::string UserDocumentsFolder;    // documents + Tessara/
extern std::string CommonDocumentsFolder;  // no all-users documents folder on Linux: empty
extern std::string ProgramFolder;          // folder of the executable
extern std::string SharedDataFolder;       // ../share/tessara/ beside the executable, when it exists
extern std::string CurrentFolder;          // current folder at start
extern std::string TempFolder;             // private temporary folder (a service may replace it)
extern std::string SettingsFile;           // tessara.ini
extern std::string ServicesFile;           // ztservices.ini
extern std::string MasterProfileFile;      // master.profile
extern std::string LogFile;                // shared log
extern std::string EventLogFile;           // event log file
extern std::string JobProfileFile;         // job profile (ztui.job)
extern std::string ProfileName;            // profile last loaded (path or URL); empty after a reset
extern std::int32_t InteractiveLevel;

struct FolderReadOnlyFlags {
  bool user_data = true, common_data = true, program = true, current = true,
       user_documents = true, common_documents = true;
};
extern FolderReadOnlyFlags FolderReadOnly;

// Computes the data folders from the environment (creating the per-user ones
// that are missing).  LoadConfiguration calls it; tests call it after
// changing the environment.
void InitDataFolders();

// Makes (or checks) the private temporary folder $TMPDIR/tessara-<uid>/:
// created 0700, and used only when it is a real folder owned by the user with
// no access for others.  Empty when that cannot be had.
std::string make_private_temp_folder();

// When the private temporary folder could not be had: a fresh folder of our
// own beside it (mkdtemp), removed at exit when it is empty.  Empty when that
// cannot be made either.
std::string make_fresh_temp_folder();

// The folder that was refused as temporary folder at start ("" when the
// private one served).
extern std::string RefusedTempFolder;

// The user's XDG folders (without the Tessara part and trailing "/"):
// documents (the home folder when the documents folder does not exist),
// desktop and the configuration home.  Empty when unknown.
std::string xdg_documents_folder();
std::string xdg_desktop_folder();
std::string xdg_config_folder();
// $XDG_STATE_HOME, else ~/.local/state; empty without a home.
std::string xdg_state_folder();

// The start-up steps: folders, located files, tessara.ini into
// ProgramDefaults, then the paths of the log, event log and job profile.
void LoadConfiguration();

// True when a test file cannot be written to and removed from the folder.
bool IsFolderReadOnly(const std::string& folder);
// Where a settings file (tessara.ini, ztservices.ini, master.profile) is read
// and written: the user's, the all-users or the program's folders only.
std::string LocateSettingsFile(const std::string& name);
// The path under which a data file is read or created.
std::string LocateDataFile(const std::string& name, const std::string& folder);
// Reads SettingsFile into ProgramDefaults; false when the file does not exist.
bool LoadDefaults();
// Resolves LogFile, EventLogFile, JobProfileFile and an empty defaultoutputdir.
void ResolveDataPaths();

void ResetProfile();
// Loads a profile file (".profile" added, looked up in defaultprofiledir);
// an empty name resets the profile to the table defaults.  A name with
// "://" is only remembered.  False when the file does not exist.
bool LoadProfile(const std::string& name, bool onlyPresent);
void ChooseDefaultEmailType();
void ChooseDefaultFaxType();
bool EmailTypeReady(std::string_view method);
// What the settings lack for a method ("[EmailSMTP] has no server or
// fromaddress"); empty when it is ready.
std::string EmailTypeMissing(std::string_view method);
bool FaxTypeReady(std::string_view method);
// A note given as a file name (looked up in defaultnotesdir) or as the text
// itself with "|" for line breaks.
std::string LoadTextFile(const std::string& name, bool html);
std::string AddDefaultExtension(const std::string& name, std::string_view extension);
// Sorted, comma-separated full paths of the *.profile files of the data,
// program and current folders.
std::string ListProfiles();
// The engine program that programs of the system start: the file name of
// the `objtessara` setting (without ".exe"; any folder of it is not used) in
// the running program's own folder.
std::string EngineProgramBeside();
// A program setting (objservices, objlpd, ...) as a path: ".exe" dropped,
// the program folder in front when the setting names no folder.
std::string SettingProgram(const std::string& setting);
// The program's version text.
std::string GetFileVersionText();
// What stands before the version text in a program file of the system.
std::string FileVersionMark();

}  // namespace tessara::shell
