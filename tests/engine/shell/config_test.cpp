// Folders, locating data files, loading settings and profiles, and the
// default e-mail and fax methods.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "tests/engine/shell/config_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::shell {
namespace {

namespace fs = std::filesystem;
using testing::ConfigSandbox;

std::vector<std::string> logged;
void remember_line(const std::string& text) { logged.push_back(text); }
bool was_logged(const std::string& s) {
  for (const auto& l : logged)
    if (l.find(s) != std::string::npos) return true;
  return false;
}

TEST(Config, FoldersFollowTheEnvironment) {
  ConfigSandbox box;
  const auto home = box.root() / "home";
  EXPECT_EQ(UserDataFolder, (home / ".config" / "tessara").string() + "/");
  EXPECT_TRUE(fs::is_directory(UserDataFolder));
  EXPECT_EQ(UserDocumentsFolder, (home / "Documents" / "Tessara").string() + "/");
  EXPECT_EQ(CurrentFolder, box.cwd().string() + "/");
  EXPECT_TRUE(fs::exists(ProgramFolder + "shell_config_test"));
  EXPECT_EQ(TempFolder, (box.root() / "tmp").string() + "/tessara-" + std::to_string(::geteuid()) + "/");
  EXPECT_FALSE(FolderReadOnly.user_data);
  // No tessara.ini anywhere: it is to be created in the per-user folder.
  EXPECT_EQ(SettingsFile, UserDataFolder + "tessara.ini");
  EXPECT_EQ(ServicesFile, UserDataFolder + "ztservices.ini");
  // Output and log files go to the documents folder when there is no
  // writable all-users folder.
  EXPECT_EQ(ProgramDefaults.general.defaultoutputdir, UserDocumentsFolder);
  EXPECT_EQ(LogFile, UserDocumentsFolder + "tessara.log");
  EXPECT_EQ(EventLogFile, UserDocumentsFolder + "events.log");
  EXPECT_EQ(JobProfileFile, UserDocumentsFolder + "ztui.job");
}

TEST(Config, UserDirsFileNamesTheDocumentsFolder) {
  ConfigSandbox box;
  fs::create_directories(box.root() / "home" / "Papers");
  test::write_file(box.root() / "home" / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  InitDataFolders();
  EXPECT_EQ(UserDocumentsFolder, (box.root() / "home" / "Papers" / "Tessara").string() + "/");
}

TEST(Config, PrivateTempFolder) {
  ConfigSandbox box;
  const std::string t = TempFolder.substr(0, TempFolder.size() - 1);
  struct stat st{};
  ASSERT_EQ(::lstat(t.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Loosened by someone: made private again.
  ::chmod(t.c_str(), 0777);
  EXPECT_EQ(make_private_temp_folder(), TempFolder);
  ::lstat(t.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in its place is refused.
  fs::remove_all(t);
  fs::create_directories(box.root() / "elsewhere");
  fs::create_directory_symlink(box.root() / "elsewhere", t);
  EXPECT_EQ(make_private_temp_folder(), "");
  fs::remove(t);
  // A folder of another user is refused (only root can set that up).
  if (::geteuid() == 0) {
    fs::create_directories(t);
    ASSERT_EQ(::chown(t.c_str(), 12345, 12345), 0);
    EXPECT_EQ(make_private_temp_folder(), "");
  }
}

TEST(Config, IsFolderReadOnly) {
  ConfigSandbox box;
  EXPECT_TRUE(IsFolderReadOnly(""));
  EXPECT_TRUE(IsFolderReadOnly((box.root() / "missing").string()));
  EXPECT_TRUE(IsFolderReadOnly("/proc"));
  EXPECT_FALSE(IsFolderReadOnly(box.cwd().string()));
  EXPECT_TRUE(fs::is_empty(box.cwd()));
}

TEST(Config, LocateDataFile) {
  ConfigSandbox box;
  const auto other = box.root() / "other";
  fs::create_directories(other);
  // A name whose folder exists is taken as it is, file or no file.
  EXPECT_EQ(LocateDataFile((other / "none.ini").string(), ""), (other / "none.ini").string());
  // A given folder that exists takes the name.
  EXPECT_EQ(LocateDataFile("x.profile", other.string()), (other / "x.profile").string());
  EXPECT_EQ(LocateDataFile("/no/such/dir/x.profile", other.string()), (other / "x.profile").string());
  // Otherwise the first folder where it exists: per-user before current.
  test::write_file(box.cwd() / "both.ini", "");
  EXPECT_EQ(LocateDataFile("both.ini", ""), CurrentFolder + "both.ini");
  test::write_file(UserDataFolder + "both.ini", "");
  EXPECT_EQ(LocateDataFile("both.ini", (box.root() / "missing").string()), UserDataFolder + "both.ini");
  // URLs and names without a file part stay; variables are expanded.
  EXPECT_EQ(LocateDataFile("http://h/p.profile", other.string()), "http://h/p.profile");
  EXPECT_EQ(LocateDataFile("${ZT_USERDATA}a${66}.ini", ""), UserDataFolder + "aB.ini");
}

TEST(Config, LoadDefaultsCleansProgramSettings) {
  ConfigSandbox box;
  fs::create_directories(box.root() / "bin");
  test::write_file(SettingsFile,
                   "[General]\nlogging=1\ndebug=0\nlogname=my.log\n"
                   "[Externals]\nparamstessara=/minimize /q/Q -f/srv/queues/out/ /Q\n"
                   "objtessara=" + (box.root() / "bin" / "tessara").string() + "\n"
                   "objlisten=mylisten\n"
                   "objlpd=/no/such/folder/lpd\n");
  logged.clear();
  SetLogDisplayHook(remember_line);
  ResetLogState();
  ASSERT_TRUE(LoadDefaults());
  ASSERT_TRUE(LoadDefaults());
  SetLogDisplayHook(nullptr);
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("Default file ") != std::string::npos; }),
            1);
  EXPECT_TRUE(was_logged("Default file " + SettingsFile + " loaded"));
  const auto& x = ProgramDefaults.externals;
  // Only the quiet switches go, never "/q" inside a value.
  EXPECT_EQ(x.paramstessara, "/minimize  -f/srv/queues/out/ ");
  EXPECT_EQ(x.objtessara, (box.root() / "bin" / "tessara").string());
  EXPECT_EQ(x.objlisten, "ztlisten.exe");
  EXPECT_EQ(x.objlpd, "ztlpd.exe");
  EXPECT_TRUE(ProgramDefaults.general.logging);
  ResolveDataPaths();
  EXPECT_EQ(LogFile, ProgramDefaults.general.defaultoutputdir + "my.log");

  fs::remove(SettingsFile);
  EXPECT_FALSE(LoadDefaults());
}

TEST(Config, AddDefaultExtension) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"office", "office.profile"},
      {"office.PROFILE", "office.PROFILE"},
      {".profile", ".profile.profile"},
      {"/d/.profile", "/d/.profile.profile"},
      {"a.txt", "a.txt.profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddDefaultExtension(c.name, ".profile"), c.want) << c.name;
}

TEST(Config, LoadProfile) {
  ConfigSandbox box;
  const auto dir = box.root() / "profiles";
  fs::create_directories(dir);
  ProgramDefaults.general.defaultprofiledir = dir.string();
  test::write_file(dir / "office.profile", "[Print]\nprint-name=Laser\ndebug-print=1\n[Profile]\ntype=5\n");
  ProgramDefaults.general.debug = false;
  ResetProfile();
  CurrentProfile.fax.to = "kept";
  EXPECT_FALSE(LoadProfile("OFFICE", true));  // file names keep their case
  ASSERT_TRUE(LoadProfile("office", true));
  EXPECT_EQ(ProfileName, (dir / "office.profile").string());
  EXPECT_EQ(CurrentProfile.print.print_name, "Laser");
  EXPECT_EQ(CurrentProfile.fax.to, "kept");  // only present keys apply
  EXPECT_TRUE(ProgramDefaults.general.debug);  // taken from the profile
  EXPECT_EQ(CurrentProfile.profile.type, 5);

  ASSERT_TRUE(LoadProfile("office.profile", false));
  EXPECT_EQ(CurrentProfile.fax.to, "");
  EXPECT_FALSE(LoadProfile("absent", false));
  EXPECT_TRUE(LoadProfile("https://h/p.profile", false));
  EXPECT_EQ(ProfileName, "https://h/p.profile");
  ASSERT_TRUE(LoadProfile("", false));
  EXPECT_EQ(ProfileName, "");
  EXPECT_EQ(CurrentProfile.print.print_name, "");
}

TEST(Config, MasterProfileIsLoggedAsSuch) {
  ConfigSandbox box;
  MasterProfileFile = UserDataFolder + "master.profile";
  test::write_file(MasterProfileFile, "[Profile]\ntype=2\n");
  ProgramDefaults.general.defaultprofiledir.clear();
  logged.clear();
  SetLogDisplayHook(remember_line);
  ASSERT_TRUE(LoadProfile("master", false));
  SetLogDisplayHook(nullptr);
  EXPECT_TRUE(was_logged("Master profile loaded, " + MasterProfileFile));
  EXPECT_EQ(CurrentProfile.profile.type, 2);
}

TEST(Config, ResetProfileCopiesTheDefaultMethods) {
  ConfigSandbox box;
  auto& d = ProgramDefaults;
  d.general.debug = true;
  d.general.logging = true;
  d.email.defaulttype = "Smtp";
  d.email.cc = "cc@x";
  d.email_smtp = {};
  d.email_smtp.server = "mail";
  d.email_smtp.port = 2525;
  d.email_smtp.from = "Me";
  d.email_smtp.fromaddress = "me@x";
  d.email_smtp.password = "pw";
  d.fax.defaulttype = "WinFaxPro";
  d.fax_winfaxpro.from = "Fax Me";
  d.fax_winfaxpro.clsid = "Cls";
  d.fax_winfaxpro.coverpage = "cover";
  ResetProfile();
  const auto& p = CurrentProfile;
  EXPECT_TRUE(p.print.debug_print);
  EXPECT_TRUE(p.print.logging);
  EXPECT_EQ(p.email.type, "Smtp");
  EXPECT_EQ(p.email.server, "mail");
  EXPECT_EQ(p.email.port, 2525);
  EXPECT_EQ(p.email.password, "pw");
  EXPECT_EQ(p.email.cc, "cc@x");
  EXPECT_EQ(p.fax.type, "WinFaxPro");
  EXPECT_EQ(p.fax.from, "Fax Me");
  EXPECT_EQ(p.fax.clsid, "Cls");
  EXPECT_EQ(p.fax.class_, "Detect");
  EXPECT_EQ(p.fax.coverpage, "cover");
  // A method the settings do not name copies nothing beyond the method.
  d.fax.defaulttype = "Other";
  ResetProfile();
  EXPECT_EQ(CurrentProfile.fax.clsid, "ZTFaxClsid");
  EXPECT_EQ(CurrentProfile.fax.from, "");
}

TEST(Config, MethodsReady) {
  ReadIniTable("", SettingsTable(), false);
  auto& s = ProgramDefaults.email_smtp;
  EXPECT_TRUE(EmailTypeReady("mapi"));
  EXPECT_TRUE(EmailTypeReady("whatever"));
  EXPECT_FALSE(EmailTypeReady("smtp"));
  EXPECT_EQ(EmailTypeMissing("smtp"), "[EmailSMTP] has no server or fromaddress");
  s.server = "m";
  s.fromaddress = "a";
  // The display name is the sender's own choice: not needed, as SendEmail
  // does not need it.
  EXPECT_TRUE(EmailTypeReady("SMTP"));
  s.auth = true;
  EXPECT_FALSE(EmailTypeReady("smtp"));
  EXPECT_EQ(EmailTypeMissing("smtp"), "[EmailSMTP] has no user or password");
  s.user = "u";
  s.password = "p";
  EXPECT_TRUE(EmailTypeReady("smtp"));
  EXPECT_FALSE(EmailTypeReady("cdo"));
  EXPECT_FALSE(FaxTypeReady("mapi"));
  EXPECT_TRUE(FaxTypeReady("fax32"));
  ProgramDefaults.fax_mapi.profile = "p";
  EXPECT_TRUE(FaxTypeReady("MAPI"));
  ReadIniTable("", SettingsTable(), false);
}

TEST(Config, TextFilesAndProfileLists) {
  ConfigSandbox box;
  ProgramDefaults.general.defaultnotesdir = box.root().string();
  test::write_file(box.root() / "note.txt", "from file\n");
  EXPECT_EQ(LoadTextFile("note.txt", false), "from file\n");
  EXPECT_EQ(LoadTextFile("line 1|line 2", false), "line 1\r\nline 2");
  EXPECT_EQ(LoadTextFile("a|b", true), "a<br />b");

  test::write_file(box.cwd() / "b.profile", "");
  test::write_file(UserDataFolder + "a b.profile", "");
  test::write_file(UserDataFolder + "x.txt", "");
  // Sorted by full path (the sandbox's cwd/ sorts before home/).
  EXPECT_EQ(ListProfiles(), CurrentFolder + "b.profile,\"" + UserDataFolder + "a b.profile\"");
}

// The engine finds its settings in the per-user folder, puts a bare log name
// into the documents folder, and reads master.profile and the services file.
TEST(Config, TheEngineLoadsItsFilesFromTheUserFolders) {
  if (fs::exists("/etc/tessara")) GTEST_SKIP() << "an all-users settings folder on this machine takes the log";
  test::TempDir root;
  const auto cfg = root.path() / "config" / "tessara";
  fs::create_directories(cfg);
  fs::create_directories(root.path() / "home" / "Documents");
  fs::create_directories(root.path() / "tmp");
  fs::create_directories(root.path() / "work");
  test::write_file(cfg / "tessara.ini", "[General]\nlogging=1\nlogname=engine.log\n");
  test::write_file(cfg / "ztservices.ini", "[General]\nfeed=\n[feed]\nType=0\n");
  test::write_file(cfg / "master.profile", "[Print]\nprint-name=Master Printer\n");
  test::ProcessOptions o;
  o.cwd = root.path() / "work";
  o.env = {{"HOME", (root.path() / "home").string()},
           {"XDG_CONFIG_HOME", (root.path() / "config").string()},
           {"TMPDIR", (root.path() / "tmp").string()}};
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto r = test::run_tessara({"-service=feed", "-zz"}, o);
  EXPECT_EQ(r.exit_code, 12) << r.err;
  EXPECT_EQ(r.err.find("Service name not found"), std::string::npos) << r.err;
  const auto log = root.path() / "home" / "Documents" / "Tessara" / "engine.log";
  ASSERT_TRUE(fs::exists(log)) << r.err;
  const std::string text = test::read_file(log);
  EXPECT_NE(text.find("Default file " + (cfg / "tessara.ini").string() + " loaded"), std::string::npos) << text;
  EXPECT_NE(text.find("Bad parameter: -zz"), std::string::npos) << text;
  struct stat st{};
  const std::string temp = (root.path() / "tmp").string() + "/tessara-" + std::to_string(::geteuid());
  ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tessara::shell
