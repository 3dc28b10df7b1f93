// The feeder programs' start checks, their lock and their end, and the
// lock seen from another process (as the configuration program sees it).
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <random>
#include <thread>

#include "services/feeder.h"
#include "tests/services/lpd_support.h"

namespace tessara::test {
namespace {

// Each feeder program is started by its full path in the build's binary folder; the tests refer to
// it by its bare name.
fs::path program(const std::string& name) { return bin_dir() / name; }

// True when a fresh socket can bind the loopback port.
bool port_free(int port) {
  // SO_REUSEADDR lets the bind succeed while an old connection lingers in TIME_WAIT, so the port
  // counts as taken only while a socket still holds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The probe socket is closed at once, so a check never keeps the port from the program under
  // test.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Every test gets a fresh sandbox with four services, one for each feeder: an LPD server whose
// queue office spawns a program, a raw listener with SNMP off, a folder despooler watching drop(),
// and an FTP despooler. Both ports are reserved anew for each test.
class Feeders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before a despool feeder starts; without it the feeder exits with 14,
    // as the test below shows.
    fs::create_directories(drop());
    // The LPD server's debug lines show when it has taken a connection.
    sb_.write_settings("[General]\ndebug=1\n");
    lpd_port_ = reserved_port();
    listen_port_ = reserved_port();
    sb_.write_services("[General]\nLpd1=\nListen1=\nDrop1=\nFtp1=\n"
                       "[Lpd1]\nType=2\nPort=" + std::to_string(lpd_port_) + "\nQueues=office\n[_office]\nSpawn=true\n"
                       "[Listen1]\nType=1\nPort=" + std::to_string(listen_port_) + "\nSnmpPort=0\n"
                       "[Drop1]\nType=0\nDirectory=" + drop().string() + "\n"
                       "[Ftp1]\nType=3\nFtpHost=127.0.0.1\n");
  }
  fs::path drop() const { return sb_.root() / "drop"; }
  // Runs a program to completion in the sandbox environment with a 30 s limit, so a start check
  // that hangs fails the test instead of blocking it.
  ProcessResult run(const std::vector<std::string>& argv) const {
    ProcessOptions o = sb_.options();
    o.timeout_ms = 30000;
    return run_process(argv, o);
  }
  // Reads the file afresh on each call, so the polling in eventually() sees lines as the
  // background processes write them.
  std::string log() const { return read_file(sb_.work() / "stderr.txt"); }
  // Running means FindRunningFeeder reports a positive process id for the service; 0 stands for no
  // feeder.
  static bool eventually_running(const std::string& service) {
    return eventually([&] { return services::FindRunningFeeder(service) > 0; });
  }
  EngineSandbox sb_;
  int lpd_port_ = 0, listen_port_ = 0;
};

TEST_F(Feeders, StartChecksEndWithTheirExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string message;
  };
  // Missing parameters and a service of the wrong type both end with 19, while an unknown service
  // ends with 12; each message is matched as a substring of stderr.
  const std::vector<Case> cases = {
      {{"ztlisten"}, 19, "Missing command-line parameters. Format is ZTListen <options>"},
      {{"ztlisten", "-service=Lpd1"}, 19, "Service type is not \"Listen\" for service Lpd1"},
      {{"ztdespool"}, 19, "Missing command-line parameters. Format is ZTDespool <options>"},
      {{"ztdespool", "-service=Ftp1"}, 19, "Service type is not \"Despool\" for service Ftp1"},
      {{"ztftpdespool"}, 19, "Missing command-line parameters. Format is ZtFtpDespool <options>"},
      {{"ztftpdespool", "-service=Listen1"}, 19, "Service type is not \"Ftp Despool\" for service Listen1"},
      {{"ztlpd", "-service=Drop1"}, 19, "Service type is not LPD for service Drop1"},
      {{"ztlisten", "-service=Nosuch"}, 12, "Bad command-line parameter: "},
      {{"ztdespool", "-service=Nosuch"}, 12, "Bad command-line parameters. Format is ZtDespool <options>"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.argv;
    argv[0] = program(argv[0]).string();
    const ProcessResult r = run(argv);
    // The second argument is shown only when the case has one, because the cases without
    // parameters hold just the program name.
    EXPECT_EQ(r.exit_code, c.code) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
  }
}

TEST_F(Feeders, ADespoolServiceWithoutItsFolderDoesNotStart) {
  // Removing the folder that SetUp made shows that its existence is checked at start; the message
  // must name the missing path.
  fs::remove_all(drop());
  const ProcessResult r = run({program("ztdespool").string(), "-service=Drop1"});
  EXPECT_EQ(r.exit_code, 14) << r.err;
  EXPECT_NE(r.err.find("Despool service not started, directory not found to watch for: " + drop().string()),
            std::string::npos)
      << r.err;
}

TEST_F(Feeders, ASecondCopyForOneServiceIsRefusedAndTheFirstIsFoundAndStopped) {
  sb_.enter();
  SandboxProcess first(sb_, {program("ztdespool").string(), "-service=Drop1"});
  ASSERT_TRUE(eventually_running("Drop1")) << log();
  // The second copy must be refused with 19, and its message must name the process id of the first
  // copy, read back here from the lock.
  const ProcessResult second = run({program("ztdespool").string(), "-service=Drop1"});
  EXPECT_EQ(second.exit_code, 19) << second.err;
  EXPECT_NE(second.err.find("Service Drop1 is already running (process " + std::to_string(services::FindRunningFeeder("Drop1"))),
            std::string::npos)
      << second.err;
  // The lock belongs to a single service, so finding the Drop1 feeder must not make Lpd1 look as
  // if it were running.
  EXPECT_EQ(services::FindRunningFeeder("Lpd1"), 0) << "another service's feeder is not running";
  // The configuration program's way to stop it.
  EXPECT_TRUE(services::StopFeeder("Drop1"));
  // After StopFeeder, the first copy must end cleanly with status 0, and the lock file must be
  // gone afterwards.
  const int status = first.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log();
  EXPECT_EQ(services::FindRunningFeeder("Drop1"), 0);
  EXPECT_FALSE(fs::exists(services::FeederLockFile("Drop1")));
}

TEST_F(Feeders, SigtermEndsTheLpdFeederWithDoneAndFreesItsPort) {
  LpdServerProcess server(sb_, "Lpd1", lpd_port_);
  // The bound port is the sign that the server is up; after the stop the same port must be free
  // again.
  ASSERT_FALSE(port_free(lpd_port_));
  const int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // "Done" is accepted either as a whole line or anywhere as text followed by a newline.
  EXPECT_TRUE(contains_line(server.log(), "Done") || server.log().find("Done\n") != std::string::npos) << server.log();
  EXPECT_TRUE(port_free(lpd_port_));
}

TEST_F(Feeders, TheListenFeederListensUntilSigterm) {
  SandboxProcess feeder(sb_, {program("ztlisten").string(), "-service=Listen1"});
  ASSERT_TRUE(eventually([&] { return !port_free(listen_port_); })) << log();
  const int status = feeder.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log();
  EXPECT_NE(log().find("Done"), std::string::npos) << log();
  // The listen feeder serves through an engine it started, so the port is polled until that engine
  // has ended too.
  EXPECT_TRUE(eventually([&] { return port_free(listen_port_); })) << "the engine it started ends with it";
}

// A stop may come at any moment of a feeder's start, also while it starts
// its engine: the feeder and its engine always end.
TEST_F(Feeders, AFeederStoppedAtAnyMomentOfItsStartEnds) {
  // The fixed seed makes the delays the same from run to run, and delays between 0 and 60 ms fall
  // at different moments of the start.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> delay_us(0, 60000);
  int hung = 0;
  // The loop stops at the first hang, so a stuck feeder does not cost up to 200 waits of 20 s
  // each.
  for (int i = 0; i < 200 && hung == 0; ++i) {
    // Odd rounds start the despool feeder and even rounds the listen feeder, so both kinds are
    // stopped at many moments.
    SandboxProcess feeder(sb_, {program(i % 2 ? "ztdespool" : "ztlisten").string(), i % 2 ? "-service=Drop1" : "-service=Listen1"});
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    int status = 0;
    // stop_within returning false means the feeder had still not ended after 20 s.
    if (!feeder.stop_within(20000, status)) ++hung;
  }
  EXPECT_EQ(hung, 0) << log();
  // No engine of theirs is left behind holding the port.
  EXPECT_TRUE(eventually([&] { return port_free(listen_port_); }));
}

// The services' "DataToFile" and "Spawn" hold under the feeder programs.
TEST_F(Feeders, ListenAndDespoolFeedersCaptureOrHandEachJobToTheServicesProgram) {
  const fs::path out = sb_.root() / "out";
  fs::create_directories(out);
  struct Case {
    const char* what;
    const char* setting;
    bool despool;
    fs::path result;
  } cases[] = {
      {"ztlisten captures", "DataToFile=1\n", false, out / "ztlistenfile"},
      {"ztdespool captures", "DataToFile=1\n", true, out / "job.txt"},
      {"ztlisten hands to Spawn", "Spawn=/bin/cp %1 spawned.prn\n", false, sb_.work() / "spawned.prn"},
      {"ztdespool hands to Spawn", "Spawn=/bin/cp %1 spawned.prn\n", true, sb_.work() / "spawned.prn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's result so that a stale file cannot satisfy this case's wait.
    fs::remove(c.result);
    const std::string service = c.despool ? "Drop2" : "Listen2";
    const int port = reserved_port();
    // The services file is rewritten for each case with a fresh port, so only the current case's
    // DataToFile or Spawn setting is in force.
    sb_.write_services("[General]\nListen2=\nDrop2=\n"
                       "[Listen2]\nType=1\nSnmpPort=0\nPort=" + std::to_string(port) + "\nWorkDirectory=" + out.string() +
                       "\n" + c.setting +
                       "[Drop2]\nType=0\nListenInterval=0\nDirectory=" + drop().string() + "\nWorkDirectory=" + out.string() +
                       "\n" + c.setting);
    SandboxProcess feeder(sb_, {program(c.despool ? "ztdespool" : "ztlisten").string(), "-service=" + service, "-q"});
    const std::string job = std::string("job for ") + c.what + "\n";
    if (c.despool) {
      // The job is written outside the folder and then renamed into it, so the despooler never
      // picks up a partly written file.
      write_file(sb_.root() / "job.txt", job);
      fs::rename(sb_.root() / "job.txt", drop() / "job.txt");
    } else {
      // The listener accepts jobs only once its port is bound; a job sent earlier would be
      // refused.
      ASSERT_TRUE(eventually([&] { return !port_free(port); })) << log();
      ASSERT_TRUE(send_job(port, job));
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(c.result) && read_file(c.result) == job; }, std::chrono::seconds(30)))
        << log();
    int status = 0;
    EXPECT_TRUE(feeder.stop_within(60000, status));
    // Captured only: nothing was printed through an engine.
    EXPECT_FALSE(fs::exists(sb_.work() / "ztlistenfile"));
  }
}

// Paused through the services program, a feeder takes no new job and its
// clients wait; continued, it takes the jobs that waited.  The LPD server
// serves in the feeder itself, listen and despool through its engine.
TEST_F(Feeders, APausedFeederTakesNoJobUntilContinued) {
  const fs::path out = sb_.root() / "out";
  fs::create_directories(out);
  const int listen_port = reserved_port(), lpd_port = reserved_port();
  // Each service spawns a copy to its own file in out, so a result file shows which feeder took
  // the job.
  sb_.write_services("[General]\nListen3=\nDrop3=\nLpd3=\n"
                     "[Listen3]\nType=1\nSnmpPort=0\nPort=" + std::to_string(listen_port) + "\nWorkDirectory=" +
                     out.string() + "\nSpawn=/bin/cp %1 " + (out / "listen.prn").string() +
                     "\n[Drop3]\nType=0\nListenInterval=0\nDirectory=" + drop().string() + "\nWorkDirectory=" +
                     out.string() + "\nSpawn=/bin/cp %1 " + (out / "despool.prn").string() +
                     "\n[Lpd3]\nType=2\nPort=" + std::to_string(lpd_port) + "\nQueues=office\nWorkDirectory=" +
                     out.string() + "\n[_office]\nSpawn=/bin/cp %1 " + (out / "lpd.prn").string() + "\n");
  const auto ztservices = [&](const std::string& what, const std::string& service) {
    return run({program("ztservices").string(), what, "-service=" + service});
  };
  // Pausing a service whose feeder is not running must fail with 19 and name the service.
  const ProcessResult idle = ztservices("-pause", "Listen3");
  EXPECT_EQ(idle.exit_code, 19) << idle.err;
  EXPECT_NE(idle.err.find("Service is not running: Listen3"), std::string::npos) << idle.err;

  struct Case {
    const char* program;
    const char* service;
    fs::path result;
    // Listen and despool serve through an engine, which writes an extra line when the pause
    // reaches it; the LPD feeder serves in its own process, so it writes no such line.
    bool through_engine;
  } cases[] = {
      {"ztlisten", "Listen3", out / "listen.prn", true},
      {"ztdespool", "Drop3", out / "despool.prn", true},
      {"ztlpd", "Lpd3", out / "lpd.prn", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    // Removes the previous case's log so that the checks for this case cannot match old lines.
    fs::remove(sb_.work() / "stderr.txt");
    SandboxProcess feeder(sb_, {program(c.program).string(), std::string("-service=") + c.service});
    const bool despool = std::string(c.program) == "ztdespool";
    const int port = std::string(c.program) == "ztlpd" ? lpd_port : listen_port;
    // The despooler has no port, so its readiness is taken from its log line; the other two are
    // ready once their port is bound.
    ASSERT_TRUE(eventually([&] {
      return despool ? log().find("Despool service running") != std::string::npos : !port_free(port);
    })) << log();
    const ProcessResult paused = ztservices("-pause", c.service);
    ASSERT_EQ(paused.exit_code, 0) << paused.err;
    ASSERT_TRUE(eventually([&] { return log().find(std::string("Service paused: ") + c.service) != std::string::npos; }))
        << log();
    if (c.through_engine) {
      ASSERT_TRUE(eventually([&] { return log().find("Paused: no new job is taken") != std::string::npos; })) << log();
    }
    // The query output puts the service name, three spaces and "-->  Paused" on one line, and the
    // match depends on that exact spacing.
    EXPECT_NE(run({program("ztservices").string(), "-query"}).out.find(std::string(c.service) + "   -->  Paused"),
              std::string::npos);

    const std::string job = std::string("job for ") + c.service + "\n";
    // The client waits while the feeder is paused: it sends on a thread.
    std::thread client([&] {
      if (despool) {
        write_file(sb_.root() / "job.txt", job);
        fs::rename(sb_.root() / "job.txt", drop() / "job.txt");
      } else if (port == lpd_port) {
        // The control text gives host, user and job name, and asks for the data file dfA001client
        // to be printed as it is; the map supplies that file's content.
        EXPECT_TRUE(lpd_print(port, "office", "Hclient\nProot\nJone\nldfA001client\n", {{"dfA001client", job}}));
      } else {
        EXPECT_TRUE(send_job(port, job));
      }
    });
    // Waits 2.5 s to give a paused feeder time to take the job by mistake; a result file at that
    // point means the pause did not hold.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(fs::exists(c.result)) << "taken while paused\n" << log();
    if (despool) {
      EXPECT_TRUE(fs::exists(drop() / "job.txt")) << "the dropped file waits";
    }

    const ProcessResult resumed = ztservices("-continue", c.service);
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_TRUE(eventually([&] { return fs::exists(c.result) && read_file(c.result) == job; }, std::chrono::seconds(30)))
        << log();
    // The join comes after the result appears, because the client can finish only once the
    // continued feeder has taken its job.
    client.join();
    EXPECT_TRUE(eventually([&] { return log().find(std::string("Service continued: ") + c.service) != std::string::npos; }))
        << log();
    EXPECT_NE(run({program("ztservices").string(), "-query"}).out.find(std::string(c.service) + "   -->  Running"),
              std::string::npos);
    int status = 0;
    EXPECT_TRUE(feeder.stop_within(60000, status));
  }
}

}  // namespace
}  // namespace tessara::test
