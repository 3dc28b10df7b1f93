// The LPD server's pieces that need no connection: access rules, control
// files, names, the queue lookup and the commands it starts.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/shell/command_line.h"
#include "engine/shell/config.h"
#include "engine/shell/services_file.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "services/lpd_queues.h"
#include "services/lpd_server.h"
#include "services/lpd_spawn.h"
#include "tests/engine/shell/config_sandbox.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using shell::testing::ConfigSandbox;

TEST(LpdRules, AccessTable) {
  struct Case {
    const char* rules;
    const char* key;
    bool allowed;
  } cases[] = {
      {"", "h10.1.2.3", true},
      {"h10.*=allow", "h10.1.2.3", true},
      {"h10.*=allow", "h11.0.0.1", false},  // a list exists and nothing matched
      {"*=deny,hgood=allow", "hgood", true},
      {"*=deny,hgood=allow", "hbad", false},
      {"*.lan=allow", "hpc.lan", true},
      {"*.lan=allow", "hPC.LAN", false},  // the suffix form keeps case
      {"*.lan=allow", "hx.lan.lan", true},
      {"h10.*=allow,h10.1.2.3=maybe", "h10.1.2.3", true},  // other values change nothing
      {"h127.0.0.1=allow", "h127.0.0.1", true},
      {"*=deny", "h127.0.0.1", false},
      {"HOST*=allow", "hostname", true},  // the prefix form ignores case
      {"h10.*=allow, *=deny", "h10.0.0.9", false},  // items as the conversion joins them
      {"uroot=deny,u*=allow", "uroot", true},
      {"*=allow,uroot=deny", "uROOT", false},
      // Host items leave users alone.
      {"*=deny", "ualice", true},
      {"h10.*=allow", "ualice", true},
      {"uroot=deny,*=allow", "uroot", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LpdCheckAccess(c.key, c.rules), c.allowed) << c.rules << " / " << c.key;
}

TEST(LpdRules, FileNamesFromClients) {
  // A wildcard is no name's: "?" is kept as "_" too.
  EXPECT_EQ(SanitizeLpdFileName("a:b/c?.txt"), "a_b_c_.txt");
  EXPECT_EQ(SanitizeLpdFileName(" x\"y|z."), "_x_y_z_");
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\nb", "\x7f"})
    EXPECT_FALSE(LpdFileNameAcceptable(bad)) << bad;
  EXPECT_FALSE(LpdFileNameAcceptable(std::string("dfA\0x", 5)));
  // Without a "/" no name climbs: "x..y.txt" is a plain one.
  for (const char* good : {"dfA001host", "cfA123my-host.example", "report.txt", "x..y", "x..y.txt"})
    EXPECT_TRUE(LpdFileNameAcceptable(good));
}

TEST(LpdRules, ControlFileFields) {
  jcr job;
  std::vector<dcr> entries;
  ParseLpdControlFile("Hclient\nProot\nJquarterly report\nOduplex\nOcopies=2\nN\nldfA001client\nNa:b/c.txt\nUdfA001client\n"
                      "ldfA001client\nL\nX ignored\nTtitle\r\n",
                      job, entries);
  EXPECT_EQ(job.host, "client");
  EXPECT_EQ(job.user, "root");
  EXPECT_EQ(job.job_name, "quarterly report");
  EXPECT_EQ(job.options, "duplex\ncopies=2");
  EXPECT_EQ(job.title, "title\r");
  EXPECT_TRUE(job.banner);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].letter, 'l');
  EXPECT_EQ(entries[0].file_name, "dfA001client");
  EXPECT_EQ(entries[0].source_name, "a_b_c.txt");
  EXPECT_EQ(entries[0].unlink_name, "dfA001client");
  EXPECT_EQ(entries[1].source_name, "");
  // Lines are cut to 255 characters.
  ParseLpdControlFile("J" + std::string(400, 'x'), job, entries);
  EXPECT_EQ(job.job_name.size(), 254u);
}

TEST(LpdRules, MarkersFillWholeArgumentsOnce) {
  jcr job;
  job.job_name = "%1 and %U";
  job.user = "John Smith";
  job.host = "${HOME}";
  const dfr file{"dfA001h", "/tmp/work/ztlpdfile"};
  EXPECT_EQ(SubstituteLpdVariables("%J", job, file), "%1 and %U");
  EXPECT_EQ(SubstituteLpdVariables("%u/%h", job, file), "John Smith/${HOME}");
  EXPECT_EQ(SubstituteLpdVariables("-in=%1", job, file), "-in=/tmp/work/ztlpdfile");
  EXPECT_EQ(SubstituteLpdVariables("100%", job, file), "100%");
  // A client's text never begins with "-", where it stands in the argument
  // or alone: no client value becomes one of the program's switches.
  job.user = "-oexec=/bin/sh";
  job.host = "--help";
  job.job_name = "-";
  job.title = "a-b";
  const struct {
    const char* argument;
    const char* filled;
  } switches[] = {{"%U", "_oexec=/bin/sh"}, {"%h", "_-help"}, {"%J", "_"},
                  {"%T", "a-b"},            {"x%U", "x_oexec=/bin/sh"}, {"%1", "/tmp/work/ztlpdfile"}};
  for (const auto& c : switches) EXPECT_EQ(SubstituteLpdVariables(c.argument, job, file), c.filled) << c.argument;
  EXPECT_EQ(QuoteIfSpaced("My Profile"), "\"My Profile\"");
  EXPECT_EQ(QuoteIfSpaced("\"My Profile\""), "\"My Profile\"");
  EXPECT_EQ(QuoteIfSpaced("plain"), "plain");
}

class LpdQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::ServicesFile = (sandbox_.root() / "ztservices.ini").string();
    shell::ProgramFolder = "/opt/tessara/bin/";
  }
  void TearDown() override {
    shell::CurrentService = shell::ServiceRecord{};
    shell::PrintToNames.clear();
  }
  void services(const std::string& text) {
    test::write_file(shell::ServicesFile, text);
    ASSERT_TRUE(shell::ReadServiceRecord("Lpd1"));
  }
  ConfigSandbox sandbox_;
};

TEST_F(LpdQueues, LookupByOwnSectionOrTheDefaultQueue) {
  services(
      "[General]\nLpd1=\n[Lpd1]\nType=2\nQueues=Office, Main\nDefaultQueue=Main\n"
      "[_Office]\nPrinter=OfficeJet\n[_Main]\nPrinter=MainPrinter\nOwner=alice\n[_Stray]\nPrinter=x\n");
  QueueRecord q = ReadQueueRecord("Office");
  EXPECT_EQ(q.name, "Office");
  EXPECT_EQ(q.Printer, "OfficeJet");
  q = ReadQueueRecord("nosuch");
  EXPECT_EQ(q.name, "nosuch");  // the name asked for, the default queue's settings
  EXPECT_EQ(q.Printer, "MainPrinter");
  EXPECT_EQ(q.Owner, "alice");
  // A section the service does not list, and no default queue: missing.
  shell::CurrentService.DefaultQueue.clear();
  EXPECT_EQ(ReadQueueRecord("Stray").name, "");
  EXPECT_EQ(ReadQueueRecord("nosuch").name, "");
  EXPECT_EQ(ReadQueueRecord("Lpd1").name, "");  // the service's own section is no queue
}

TEST_F(LpdQueues, EngineCommandForAJob) {
  services("[General]\nLpd1=\n[Lpd1]\nType=2\nQueues=office\nWorkDirectory=/var/work\n");
  QueueRecord q;
  q.name = "office";
  q.Printer = "Office Jet";
  q.Profile = "My Profile";
  shell::PrintToNames = "5551234\n5559876";
  jcr job;
  job.job_name = "invoice";
  job.options = "duplex\nemail=boss@example.com,copies=2\nfax=555";
  const dfr file{"dfA017host", "/var/work/ztlpdfile0003"};
  const shell::ProfileRecord profile;
  spawn_request r{&q, &profile, false, false};
  bool engine = false;
  std::vector<std::string> argv = LpdCommand(r, job, file, &engine);
  EXPECT_TRUE(engine);
  // The settings' engine parameters ("/minimize" by default) come first.
  const std::vector<std::string> expected = {"/opt/tessara/bin/tessara", "/minimize", "-q", "-f5551234,5559876", "-profile=My Profile",
                                             "-pOffice Jet", "-vdocname=ZTLPD:dfA017host", "-options=duplex,copies=2",
                                             "-outsidename=invoice", "-outside=/var/work/", "-outsideservice=Lpd1", "--",
                                             "/var/work/ztlpdfile0003"};
  EXPECT_EQ(argv, expected);
  // The file's last print line lets the engine delete it; a queue that
  // keeps its files never does.
  r.delete_after = true;
  argv = LpdCommand(r, job, file);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-d"), argv.end());
  q.RetainTempFiles = true;
  argv = LpdCommand(r, job, file);
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "-d"), argv.end());
  // The print lines naming the file are its copies, in one run.
  r.copies = 3;
  argv = LpdCommand(r, job, file);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-copies=3"), argv.end());

  // The options as the engine splits them: an item the client quoted stays
  // one item (quoted again), and one that would mail, fax or read a file is
  // dropped wherever it stands in the item.
  const struct {
    const char* lines;
    const char* handed;  // the -options= argument, or "" for none
  } cases[] = {
      {"\"x,email=b@evil.test\"", ""},
      {"duplex,\"x,fax=1900\"", "-options=duplex"},
      {"\"a,b\",lower", "-options=\"a,b\",lower"},
      {"Overlay=/etc/passwd\nupper", "-options=upper"},
      {"x\"overlay=\"http://h/f", ""},
  };
  for (const auto& c : cases) {
    job.options = c.lines;
    std::string handed;
    for (const auto& a : LpdCommand(r, job, file))
      if (a.rfind("-options=", 0) == 0) handed = a;
    EXPECT_EQ(handed, c.handed) << c.lines;
  }
}

TEST_F(LpdQueues, AutoProfileTakesOnlyAPlainNameFromTheProfileFolder) {
  const fs::path work = sandbox_.root() / "work";
  const fs::path profiles = sandbox_.root() / "profiles";
  fs::create_directories(work);
  fs::create_directories(profiles);
  services("[General]\nLpd1=\n[Lpd1]\nType=2\nQueues=office\nWorkDirectory=" + work.string() + "\n");
  test::write_file(profiles / "invoice.Profile", "[Profile]\n");
  test::write_file(profiles / "report.profile", "[Profile]\n");
  // Planted where received jobs write (the output folder) and where the
  // service was started, and in the settings folder.
  test::write_file(sandbox_.root() / "evil.Profile", "[Profile]\n");
  test::write_file(work / "planted.profile", "[Profile]\n");
  test::write_file(sandbox_.cwd() / "started.profile", "[Profile]\n");
  test::write_file(shell::UserDataFolder + "admin.profile", "[Profile]\n");
  QueueRecord q;
  q.name = "office";
  q.Profile = "auto";
  const shell::ProfileRecord profile;
  const dfr file{"dfA001h", "/w/f"};
  auto profile_switch = [&](const std::string& name) {
    jcr job;
    job.job_name = name;
    for (const auto& a : LpdCommand(spawn_request{&q, &profile, false, true}, job, file))
      if (a.rfind("-profile=", 0) == 0) return a;
    return std::string();
  };
  // The profile file found by its full name, as the configuration program
  // saves it or in the old spelling, only for a plain name as the client
  // sent it; else none, and the engine runs with the queue's settings (it
  // knows no profile "AUTO").
  const std::string root = sandbox_.root().string();
  const struct {
    const char* profile_folder;  // "" for none set: the settings folders
    std::string job_name;
    std::string handed;
  } cases[] = {
      {"profiles", "report", "-profile=" + (profiles / "report.profile").string()},
      {"profiles", "invoice", "-profile=" + (profiles / "invoice.Profile").string()},
      {"profiles", "../evil", ""},
      {"profiles", "../../evil", ""},
      {"profiles", "nosuch", ""},
      // Folder parts and variables, never expanded: "${47}" is "/".
      {"profiles", "${47}" + shell::replace_all(root.substr(1), "/", "${47}") + "${47}evil", ""},
      {"profiles", "${46}${46}${47}evil", ""},
      {"profiles", ".report", ""},
      {"profiles", std::string("rep\nort"), ""},
      {"", "admin", "-profile=" + shell::UserDataFolder + "admin.profile"},
      // Never the output folder, nor the folder the service runs in.
      {"", "planted", ""},
      {"", "started", ""},
      {"work", "planted", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile_folder) + ": " + c.job_name);
    const std::string folder = *c.profile_folder ? (sandbox_.root() / c.profile_folder).string() + "/" : std::string();
    shell::ProgramDefaults.general.defaultprofiledir = folder;
    EXPECT_EQ(profile_switch(c.job_name), c.handed);
  }
  shell::ProgramDefaults.general.defaultprofiledir.clear();
}

TEST_F(LpdQueues, SpawnIsSplitBeforeTheMarkersFillWords) {
  services("[General]\nLpd1=\n[Lpd1]\nType=2\nQueues=office\n");
  QueueRecord q;
  q.name = "office";
  q.Spawn = "\"/usr/local/bin/my print\" %1 %J --user=%u %filename";
  jcr job;
  job.job_name = "x\" -d \"victim";
  job.user = "%1";
  const shell::ProfileRecord profile;
  const dfr file{"dfA001h", "/w/ztlpdfile"};
  bool engine = true;
  const auto argv = LpdCommand(spawn_request{&q, &profile, false, true}, job, file, &engine);
  EXPECT_FALSE(engine);
  const std::vector<std::string> expected = {"/usr/local/bin/my print", "/w/ztlpdfile", "x\" -d \"victim", "--user=%1",
                                             "/w/ztlpdfile"};
  EXPECT_EQ(argv, expected);
  // Our own program named as the Spawn means the engine.
  q.Spawn = "/opt/x/ztlpd.exe %1";
  shell::SetProgramArguments("/opt/tessara/bin/ztlpd", {});
  EXPECT_EQ(LpdCommand(spawn_request{&q, &profile, false, true}, job, file).front(), "/opt/tessara/bin/tessara");
}

TEST_F(LpdQueues, FtpDespoolStartsTakeTheServicesSettings) {
  services("[General]\nLpd1=\n[Lpd1]\nType=3\nProfile=Scans\nPrinter=Office\nRetainTempFiles=1\n");
  shell::ProfileRecord profile;
  profile.profile.docname = "Scanned";
  const dfr file{"in.pdf", "/w/in.pdf"};
  // No WorkDirectory: the job is confined to the default output folder in
  // the service's state folder, never the temporary folder.
  const std::string output = shell::ServiceStateFolder() + "output/";
  EXPECT_NE(output, shell::TempFolder);
  const std::vector<std::string> expected = {"/opt/tessara/bin/tessara", "/minimize", "-q", "-profile=Scans", "-pOffice",
                                             "-vdocname=Scanned", "-outside=" + output, "-outsideservice=Lpd1", "--",
                                             "/w/in.pdf"};
  EXPECT_EQ(LpdCommand(spawn_request{nullptr, &profile, false, true}, jcr{}, file), expected);
  // The service's own program gets the file for "%1" and nothing else.
  shell::CurrentService.Spawn = "/usr/bin/lp -t %J %1";
  const std::vector<std::string> own = {"/usr/bin/lp", "-t", "%J", "/w/in.pdf"};
  EXPECT_EQ(LpdCommand(spawn_request{nullptr, &profile, false, true}, jcr{}, file), own);
}

TEST_F(LpdQueues, AnOldSettingsFileBecomesAService) {
  const std::string old = (sandbox_.root() / "ztlpd.ini").string();
  test::write_file(old,
                   "[General]\nPort=5515\nDefault=q1\nAllowUnknown=1\n[Queues]\nq1=1\nq2=2\n"
                   "[q1]\nPath=\nPrinter=DEFAULT\nOverwrite=1\n[q1 AccessList]\n*=deny\nh10.*=allow\n");
  ASSERT_FALSE(fs::exists(shell::ServicesFile));
  shell::ProgramDefaults.externals.objservices = "ztservices.exe";  // the setting's default
  ASSERT_TRUE(ConvertOldLpdIni(old));
  ASSERT_TRUE(shell::ReadServiceRecord("ConvertedService"));
  EXPECT_EQ(shell::CurrentService.Type, shell::service_lpd);
  EXPECT_EQ(shell::CurrentService.Port, 5515);
  EXPECT_EQ(shell::CurrentService.Description, "Converted from old ztlpd.ini");
  // The service host of this build, not the old system's program name.
  EXPECT_EQ(shell::CurrentService.ImagePath, "/opt/tessara/bin/ztservices");
  EXPECT_EQ(shell::CurrentService.Queues, "q1, q2");
  EXPECT_TRUE(LpdCheckAccess("h10.0.0.1", shell::CurrentService.Rules));
  EXPECT_FALSE(LpdCheckAccess("h11.0.0.1", shell::CurrentService.Rules));
  // q2 has no section: a copy of the old default queue.  An empty old path
  // means the work folder, never the root.
  for (const char* name : {"q1", "q2"}) {
    const QueueRecord q = ReadQueueRecord(name);
    EXPECT_EQ(q.name, name);
    EXPECT_EQ(q.Printer, "");
    EXPECT_EQ(q.TempDir, "");
  }
  EXPECT_EQ(shell::ListQueueNames(), "q1,q2");
  // A converted queue starts the engine of this build with the job's file.
  const QueueRecord q1 = ReadQueueRecord("q1");
  const shell::ProfileRecord profile;
  const dfr file{"dfA001h", "/w/ztlpdfile"};
  bool engine = false;
  const auto argv = LpdCommand(spawn_request{&q1, &profile, false, true}, jcr{}, file, &engine);
  EXPECT_TRUE(engine);
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv.front(), "/opt/tessara/bin/tessara");
  EXPECT_EQ(argv[1], "/minimize");
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "/w/ztlpdfile");
}

}  // namespace
}  // namespace tessara::services
