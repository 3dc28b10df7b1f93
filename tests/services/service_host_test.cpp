// The service host: units written for systemd, systemctl called (a
// recording stub here), the status list, and a service served in the
// foreground until SIGTERM.
#include <gtest/gtest.h>

#include "services/service_host.h"
#include "tests/services/lpd_support.h"

namespace tessara::test {
namespace {

fs::path ztservices_exe() { return bin_dir() / "ztservices"; }

class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sb_.root() / "bin");
    // systemctl as a stub: each call's arguments on a line; nothing is active.
    write_file(sb_.root() / "bin" / "systemctl",
               "#!/bin/sh\necho \"$*\" >> \"" + calls().string() + "\"\n[ \"$1\" = is-active ] && exit 3\nexit 0\n");
    fs::permissions(sb_.root() / "bin" / "systemctl", fs::perms::owner_all);
    lpd_port_ = reserved_port();
    recorder_ = write_recorder(sb_.root());
  }
  fs::path calls() const { return sb_.root() / "systemctl.calls"; }
  fs::path units() const { return sb_.root() / "units"; }
  void services(const std::string& office_keys) {
    sb_.write_services("[General]\nOffice=Office printing\nLpd1=\nQueryIn=\n"
                       "[Office]\nType=2\nPort=515\nQueues=office\nDescription=Jobs from the office\n" + office_keys +
                       "[Lpd1]\nType=2\nPort=" + std::to_string(lpd_port_) + "\nQueues=office\nWorkDirectory=" +
                       (sb_.root() / "spool").string() + "\n"
                       "[QueryIn]\nType=0\nDirectory=" + (sb_.root() / "spool").string() + "\n"
                       "[_office]\nSpawn=" + recorder_.string() + " %1\n");
    fs::create_directories(sb_.root() / "spool");
  }
  ProcessOptions options() const {
    ProcessOptions o = sb_.options();
    o.env["PATH"] = (sb_.root() / "bin").string() + ":" + std::getenv("PATH");
    o.env["TESSARA_UNIT_DIR"] = units().string();
    o.timeout_ms = 30000;
    return o;
  }
  ProcessResult host(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{ztservices_exe().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options());
  }
  std::string log() const { return read_file(sb_.work() / "stderr.txt"); }
  bool eventually_logged(const std::string& text) const {
    return eventually([&] { return fs::exists(sb_.work() / "stderr.txt") && log().find(text) != std::string::npos; });
  }
  std::string recorded() const { return fs::exists(calls()) ? read_file(calls()) : std::string(); }
  EngineSandbox sb_;
  int lpd_port_ = 0;
  fs::path recorder_;
};

TEST_F(ServiceHost, InstallWritesAUnitAndSetsItsStartByAutoStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing services needs root";
  struct Case {
    int autostart;
    std::string call;  // the systemctl call that sets the start
  };
  for (const Case& c : {Case{1, "disable tessara-Office.service"}, Case{0, "enable tessara-Office.service"},
                        Case{5, "mask tessara-Office.service"}}) {
    services("AutoStart=" + std::to_string(c.autostart) + "\n");
    fs::remove(calls());
    const ProcessResult r = host({"-install", "-silent", "Office"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains_line(recorded(), c.call)) << c.autostart << ":\n" << recorded();
    EXPECT_TRUE(contains_line(recorded(), "daemon-reload")) << recorded();
    for (const std::string other : {"enable tessara-Office.service", "mask tessara-Office.service"}) {
      if (other != c.call) {
        EXPECT_FALSE(contains_line(recorded(), other)) << c.autostart << ":\n" << recorded();
      }
    }
  }
  const std::string unit = read_file(units() / "tessara-Office.service");
  EXPECT_TRUE(contains_line(unit, "Type=notify")) << unit;
  // Ended on a failure (its acknowledged jobs queued), it is started again.
  EXPECT_TRUE(contains_line(unit, "Restart=on-failure")) << unit;
  EXPECT_TRUE(contains_line(unit, "ExecStart=\"" + ztservices_exe().string() + "\" \"-service=Office\"")) << unit;
  EXPECT_TRUE(contains_line(unit, "AmbientCapabilities=CAP_NET_BIND_SERVICE")) << "port 515 is below 1024\n" << unit;
  EXPECT_TRUE(contains_line(unit, "Description=Office printing: Jobs from the office")) << unit;
  // Descriptors for the 64 connections served and the 256 that may wait,
  // four apiece, and 64 beside them: more than systemd's 1024.
  EXPECT_TRUE(contains_line(unit, "LimitNOFILE=1344")) << unit;

  // Uninstall undoes it.
  fs::remove(calls());
  const ProcessResult u = host({"-uninstall", "-silent", "Office"});
  EXPECT_EQ(u.exit_code, 0) << u.err;
  EXPECT_FALSE(fs::exists(units() / "tessara-Office.service"));
  EXPECT_TRUE(contains_line(recorded(), "disable --now tessara-Office.service")) << recorded();
  EXPECT_TRUE(contains_line(recorded(), "unmask tessara-Office.service")) << recorded();
}

// The unit starts the service in its work folder with the usual hardening,
// may write only its own folders of the system's, and a description ending
// in "\" takes no line after it along.
TEST_F(ServiceHost, SystemdAcceptsTheUnit) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing services needs root";
  if (!have_program("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const fs::path work = sb_.root() / "office work", drop = sb_.root() / "drop";
  services("AutoStart=0\nRunAsUser=.\\nobody\nWorkDirectory=" + work.string() + "\nDirectory=" + drop.string() +
           ",/tmp/office-in\n");
  const fs::path ini = sb_.config_dir() / "ztservices.ini";
  std::string keys = read_file(ini);
  keys.replace(keys.find("Jobs from the office"), 20, "Jobs from C:\\office\\");
  write_file(ini, keys);
  const ProcessResult r = host({"-install", "Office"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("would run as root"), std::string::npos) << r.err;
  const fs::path unit = units() / "tessara-Office.service";
  const std::string text = read_file(unit);
  for (const std::string& line : std::vector<std::string>{"User=nobody", "Description=Office printing: Jobs from C:\\office",
                                 "WorkingDirectory=" + work.string(), "NoNewPrivileges=yes", "ProtectSystem=full",
                                 "ReadWritePaths=\"-" + work.string() + "\"", "ReadWritePaths=-" + drop.string(),
                                 "ReadWritePaths=-/tmp/office-in", "ExecStart=\"" + ztservices_exe().string() + "\" \"-service=Office\""}) {
    EXPECT_TRUE(contains_line(text, line)) << line << "\n" << text;
  }
  // A watched folder in /tmp is shared with other programs: no private one.
  EXPECT_FALSE(contains_line(text, "PrivateTmp=yes")) << text;
  EXPECT_TRUE(fs::is_directory(work)) << "the work folder is made for the unit to start in";
  ProcessOptions o;
  o.timeout_ms = 60000;
  const ProcessResult verify = run_process({"systemd-analyze", "verify", unit.string()}, o);
  if (verify.exit_code != 0 && verify.err.find(unit.filename().string()) == std::string::npos)
    GTEST_SKIP() << "systemd-analyze verify does not run here: " << verify.err.substr(0, 200);
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
}

// A service that takes jobs from the network is installed as root only with
// a warning; its temporary folder is its own.
TEST_F(ServiceHost, InstallWarnsOfANetworkServiceRunningAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing services needs root";
  services("AutoStart=0\n");
  const ProcessResult r = host({"-install", "Office"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: service \"Office\" takes jobs from the network and would run as root"),
            std::string::npos) << r.err;
  const std::string text = read_file(units() / "tessara-Office.service");
  EXPECT_TRUE(contains_line(text, "WorkingDirectory=~")) << text;
  EXPECT_TRUE(contains_line(text, "PrivateTmp=yes")) << text;
}

TEST_F(ServiceHost, InstallingAsAnotherUserThanRootIsRefused) {
  if (::geteuid() != 0 || !have_program("setpriv")) GTEST_SKIP() << "needs root and setpriv to run as another user";
  services("AutoStart=0\n");
  // The sandbox readable for that user.
  for (const auto& e : fs::recursive_directory_iterator(sb_.root()))
    fs::permissions(e.path(), fs::perms::others_read | (e.is_directory() ? fs::perms::others_exec : fs::perms::none),
                    fs::perm_options::add);
  fs::permissions(sb_.root(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const ProcessResult r = run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                       ztservices_exe().string(), "-install", "Office"},
                                      options());
  EXPECT_EQ(r.exit_code, 29) << r.err;
  EXPECT_NE(r.err.find("Access denied, try running as Administrator"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(units() / "tessara-Office.service"));
  EXPECT_EQ(recorded(), "") << "systemctl is not called";
}

TEST_F(ServiceHost, NameErrorsEndWithTheirCodes) {
  services({});
  const ProcessResult none = host({"-install"});
  EXPECT_EQ(none.exit_code, 20) << none.err;
  EXPECT_NE(none.err.find("A service name was not provided"), std::string::npos) << none.err;
  const ProcessResult nosuch = host({"Nosuch"});
  EXPECT_EQ(nosuch.exit_code, 19) << nosuch.err;
  EXPECT_NE(nosuch.err.find("Service name is not found in ztservices file"), std::string::npos) << nosuch.err;
}

TEST_F(ServiceHost, QueryListsEveryServiceWithItsState) {
  services({});
  fs::create_directories(units());
  write_file(units() / "tessara-Office.service", "[Unit]\n");
  const ProcessResult r = host({"-query"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains_line(r.out, "  Office   -->  Installed, not running")) << r.out;
  EXPECT_TRUE(contains_line(r.out, "  Lpd1   -->  Service not installed")) << r.out;
  EXPECT_TRUE(contains_line(r.out, "  QueryIn   -->  Service not installed")) << r.out;
}

TEST_F(ServiceHost, ServesAServiceInTheForegroundUntilSigterm) {
  services({});
  // A service whose name holds "query" is served, not queried.
  {
    SandboxProcess query_in(sb_, {ztservices_exe().string(), "QueryIn"});
    ASSERT_TRUE(eventually_logged("Service started: QueryIn")) << log();
    const int status = query_in.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(log().find("Service stopped: QueryIn"), std::string::npos) << log();
  }
  SandboxProcess lpd(sb_, {ztservices_exe().string(), "-service=Lpd1"});
  ASSERT_TRUE(eventually_logged("Service started: Lpd1")) << log();
  ASSERT_TRUE(lpd_print(lpd_port_, "office", "Hclient\nProot\nJq1\nldfA001client\n", {{"dfA001client", "host job\n"}}));
  const auto jobs = wait_for_calls(sb_.root(), 1, 10000ms);
  ASSERT_EQ(jobs.size(), 1u) << log();
  EXPECT_EQ(jobs[0].data, "host job\n");
  const int status = lpd.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(log().find("Service stopped: Lpd1"), std::string::npos) << log();
}

}  // namespace
}  // namespace tessara::test
