// Handing a received job on: to the engine program, started with its
// switches, or to the queue's own program (Spawn), with the job's texts as
// whole arguments.  The caller's thread waits up to 15 seconds; a program
// still running then is waited for by whoever the caller hands it to.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shell/settings.h"
#include "engine/shell/spawn.h"
#include "services/lpd_queues.h"

namespace tessara::services {

// The job control fields of one LPD job, from its control file.
struct jcr {
  std::string host;       // H
  std::string user;       // P
  bool banner = false;    // L
  std::string job_name;   // J
  std::string title;      // T
  std::string mail_user;  // M
  std::string job_class;  // C
  std::string options;    // O lines joined with LF
  std::string spare;
};

// One received data file: the name the client sent and the local work file.
struct dfr {
  std::string name;
  std::string path;
};

// How one job is handed on.
struct spawn_request {
  const QueueRecord* queue = nullptr;  // LPD: the queue; nullptr for FTP
  const shell::ProfileRecord* profile = nullptr;  // the queue's or service's profile copy
  bool interactive = false;
  bool delete_after = true;  // the engine may delete the file (its last use)
  int copies = 1;            // print lines naming the file (engine only)
};

// The queue's Spawn (or the service's for FTP) as arguments with the
// markers filled, or the engine's arguments with its switches; empty when
// nothing is to be started.  `engine` tells which.
std::vector<std::string> LpdCommand(const spawn_request& request, const jcr& job, const dfr& file, bool* engine = nullptr);

// What became of one data file handed on.  done: its program ended with
// exit code 0, or the queue keeps it.  cut: the stop ended its program (a
// service manager's stop ends every process of the service; a program
// still running at the end of a stop's wait is ended): the job stays
// stored for the next start.  failed: anything else, with its reason
// (`why`).  running: its program is still running after the wait; it is
// judged by this rule once it ends (LpdFinishHandOn), and the job stays
// stored until then.
enum class hand_on { done, cut, failed, running };
struct job_program;
struct hand_on_result {
  hand_on_result() = default;
  hand_on_result(hand_on k, std::string w) : kind(k), why(std::move(w)) {}
  hand_on kind = hand_on::done;
  std::string why;
  // running: the program, for LpdFinishHandOn.
  std::shared_ptr<job_program> program;
};
// The rule above, for a program's end (`stop`: the server's stop).  A
// program ended by SIGTERM, SIGINT or SIGHUP is judged only once the stop
// is set or `stop_wait` has passed.  A failure's reason is how the program
// ended, then what it said last on its standard error (`cause`) when it
// said anything: "exit code 3: Printer ...".
hand_on_result JudgeHandOn(const shell::spawn_result& r, const std::atomic<bool>* stop,
                           std::chrono::milliseconds stop_wait = std::chrono::milliseconds(3000),
                           const std::string& cause = {});

// Starts the queue's program or the engine for one data file and waits for
// it, up to 15 s; still running then, it is "running", to be waited for by
// LpdFinishHandOn (in the background: the connection is free meanwhile).
// A stop ends the program once it ran 15 s and the stop lasted 15 s.  A
// queue that does not exist fails the file, which stays; a DataToFile
// queue without profile keeps the file and starts nothing.
hand_on_result LpdSpawnJob(const std::string& queueName, const jcr& job, const dfr& file, const spawn_request& request,
                           const std::atomic<bool>* stop = nullptr);
// Waits for a program LpdSpawnJob left running until it ends (or the stop
// ends it), and judges its end.
hand_on_result LpdFinishHandOn(const std::shared_ptr<job_program>& program, const std::atomic<bool>* stop);

// The FTP despooler's start for one fetched file: the service's Spawn with
// "%1", or the engine with the service's switches, waited for until it
// ends (a stop ends it once it ran 15 s and the stop lasted 15 s; `cut`
// then set).  True when the program ended with exit code 0.
bool FtpSpawnJob(const std::string& path, const shell::ProfileRecord& profile, bool interactive,
                 const std::atomic<bool>* stop = nullptr, bool* cut = nullptr);

// The engine program beside this one (the objtessara setting's file name).
std::string EnginePath();

// The text with a double quote at each end when it holds a blank.
std::string QuoteIfSpaced(std::string_view text);
// One argument with the LPD markers (%J %T %U %M %C %H in either case, %1)
// and the job variables filled in one pass: nothing a value brings in is
// replaced again, and the argument stays one argument.  A client's text
// (%J %T %U %M %C %H) that begins with "-" is filled in with "_" for it,
// so that no client value is taken for a switch of the program.
std::string SubstituteLpdVariables(std::string_view argument, const jcr& job, const dfr& file);

}  // namespace tessara::services
