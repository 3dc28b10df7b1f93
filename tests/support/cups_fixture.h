// A private CUPS server for tests: cupsd on a free loopback port with its
// own configuration, spool, log and state folders, and a capture listener
// that receives what a queue prints.
//
// Queues made with add_capture_queue() use the device URI
// socket://127.0.0.1:<listener port>; the server runs a small backend of the
// fixture's own for that scheme, which sends each job's bytes to the
// listener over one TCP connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace tessara::test {

// Accepts connections on 127.0.0.1 and keeps what each one sent.
class CaptureListener {
 public:
  CaptureListener();  // throws when it cannot listen
  ~CaptureListener();
  CaptureListener(const CaptureListener&) = delete;
  CaptureListener& operator=(const CaptureListener&) = delete;

  int port() const { return port_; }
  // Waits until at least n connections have ended and answers all received
  // so far (fewer when the time-out passes).
  std::vector<std::string> wait_for(size_t n, std::chrono::milliseconds timeout);

 private:
  void run();
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::thread thread_;
};

class CupsServer {
 public:
  CupsServer() = default;
  ~CupsServer();  // stops the server
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // Why a private server cannot run here (no cupsd, ...), or "" when it can.
  static std::string unavailable_reason();

  // Starts cupsd and waits (bounded) until it answers; points this process
  // at it (CUPS_SERVER and the library's server). False with error() set on
  // failure.
  bool start();
  void stop();
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // The server's local socket: reachable from a private network namespace.
  std::string socket_path() const { return (dir_.path() / "cups.sock").string(); }
  // CUPS_SERVER for child processes that should print to this server.
  std::map<std::string, std::string> env() const { return {{"CUPS_SERVER", server()}}; }

  // A raw queue with the device URI and further lpadmin options ("-o",
  // "media-default=..."); false with error() set on failure.
  bool add_queue(const std::string& name, const std::string& device_uri,
                 const std::vector<std::string>& lpadmin_options = {});
  // A raw queue whose jobs reach the listener.
  bool add_capture_queue(const std::string& name, const CaptureListener& listener) {
    return add_queue(name, "socket://127.0.0.1:" + std::to_string(listener.port()));
  }
  // A queue reaching the listener whose PPD offers the papers A4 and
  // Letter, the trays Upper and Manual and the media Plain and
  // Transparency (CUPS names them iso_a4_210x297mm, top, stationery, ...).
  bool add_tray_queue(const std::string& name, const CaptureListener& listener);
  bool set_default(const std::string& name);

  const fs::path& folder() const { return dir_.path(); }
  std::string log() const;  // the server's error log

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
  std::string error_;
};

// One private server with capture queues, shared by the tests of a suite
// (starting cupsd is the slow part).
struct CupsSuite {
  std::unique_ptr<CupsServer> server;
  std::unique_ptr<CaptureListener> listener;
  std::string skip;     // why a private server cannot run here
  std::string failure;  // why it did not start

  // Starts the server with one capture queue per name (all reaching the one
  // listener); `default_queue` becomes the server's default when given.
  void start(const std::vector<std::string>& queues, const std::string& default_queue = {});
  void stop();
};

}  // namespace tessara::test
