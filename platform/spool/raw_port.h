// Raw output to a device port or a file: the bytes go out unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <termios.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/output_file.h"

namespace tessara::spool {

// The device file of a port name as profiles write them: "LPT1" (or
// "LPT1:") is /dev/lp0, "COM1" is /dev/ttyS0, "USB001" is /dev/usb/lp0,
// "PRN" is /dev/lp0. Any other text is a path and comes back unchanged.
std::string port_device_path(std::string_view name);

// The one test of how an output name is written: "STDOUT" (standard
// output), a printer's network port ("socket://...") and a name that is a
// device, FIFO or socket are written as a printer's port is (RawPort, with
// the printer time-out: a reader that stops taking data, or never comes,
// fails the output); any other name is a file, which takes its name when
// complete.  The path the port is opened at, or empty for a file.
std::string port_output_path(std::string_view name);

// Serial line settings of a port (baud 0 keeps the line's speed).
struct SerialSettings {
  int baud = 0;
  int data_bits = 8;     // 5..8
  char parity = 'N';     // N, E, O
  int stop_bits = 1;     // 1 or 2
  bool rts_cts = false;  // hardware flow control
  bool xon_xoff = false;
};

// How long connecting to a printer's network port, and a write that makes
// no progress (to a network port, a device or a FIFO, whose reader may also
// take this long to come), may take before the port gives up with ETIMEDOUT.
struct PortTimeouts {
  int connect_ms = 10000;
  int write_ms = 300000;
};

class RawPort {
 public:
  RawPort() = default;
  void set_timeouts(const PortTimeouts& t) { timeouts_ = t; }
  const PortTimeouts& timeouts() const { return timeouts_; }
  // An errno of this port in words; a time-out says how long the port
  // waited for the printer to take data.
  std::string failure_text(int rc) const;
  ~RawPort() { abandon(); }
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;

  // Opens a device for writing as it is, a printer's network port
  // ("socket://host:port"), or a file, which gets its name when it is
  // closed complete (the policy decides when the name is taken then).
  // Answers 0 or the errno value.
  int open(const std::string& path, files::collision policy = files::collision::replace);
  bool is_open() const { return fd_ >= 0; }
  bool is_device() const { return device_; }
  bool is_serial() const { return serial_; }

  // Sets a serial line to raw mode with the settings for the job; its own
  // modes come back when the port is closed.  0 or errno.  Standard output
  // (the terminal we run in is no printer's line), other devices and files
  // answer 0 and change nothing.
  int configure_serial(const SerialSettings& settings);

  // Writes every byte; 0 or errno. Data for a file is gathered into large
  // writes; a device gets each block as it comes.  `taken` (when given) is
  // how much of the data went: all of it on 0, and on an error the bytes a
  // device took before it (a busy device can be given the rest later).
  int write(std::span<const uint8_t> data, size_t* taken = nullptr);
  int write(std::string_view data) {
    return write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Writes what a descriptor holds, from its start (an output that had to
  // be built where it can seek); 0 or errno.
  int write_from(int fd);
  // How many bytes the port has taken since it was opened: a job that gave
  // it none has written nothing.
  uint64_t accepted() const { return accepted_; }
  // Pushes written data to the disk or out of the line; 0 or errno.
  int flush();
  // 0 or errno of writing what is gathered and of the close; a file is in
  // place when this answers 0, and gone otherwise.  With `aside`, a file is
  // left whole under its hidden name and handed to `aside` instead, to take
  // its name when its job's outcome says (a device is closed as before).
  int close(files::output_file* aside = nullptr);
  // Ends the output without completing it: a file being written is removed.
  void abandon();
  // The name a file got when it was closed (or, for one handed aside, the
  // name its owner says it got: set_file_name).
  const std::string& file_name() const { return file_.name().empty() ? handed_name_ : file_.name(); }
  void set_file_name(const std::string& name) { handed_name_ = name; }

  // Writes what is gathered so far (no disk flush); 0 or errno. Then the
  // descriptor can take data directly, in order.
  int drain();
  // The open descriptor (-1 when closed), for copies the kernel does.
  int fd() const { return fd_; }

 private:
  // Every write of the port goes through here: a device, FIFO or network
  // port that takes nothing for the write time-out fails with ETIMEDOUT.
  int write_through(std::span<const uint8_t> data, size_t* taken = nullptr);
  int write_data(std::span<const uint8_t> data, size_t* taken);
  // Waits until the descriptor can take data, the time-out counted from
  // `since` (the last progress); 0, ETIMEDOUT or errno.
  int wait_writable(std::chrono::steady_clock::time_point since, bool refused_when_ready);
  // Waits until a network port's peer, or a serial line, has taken what
  // was sent.
  int wait_sent();
  // Standard output: a pipe, FIFO or terminal gets a description of its
  // own, so that a write can give up; 0 or errno.
  int open_stdout();
  // The line's own modes again, when the job changed them.
  void restore_line();
  bool line_changed_ = false;
  termios line_modes_{};
  std::vector<uint8_t> pending_;
  uint64_t accepted_ = 0;
  PortTimeouts timeouts_;
  bool socket_ = false;
  bool stalled_ = false;  // a write timed out: nothing more will move
  bool waits_ = false;    // non-blocking by our own choice: a refused write waits
  bool small_writes_ = false;  // a blocking descriptor we do not own: wait first
  files::output_file file_;
  std::string handed_name_;  // the name of a file handed aside
  int fd_ = -1;
  bool device_ = false;
  bool serial_ = false;
};

}  // namespace tessara::spool
