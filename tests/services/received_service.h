// A service that receives jobs (listener, despooler, LPD server, FTP
// despooler, or the engine handed one connection), started from its
// ztservices.ini in an empty folder of its own, as systemd may start it.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/ftp_support.h"

namespace tessara::test {

enum class road { listener, ztlisten, despooler, ztdespool, socket, lpd, ftp };

inline const char* road_name(road r) {
  switch (r) {
    case road::listener: return "listener";
    case road::ztlisten: return "ztlisten";
    case road::despooler: return "despooler";
    case road::ztdespool: return "ztdespool";
    case road::socket: return "socket";
    case road::lpd: return "lpd";
    case road::ftp: return "ftp";
  }
  return "";
}

// True (said) when the FTP despooler's road cannot be had here.
inline bool ftp_skipped(road r) {
  if (r != road::ftp || ftp_server_unavailable().empty()) return false;
  std::cerr << "FTP despooler skipped: " << ftp_server_unavailable() << "\n";
  return true;
}

inline fs::path ztlisten_exe() { return bin_dir() / "ztlisten"; }
inline fs::path ztdespool_exe() { return bin_dir() / "ztdespool"; }

// How one test sets its service up.
struct ServiceSetup {
  // The print-to name ("@OUT@" in it is the output folder, "@HOME@" the
  // home), given on the
  // command line, and to the LPD server and the FTP despooler through the
  // engine's parameters setting; empty for none.
  std::string print_to{};
  // Lines added to the service's own section, and to the LPD service's
  // queue's.
  std::string service_lines{};
  std::string queue_lines{};
  // The service's work folder, below the sandbox ("" for the sandbox's
  // root, which is the home folder); none at all when `no_work_directory`.
  std::string work_folder = "work";
  bool no_work_directory = false;
  // The despooler's folder named in its section too, not only on its
  // command line.
  bool despool_directory_setting = true;
  // The print-to name on the despooler's command line ahead of "-despool".
  bool print_to_before_despool = false;
  int ftp_interval = 1;
  int ftp_settle = 2;
  // Lines added to the settings file, and variables added to the service's
  // environment (and so to its engine runs').
  std::string settings_lines{};
  std::map<std::string, std::string> env{};
  // The listener, ztlisten and the socket hand-over run without "-q" when
  // false (as a feeder with a display starts them).
  bool quiet = true;
};

// One service of a kind, its jobs handed in as its clients hand them.
class ReceivingService {
 public:
  ReceivingService(road r, ServiceSetup setup) : road_(r), port_(reserved_port()), setup_(std::move(setup)) {
    std::string& print_to = setup_.print_to;
    if (const size_t at = print_to.find("@OUT@"); at != std::string::npos) print_to.replace(at, 5, out().string());
    if (const size_t at = print_to.find("@HOME@"); at != std::string::npos) print_to.replace(at, 6, sb_.root().string());
    // "@WORK@" in the service's and the queue's lines is its work folder.
    for (std::string* lines : {&setup_.service_lines, &setup_.queue_lines})
      for (size_t at; (at = lines->find("@WORK@")) != std::string::npos;) lines->replace(at, 6, work().string());
    for (fs::path d : {out(), cwd(), work(), drop(), site()}) fs::create_directories(d);
    std::string settings = "[General]\nlogging=1\ndebug=1\nlogname=" + log_file().string() + "\n";
    if (!print_to.empty()) settings += "[Externals]\nparamstessara=" + print_to + "\n";
    sb_.write_settings(settings + setup_.settings_lines);
    const std::string common =
        (setup_.no_work_directory ? std::string() : "WorkDirectory=" + work().string() + "\n") + setup_.service_lines;
    const std::string port = "Port=" + std::to_string(port_) + "\n";
    switch (r) {
      case road::listener:
      case road::ztlisten:
      case road::socket: sb_.write_services("[General]\nL1=\n[L1]\nType=1\nSnmpPort=0\n" + port + common); break;
      case road::despooler:
      case road::ztdespool:
        sb_.write_services("[General]\nD1=\n[D1]\nType=0\nListenInterval=0\n" +
                           (setup_.despool_directory_setting ? "Directory=" + drop().string() + "\n" : std::string()) +
                           common);
        break;
      case road::lpd:
        sb_.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nQueues=office\n" + port + common + "[_office]\n" +
                           (setup_.queue_lines.find("RealName=") == std::string::npos ? "RealName=0\n" : "") +
                           setup_.queue_lines);
        break;
      case road::ftp:
        ftp_ = std::make_unique<PyFtpServer>(site());
        sb_.write_services("[General]\nF1=\n[F1]\nType=3\nFtpHost=127.0.0.1\nPort=" + std::to_string(ftp_->port()) +
                           "\nFtpInterval=" + std::to_string(setup_.ftp_interval) +
                           "\nFtpSettle=" + std::to_string(setup_.ftp_settle) + "\n" + common);
        break;
    }
  }

  // False when the service could not be had here.
  bool start() {
    if (road_ == road::ftp && !ftp_->up()) return false;
    const std::string& print_to = setup_.print_to;
    std::vector<std::string> words;
    std::vector<std::string> to;
    if (!print_to.empty()) to.push_back(print_to);
    switch (road_) {
      case road::listener: words = {tessara_exe().string(), "-service=L1"}; break;
      case road::ztlisten: words = {ztlisten_exe().string(), "-service=L1"}; break;
      case road::despooler:
        words = {tessara_exe().string(), "-service=D1", "-q"};
        if (setup_.print_to_before_despool) {
          words.insert(words.end(), to.begin(), to.end());
          to.clear();
        }
        words.insert(words.end(), {"-despool", drop().string()});
        break;
      case road::ztdespool: words = {ztdespool_exe().string(), "-service=D1", "-q"}; break;
      case road::socket: return true;
      case road::lpd: words = {ztlpd_exe().string(), "-service=Lpd1"}; to.clear(); break;
      case road::ftp: words = {ztftpdespool_exe().string(), "-service=F1"}; to.clear(); break;
    }
    if ((road_ == road::listener || road_ == road::ztlisten) && setup_.quiet) words.push_back("-q");
    words.insert(words.end(), to.begin(), to.end());
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd().string()};
    if (!setup_.env.empty()) {
      argv.insert(argv.begin() + 4, "/usr/bin/env");
      for (const auto& [name, value] : setup_.env) argv.insert(argv.begin() + 5, name + "=" + value);
    }
    argv.insert(argv.end(), words.begin(), words.end());
    service_ = std::make_unique<SandboxProcess>(sb_, argv);
    return true;
  }

  // Hands in one job under the client's name `name` (a data file or an
  // upload's name); false when its client was not taken.
  bool send(const std::string& data, const std::string& name = {}) {
    ++sent_;
    const std::string file = name.empty() ? "job" + std::to_string(sent_) + ".txt" : name;
    switch (road_) {
      case road::listener:
      case road::ztlisten: return eventually([&] { return send_job(port_, data); }, std::chrono::seconds(20));
      case road::despooler:
      case road::ztdespool:
      case road::ftp: {
        // Whole when it appears; one after the other under one name.
        const fs::path folder = road_ == road::ftp ? site() : drop();
        if (!eventually([&] { return !fs::exists(folder / file); }, std::chrono::seconds(60))) return false;
        write_file(sb_ / file, data);
        fs::rename(sb_ / file, folder / file);
        return true;
      }
      case road::socket: {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
        const bool sent = ::write(pair[0], data.data(), data.size()) == static_cast<ssize_t>(data.size());
        ::shutdown(pair[0], SHUT_WR);
        // As a feeder starts it: the connection and the print-to name, no service.
        const std::string cmd = "cd \"$1\" && exec 7<&" + std::to_string(pair[1]) + " && shift && exec \"$0\"" +
                                (setup_.quiet ? " -q" : "") + " -socket=7 \"$@\"";
        std::vector<std::string> argv{"/bin/sh", "-c", cmd, tessara_exe().string(), cwd().string()};
        if (!setup_.print_to.empty()) argv.push_back(setup_.print_to);
        ProcessOptions o = sb_.options();
        for (const auto& [name, value] : setup_.env) o.env[name] = value;
        run_process(argv, o);
        ::close(pair[0]);
        ::close(pair[1]);
        return sent;
      }
      case road::lpd: return lpd_job(data, name, {});
    }
    return false;
  }

  // Hands in one LPD job whose control file holds `control_lines` too (a
  // job name "J...", a client's file name "N...").
  bool send_lpd(const std::string& control_lines, const std::string& data) {
    ++sent_;
    return lpd_job(data, {}, control_lines);
  }
  bool lpd_job(const std::string& data, const std::string& name, const std::string& control_lines) {
    const std::string df = name.empty() ? "dfA" + std::to_string(100 + sent_) + "client" : name;
    bool ok = false;
    eventually([&] { return ok = lpd_print(port_, "office", "Hclient\nPalice\n" + control_lines + "l" + df + "\n", {{df, data}}); },
               std::chrono::seconds(20));
    return ok;
  }

  // Arms the feeder's capture of the next job (SIGUSR1, as its window's
  // "Capture to file" box), once it is up to take it: false when it is not.
  bool arm_capture() {
    if (road_ == road::ftp) {
      if (!eventually([&] { return log_has("Despool watch list:"); }, std::chrono::seconds(20))) return false;
    } else {
      // Serving once its port answers (a connection with nothing in it is
      // no job).
      const int fd = loopback_connect(port_);
      if (fd < 0) return false;
      ::close(fd);
      // Its connection served before the capture is asked for: the
      // capture is the next job's.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    service_->signal(SIGUSR1);
    // The feeder hands the request on to the engine it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(road_ == road::lpd ? 300 : 1500));
    return true;
  }

  void stop() { service_.reset(); }
  std::string log() const {
    std::string text = fs::exists(log_file()) ? read_file(log_file()) : std::string();
    if (fs::exists(sb_.work() / "stderr.txt")) text += read_file(sb_.work() / "stderr.txt");
    return text;
  }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  EngineSandbox& sandbox() { return sb_; }
  const EngineSandbox& sandbox() const { return sb_; }
  road which() const { return road_; }
  int port() const { return port_; }
  fs::path out() const { return sb_ / "out"; }
  fs::path cwd() const { return sb_ / "cwd"; }
  fs::path work() const { return sb_ / setup_.work_folder; }
  fs::path drop() const { return sb_ / "drop"; }
  fs::path site() const { return sb_ / "site"; }
  fs::path log_file() const { return sb_ / "engine.log"; }
  // The service's state folder (its own files; "received" for a run
  // without a service, as the socket hand-over is).
  fs::path state() const {
    const char* name = road_ == road::listener || road_ == road::ztlisten ? "L1"
                       : road_ == road::despooler || road_ == road::ztdespool ? "D1"
                       : road_ == road::lpd                                   ? "Lpd1"
                       : road_ == road::ftp                                   ? "F1"
                                                                              : "received";
    return sb_.root() / ".local" / "state" / "tessara" / name;
  }

 private:
  EngineSandbox sb_;
  road road_;
  int port_;
  ServiceSetup setup_;
  int sent_ = 0;
  std::unique_ptr<PyFtpServer> ftp_;
  std::unique_ptr<SandboxProcess> service_;
};

}  // namespace tessara::test
