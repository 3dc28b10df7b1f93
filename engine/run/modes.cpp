// The long-running modes of the engine and the socket hand-over: each
// receives or finds its inputs through the ground's helpers (listen_rtns,
// despool_rtns) and prints each one through the ordinary run.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/languages/pcl/pcl_converter.h"
#include "engine/run/job_run.h"
#include "engine/run/startup.h"
#include "engine/shell/display.h"
#include "engine/shell/config.h"
#include "engine/shell/despool_rtns.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/job_params.h"
#include "engine/shell/listen_rtns.h"
#include "engine/shell/received_jobs.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/snmp_agent.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/process/child.h"

namespace tessara::shell {

namespace {

using namespace std::chrono_literals;

// How long a stop waits for the job in hand, and for clients still sending.
constexpr auto kStopGrace = 30s;
constexpr auto kReceiveGrace = 10s;
// How often a service looks for the queues of runs that are gone, when its
// own poll is shorter.
constexpr auto kQueueLook = 500ms;

// True when no print-to name is a scheme (a capture is then the whole job).
bool print_tos_are_files(const std::string& print_tos) {
  for (const std::string& n : split_lines(print_tos))
    if (n.find("://") != std::string::npos) return false;
  return true;
}

// A copy of a job's connection that PCL status read-back answers go to
// while the job prints; closed, and the answers going nowhere, afterwards.
class status_reply_channel {
 public:
  explicit status_reply_channel(int connection)
      : fd_(connection >= 0 ? ::fcntl(connection, F_DUPFD_CLOEXEC, 3) : -1) {
    pcl::SetPclStatusReply(fd_);
  }
  ~status_reply_channel() {
    pcl::SetPclStatusReply(-1);
    if (fd_ >= 0) ::close(fd_);
  }
  status_reply_channel(const status_reply_channel&) = delete;
  status_reply_channel& operator=(const status_reply_channel&) = delete;

 private:
  int fd_;
};

// A received job that the feeder's "Interactive" box asked for: the
// interactive job dialog first, as for a job named on the command line;
// cancelled, the job is not printed (it is kept with the failed jobs).
bool run_received_job(run_context& ctx) {
  if (ReceivedJobInteractive()) {
    if (InteractiveLevel <= 0) InteractiveLevel = 1;
    FileNames = FileNamesEx;  // the dialog names the job it asks about
    std::string why;
    if (!have_display()) {
      WriteLog("Interactive job dialog skipped: no display");
    } else if (!InteractiveDialog) {
      WriteLog("Interactive job dialog skipped: not available in this build");
    } else {
      switch (InteractiveDialog(why)) {
        case interactive_answer::cancelled:
          WriteLog("Cancelled by user");
          set_exit_code(exit_cancelled);
          LogJobResult("Cancelled by user", false);
          return false;
        case interactive_answer::not_shown:
          WriteLog("Interactive job dialog skipped: " + why);
          break;
        case interactive_answer::ok:
          break;
      }
    }
  }
  return RunJobs(ctx);
}

// What becomes of a received job given back by the starter: `started` and
// ended with its wait status, or not started.  A job that the loss of the
// starter stopped is no failed job: it stays queued in the spool for the
// next run (or another live run of the service) to print, the one cut in
// hand still noted as such, so that the run taking it says it may print
// twice.  Else a job that ended is finished, one not started kept as failed.
void settle_received_job(received_job_starter& starter, spool_queue& queue, const std::string& work, bool started,
                         int wait_status, const std::string& retain) {
  if (starter.lost()) {
    if (started)
      WriteLog("Received job " + work + " was cut when the starter of received jobs ended: it waits in the spool and may print twice");
    else
      queue.in_hand({});
    return;
  }
  if (started)
    FinishReceivedJob(work, wait_status, retain);
  else
    KeepFailedJob(work, "not started");
  queue.in_hand({});
}

// The job in hand after a stop was asked: finished within the grace, else
// ended, its work file left in the spool for the next start.
void finish_on_stop(received_job_starter& starter, const std::string& retain, spool_queue& queue) {
  if (!starter.busy()) return;
  int status = 0;
  const std::string work = starter.work();
  if (starter.wait(status, kStopGrace)) {
    settle_received_job(starter, queue, work, true, status, retain);
    return;
  }
  WriteLog("Received job " + work + " did not end before the stop; it waits in the spool for the next start");
  starter.close();
}

// The listener: connections are taken on this thread and each received on
// a thread of its own (a silent client holds only its own) into the
// service's spool folder; the received jobs are printed one at a time, in
// the order they were complete, each in a process of its own, while the
// next ones are received.  A stop finishes the job in hand and the
// receipts under way; what is left waits in the spool for the next start.
class listen_service {
 public:
  listen_service(run_context& ctx, std::string print_tos, std::string spool)
      : ctx_(ctx), print_tos_(std::move(print_tos)), spool_(std::move(spool)), rules_(CurrentService.Rules),
        timeout_s_(CurrentService.ReceiveTimeout), retain_(CurrentService.RetainTempFiles ? ServiceOutputFolder() : std::string()),
        capture_only_(CurrentService.DataToFile && print_tos_are_files(print_tos_)),
        limits_(ListenLimitsFromService()), time_limit_(ReceivedJobTimeLimit()) {
    fit_descriptors();
  }

  // Before any thread exists: the starter of the jobs, then this run's
  // queue in the spool (its lock never inherited by the starter).
  bool open() {
    if (capture_only_) return true;
    std::vector<std::string> program = ServiceSpawnProgram("ztlisten");
    if (!program.empty()) WriteLog("Debug: Each received job goes to the program " + program.front());
    return starter_.open(
        print_tos_,
        [this] {
          // A job that asks for the printer's status is answered on its
          // connection.
          const status_reply_channel answers(ReceivedJobConnection());
          return run_received_job(ctx_);
        },
        std::move(program)) &&
           queue_.open(spool_);
  }

  void run(int listener) {
    listener_ = listener;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    if (!capture_only_) {
      std::vector<std::string> waiting = queue_.take_orphans();
      if (!waiting.empty()) WriteLog("Received jobs waiting from before: " + std::to_string(waiting.size()));
      for (auto& w : waiting) ready_.push_back({std::move(w), -1});
      next_look_ = std::chrono::steady_clock::now() + kQueueLook;
    }
    while (!ServiceStopAsked() && (capture_only_ || starter_.is_open())) {
      const bool busy = no_room();
      // Paused by the feeder: clients wait in the listen queue.
      const bool paused = requests_.paused();
      pollfd p[4] = {{busy || paused ? -1 : listener_, POLLIN, 0},
                     {starter_.fd(), POLLIN, 0},
                     {wake_[0], POLLIN, 0},
                     {requests_.fd(), POLLIN, 0}};
      // A job with a time limit is looked at now and then even when quiet.
      if (::poll(p, 4, 500) > 0) {
        // The starter gone: no job could be printed, so none is taken.
        if (p[1].revents && starter_.lost()) break;
        if (p[3].revents & (POLLIN | POLLHUP)) requests_.read();
        if (p[2].revents & POLLIN) drain_wake();
        if (p[0].revents & POLLIN) take_client();
      }
      {
        std::lock_guard guard(lock_);
        look_at_parked();
      }
      take_orphans();
      print_next(requests_.paused());
    }
    // No new clients; those sending finish, then the job in hand.
    ::close(listener_);
    const bool stopped = ServiceStopAsked();
    if (stopped) WriteLog("Listen service stopping");
    end_receivers();
    finish_on_stop(starter_, retain_, queue_);
    starter_.close();
    for (auto& job : ready_)
      if (job.answers >= 0) ::close(job.answers);
    for (int& fd : wake_)
      if (fd >= 0) ::close(std::exchange(fd, -1));
    if (!stopped) set_exit_code(exit_listen_failed);
  }

 private:
  static constexpr int kMostReceivers = kListenReceivers;
  static constexpr std::size_t kMostTaken = kListenMostTaken;
  // Connections that wait for their address's turn: per address, this many
  // times its share of the receivers; in all, kMostParked.
  static constexpr std::size_t kParkedPerHost = 4;
  static constexpr std::size_t kMostParked = kListenMostParked;

  // Under a descriptor limit too low for the connections above, fewer are
  // taken and fewer wait, so that a crowd can never take the descriptors
  // that other clients' connections and jobs need.
  void fit_descriptors() {
    constexpr long wanted = ListenDescriptorsWanted();
    const long have = FitDescriptorLimit(wanted);
    if (have >= wanted) return;
    const long room = std::max(have - kListenSpareDescriptors, 8L);
    most_taken_ = std::min<std::size_t>(kMostTaken, static_cast<std::size_t>(room / 3));
    most_parked_ = static_cast<std::size_t>(room) - 2 * most_taken_;
    WriteLog("Descriptor limit " + std::to_string(have) + " (" + std::to_string(wanted) + " wanted): at most " +
                 std::to_string(most_taken_) + " connections are taken at once and " + std::to_string(most_parked_) +
                 " wait for their turn",
             true);
  }

  // The queues of runs of the service that are gone, taken over at once:
  // ahead of this run's own, as they have waited longer.
  void take_orphans() {
    if (capture_only_ || std::chrono::steady_clock::now() < next_look_) return;
    next_look_ = std::chrono::steady_clock::now() + kQueueLook;
    std::vector<std::string> taken = queue_.take_orphans();
    std::lock_guard guard(lock_);
    for (auto job = taken.rbegin(); job != taken.rend(); ++job) ready_.push_front({std::move(*job), -1});
  }

  void drain_wake() {
    char buf[256];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  void take_client() {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;  // a client gone before it was taken
    WriteLog(std::string(38, '-'));
    const std::string peer = PeerAddress(client);
    WriteLog("Received request from " + peer);
    if (!CheckHostRules("u" + peer, rules_)) {
      WriteLog("Host access denied by Rules");
      ::close(client);
      return;
    }
    std::lock_guard guard(lock_);
    // One client (an address, or an IPv6 /64) holds only its share of the
    // receivers: clients that dribble from there keep nobody else's job
    // waiting.  Its further connections wait, unread, for a place (a burst
    // of jobs from one host is not lost); only past that queue is one
    // refused.  A client that holds no slow connection is taken while any
    // place is left; while none is, a slow receipt gives way for it.
    const std::string who = ClientOf(peer);
    const auto holds = per_peer_.find(who);
    const int held = holds == per_peer_.end() ? 0 : holds->second;
    const bool slow = share_.standing_of(who).slow(held);
    const bool park = !may_take(held, slow);
    const auto queue = parked_.find(who);
    const std::size_t queued = queue == parked_.end() ? 0 : queue->second.size();
    if (park && (queued >= kParkedPerHost * std::size_t(limits_.max_host_connections) || parked_count_ >= most_parked_)) {
      WriteLog("Connection from " + peer + " refused: " + std::to_string(limits_.max_host_connections) +
                   " connections from this address are open and " + std::to_string(queued) + " wait",
               true);
      ResetConnection(client);
      return;
    }
    peer_of_[client] = peer;
    // The feeder's "Capture to file" takes this connection: stored, not printed.
    // (A service that captures every job takes the request as well.)
    const bool capture = requests_.take_capture() && !capture_only_;
    if (capture) captured_.insert(client);
    if (park) {
      parked_[who].push_back({client, ++arrivals_});
      ++parked_count_;
      if (!slow && held < limits_.max_host_connections) needs_place(who, true);
      return;
    }
    ++per_peer_[who];
    start_receipt(client);
  }

  // Hands a taken connection to a receiving thread (lock_ held).
  void start_receipt(int client) {
    ++receivers_;
    clients_.insert(client);
    waiting_.push_back(client);
    // Receiving threads stay for the next client: a thread of its own for
    // each would cost more than a small job's receipt.
    if (idle_ < static_cast<int>(waiting_.size()) && pool_.size() < most_taken_)
      pool_.emplace_back([this] { receive_clients(); });
    else
      has_client_.notify_one();
  }

  // Whether a connection of a client that has `held` taken, `slow` ones
  // among them, may be taken now (lock_ held).
  bool may_take(int held, bool slow) const {
    return MayTakeConnection(held, slow, limits_.max_host_connections, static_cast<std::size_t>(receivers_.load()),
                             most_taken_);
  }

  // Neither a place to take a connection nor room for one to wait.
  bool no_room() {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(receivers_.load()) >= most_taken_ && parked_count_ >= most_parked_;
  }

  // One receipt of the client `who` has ended (lock_ held): its place is
  // passed on.
  void pass_on_slot(const std::string& who) {
    if (auto at = per_peer_.find(who); at != per_peer_.end() && --at->second <= 0) per_peer_.erase(at);
    place_parked();
  }

  // Whether a slow receipt gives way for the waiting connections of `who`
  // (lock_ held).
  void needs_place(const std::string& who, bool needs) {
    if (needs == (needy_parked_.count(who) > 0)) return;
    if (needs)
      needy_parked_.insert(who);
    else
      needy_parked_.erase(who);
    share_.wait_for_place(who, needs);
  }

  // Now and then, as paces move on (lock_ held).
  void look_at_parked() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_parked_look_) return;
    next_parked_look_ = now + 100ms;
    place_parked();
  }

  // The places free go to the waiting connections of the clients that rank
  // first (see receiver_share::standing; the earliest of those); a client
  // left waiting that holds no slow connection has every place taken, and
  // a slow receipt gives way for it (lock_ held).
  void place_parked() {
    while (!closing_ && parked_count_ > 0) {
      decltype(parked_)::iterator best = parked_.end();
      receiver_share::standing::ranking best_rank;
      for (auto at = parked_.begin(); at != parked_.end(); ++at) {
        const auto holds = per_peer_.find(at->first);
        const int held = holds == per_peer_.end() ? 0 : holds->second;
        const receiver_share::standing standing = share_.standing_of(at->first);
        const auto rank = standing.rank(held);
        if (!may_take(held, standing.slow(held))) continue;
        if (best == parked_.end() || rank < best_rank ||
            (rank == best_rank && at->second.front().arrival < best->second.front().arrival))
          best = at, best_rank = rank;
      }
      if (best == parked_.end()) break;
      const int next = best->second.front().fd;
      best->second.pop_front();
      --parked_count_;
      ++per_peer_[best->first];
      if (best->second.empty()) parked_.erase(best);
      start_receipt(next);
    }
    for (auto at = needy_parked_.begin(); at != needy_parked_.end();) {
      const std::string who = *at++;
      if (!parked_.count(who)) needs_place(who, false);
    }
    for (const auto& [who, waiting] : parked_) {
      const auto holds = per_peer_.find(who);
      const int held = holds == per_peer_.end() ? 0 : holds->second;
      needs_place(who, held < limits_.max_host_connections && !share_.standing_of(who).slow(held));
    }
  }

  // A receiving thread: each client in turn, until the service closes.
  void receive_clients() {
    std::unique_lock hold(lock_);
    for (;;) {
      ++idle_;
      has_client_.wait(hold, [this] { return closing_ || !waiting_.empty(); });
      --idle_;
      if (waiting_.empty()) return;
      const int client = waiting_.front();
      waiting_.pop_front();
      hold.unlock();
      receive(client);
      hold.lock();
    }
  }

  void receive(int client) {
    std::string work;
    int answers = -1;
    bool capture = capture_only_;
    std::string peer;  // taken now: the descriptor's number is free again once it is closed
    {
      std::lock_guard guard(lock_);
      if (!capture) capture = captured_.erase(client) > 0;
      if (auto at = peer_of_.find(client); at != peer_of_.end()) {
        peer = std::move(at->second);
        peer_of_.erase(at);
      }
    }
    // Read once a receiver is free for it, and only while its address
    // is not owed fewer than others that wait.
    receiver_share::turn turn(share_, peer);
    if (!turn.take(std::chrono::milliseconds(0))) {
      ResetConnection(client);  // the service stops: never taken
    } else if (capture) {
      CaptureListenConnection(client, limits_, timeout_s_, &turn);  // closes the connection
    } else {
      // Closes the connection, unless kept for answers; a failure is logged.
      work = ReceiveListenJob(client, queue_.folder(), timeout_s_, limits_, &answers, &turn);
    }
    turn.drop();
    {
      std::lock_guard guard(lock_);
      clients_.erase(client);
      // Counted out before its place is passed on.
      --receivers_;
      pass_on_slot(ClientOf(peer));
      if (!work.empty()) ready_.push_back({std::move(work), answers});
    }
    if (wake_[1] >= 0) (void)!::write(wake_[1], "", 1);
  }

  // Waits for the receipts under way; those still sending past the grace
  // are cut off (a reset, so their clients do not take them as delivered).
  void end_receivers() {
    // Connections still waiting for a receiver get none.
    share_.stop();
    const auto until = std::chrono::steady_clock::now() + kReceiveGrace;
    while (receivers_.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    {
      std::lock_guard guard(lock_);
      for (int fd : clients_) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    while (receivers_.load() > 0) std::this_thread::sleep_for(10ms);
    {
      std::lock_guard guard(lock_);
      closing_ = true;
      // Connections still waiting were never taken: a reset tells their
      // clients so.
      for (auto& [who, waiting] : parked_)
        for (const parked& p : waiting) {
          ResetConnection(p.fd);
          captured_.erase(p.fd);
          peer_of_.erase(p.fd);
        }
      parked_.clear();
      parked_count_ = 0;
      needy_parked_.clear();
    }
    has_client_.notify_all();
    for (auto& t : pool_) t.join();
    pool_.clear();
  }

  // The job in hand looked at; then, unless `paused`, the next one started.
  void print_next(bool paused) {
    if (starter_.busy()) {
      int status = 0;
      const std::string work = starter_.work();
      if (!starter_.ended(status)) return;
      settle_received_job(starter_, queue_, work, true, status, retain_);
      set_exit_code(exit_done);
    }
    if (paused || !starter_.is_open()) return;
    received job;
    {
      std::lock_guard guard(lock_);
      if (ready_.empty()) return;
      job = std::move(ready_.front());
      ready_.pop_front();
    }
    queue_.in_hand(job.work);
    if (!starter_.start(job.work, time_limit_, job.answers, requests_.take_interactive()))
      settle_received_job(starter_, queue_, job.work, false, 0, retain_);
    if (job.answers >= 0) ::close(job.answers);  // the job has its own copy
  }

  struct received {
    std::string work;
    int answers = -1;  // the connection, kept when the job asks for status
  };

  run_context& ctx_;
  int listener_ = -1;
  const std::string print_tos_, spool_, rules_;
  const int timeout_s_;
  const std::string retain_;  // where printed work files are kept, when they are
  const bool capture_only_;
  const receive_limits limits_;
  const std::chrono::seconds time_limit_;
  received_job_starter starter_;
  spool_queue queue_;
  std::chrono::steady_clock::time_point next_look_{};
  feeder_requests requests_;
  int wake_[2] = {-1, -1};
  std::atomic<int> receivers_{0};
  receiver_share share_{kMostReceivers};
  std::size_t most_taken_ = kMostTaken;
  std::size_t most_parked_ = kMostParked;
  std::mutex lock_;
  std::set<int> clients_;         // connections being received
  std::set<int> captured_;        // of those, the one the feeder's capture took
  std::map<std::string, int> per_peer_;  // connections taken, by client (see ClientOf)
  std::map<int, std::string> peer_of_;   // the address of each
  std::deque<int> waiting_;       // connections taken, not yet being received
  // Connections waiting for a place, by client: each with its arrival.
  struct parked {
    int fd;
    unsigned long long arrival;
  };
  std::map<std::string, std::deque<parked>> parked_;
  std::set<std::string> needy_parked_;  // of those, the clients a slow receipt gives way for
  std::chrono::steady_clock::time_point next_parked_look_{};
  unsigned long long arrivals_ = 0;
  std::size_t parked_count_ = 0;
  std::condition_variable has_client_;
  std::vector<std::thread> pool_;  // the receiving threads
  int idle_ = 0;                   // of those, waiting for a client
  bool closing_ = false;
  std::deque<received> ready_;  // received work files, in the order they were complete
};

// A job's status inquiries are answered while it arrives (its sender may
// wait for an answer before it sends the rest), from the settings the
// service runs with; its run then answers nothing more.
void answer_status_as_received() {
  const parameter_type settings = CommandParameters;
  SetStatusAnswerer([settings](int socket) { return pcl::MakePclStatusAnswerer(socket, settings); });
}

}  // namespace

void RunListenMode(run_context& ctx) {
  answer_status_as_received();
  const int port = CurrentService.Port;
  const std::string spool = ReceivedJobsSpool("listen-" + std::to_string(port));
  if (spool.empty()) {
    set_exit_code(exit_listen_failed);
    LogJobResult("Listen failed to initialize on port " + std::to_string(port), false);
    return;
  }
  listen_service service(ctx, PrintToNames, spool);
  // Before any thread exists.
  if (!service.open()) {
    set_exit_code(exit_listen_failed);
    LogJobResult("Listen failed to initialize on port " + std::to_string(port), false);
    return;
  }
  CatchServiceStop();
  int listener = StartListenSocket(port, CurrentService.ListenAddress);
  if (listener < 0) {
    std::string text = "Listen failed for port " + std::to_string(port) + ", check to see if port is already in use";
    WriteLog(text);
    set_exit_code(exit_listen_failed);
    LogJobResult("Listen failed to initialize on port " + std::to_string(port), false);
    return;
  }
  if (CurrentService.SnmpPort > 0) StartSnmpAgent(CurrentService.SnmpPort, CurrentService.ListenAddress);
  service.run(listener);
}

void RunSocketHandOver(run_context& ctx) {
  const int fd = CurrentService.ReadSocket;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd <= 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    WriteLog("Receive source from socket " + std::to_string(fd) + " failed");
    LogJobResult("Listen read-socket failed to initialize", false);
    set_exit_code(exit_socket_hand_over_failed);
    return;
  }
  WriteLog("Debug: Receive source is from Socket " + std::to_string(fd));
  CurrentService.ReadSocket = 0;
  answer_status_as_received();
  bool no_data = false;
  std::string work = ReceiveListenJob(fd, TempFolder, CurrentService.ReceiveTimeout, ListenLimitsFromService(),
                                      nullptr, nullptr, &no_data);
  if (work.empty() && no_data) {
    // A connection without a byte leaves nothing to keep, yet this run was
    // handed it as a job: a job that printed and wrote nothing, not a failed
    // receipt.
    const std::string reason = "Nothing was printed or written: the job has no pages";
    WriteLog(reason);
    set_failure_reason(reason);
    set_exit_code(exit_print_failed);
    return;
  }
  if (work.empty()) {
    set_exit_code(exit_listen_failed);
    return;
  }
  FileNamesEx = work;
  CommandParameters.from_outside = true;
  // Whoever started this run for the job, it takes no more than a received
  // job's share of the machine's memory.
  process::BoundAddressSpace(ReceivedJobMemoryBound());
  RemoveUnfinishedOutputsOnCrash();
  // A job that fails keeps its bytes in the failed folder.
  if (!RunJobs(ctx)) {
    KeepFailedJob(work, "exit code " + std::to_string(current_exit_code()));
    return;
  }
  ::unlink(work.c_str());
}

namespace {

// Prints one copy in the service's spool and waits for it, looking for a
// stop meanwhile: true when it ended (printed or kept in failed/).
void print_despooled(received_job_starter& starter, spool_queue& queue, const std::string& copy,
                     const std::string& retain, std::chrono::seconds limit, bool interactive = false) {
  queue.in_hand(copy);
  if (!starter.start(copy, limit, -1, interactive)) {
    settle_received_job(starter, queue, copy, false, 0, retain);
    return;
  }
  int status = 0;
  while (!starter.wait(status, 200ms)) {
    if (!starter.busy()) return;
    if (ServiceStopAsked()) {
      finish_on_stop(starter, retain, queue);
      return;
    }
  }
  settle_received_job(starter, queue, copy, true, status, retain);
  WriteLog("Debug: Spawned process complete, " + copy);
}

}  // namespace

void RunDespoolMode(run_context& ctx) {
  const std::string watch = FileNames;
  const std::string folder = DespoolWorkFolder(CurrentService.WorkDirectory, watch);
  const auto interval = std::chrono::milliseconds(CurrentService.ListenInterval > 0 ? CurrentService.ListenInterval * 1000 : 1000);
  const std::string print_tos = PrintToNames;
  const bool capture_only = CurrentService.DataToFile && print_tos_are_files(print_tos);
  // Kept copies are the user's: in the output folder, never the temporary one.
  const std::string retain = !CurrentService.RetainTempFiles          ? std::string()
                             : CurrentService.WorkDirectory.empty() ? ServiceOutputFolder()
                                                                    : folder;
  const auto limit = ReceivedJobTimeLimit();
  std::string spool;
  received_job_starter starter;
  spool_queue queue;
  feeder_requests requests;  // the feeder's "Interactive" box
  if (!capture_only) {
    // Copies wait in the service's own spool until printed, so that a stop
    // or a crash loses none; the next start prints what is there.
    spool = ReceivedJobsSpool("despool", CurrentService.WorkDirectory.empty() ? std::string() : folder);
    std::vector<std::string> program = ServiceSpawnProgram("ztdespool");
    if (spool.empty() || !starter.open(print_tos, [&ctx] { return run_received_job(ctx); }, std::move(program)) ||
        !queue.open(spool)) {
      set_exit_code(exit_despool_failed);
      LogJobResult("Despool failed to initialize", false);
      return;
    }
  }
  CatchServiceStop();
  // The queues of runs of the service that are gone (at the start also what
  // waits from before), printed first.
  auto print_orphans = [&](bool first) {
    if (capture_only) return;
    std::vector<std::string> waiting = queue.take_orphans();
    if (first && !waiting.empty()) WriteLog("Received jobs waiting from before: " + std::to_string(waiting.size()));
    for (const std::string& copy : waiting) {
      if (ServiceStopAsked()) break;
      print_despooled(starter, queue, copy, retain, limit);
    }
  };
  print_orphans(true);
  // A file is taken once its size and time are the same on two polls in a
  // row: its writer has stopped.
  std::map<std::string, file_look> seen;
  std::set<std::string> told;  // links and hidden names already said, once each
  while (!ServiceStopAsked() && (capture_only || starter.is_open())) {
    // Paused by the feeder: dropped files wait in their folders.
    requests.read();
    if (requests.paused()) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    print_orphans(false);
    std::map<std::string, file_look> now;
    for (const std::string& link : ListDespoolLinks(watch))
      if (told.insert(link).second) WriteLog("Despool: " + link + " is a link, not a dropped file; left alone");
    for (const std::string& hidden : ListDespoolHidden(watch))
      if (told.insert(hidden).second)
        WriteLog("Despool: " + MakePrintable(hidden) + " has a hidden name (it begins with \".\"); left alone");
    for (const std::string& name : ListDespoolFiles(watch)) {
      if (ServiceStopAsked()) break;
      file_look look = LookAtFile(name);
      now[name] = look;
      auto before = seen.find(name);
      if (before == seen.end() || !(before->second == look)) continue;
      // Its writer paused but still has it open: the rest is to come.
      if (FileStillBeingWritten(name)) continue;
      std::string copy = CaptureDespoolFile(name, capture_only ? folder : queue.folder());
      now.erase(name);
      if (copy.empty()) continue;
      if (capture_only) {
        LogJobResult("Despool capture of file complete, new file is " + copy, true);
        continue;
      }
      WriteLog("Processing temp file " + copy);
      if (!DespoolCheckRules(copy, look.size, CurrentService.Rules)) {
        WriteLog("Despool filename " + copy + ", access denied by Rules");
        ::unlink(copy.c_str());
        break;
      }
      // Printed in a process of its own, from the service's settings; a
      // job that fails keeps its copy in the failed folder.
      print_despooled(starter, queue, copy, retain, limit, requests.take_interactive());
      set_exit_code(exit_done);
    }
    seen.swap(now);
    const auto until = std::chrono::steady_clock::now() + interval;
    while (!ServiceStopAsked() && std::chrono::steady_clock::now() < until) {
      requests.read();
      std::this_thread::sleep_for(20ms);
    }
  }
  if (ServiceStopAsked()) WriteLog("Despool service stopping");
  else set_exit_code(exit_despool_failed);
}

void RunWaitForFileMode(run_context& ctx) {
  // Polled at the service's interval (60 seconds when it names none); the
  // first look is at once.  Ends after the first run, or with the process.
  const int seconds = CurrentService.ListenInterval > 0 ? CurrentService.ListenInterval : 60;
  for (;;) {
    std::string found = ExpandFileList(FileNames);
    bool writing = false;
    for (const std::string& name : split_lines(found)) writing = writing || FileStillBeingWritten(name);
    if (writing) {
      // Its writer still has it open: taken once the writer is done.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (!found.empty()) {
      FileNamesEx = found;
      MakePdfPrintToNames();
      bool ok = RunJobs(ctx);
      // A failed run keeps the exit code that names its failure, and its
      // console does not end with "Done".
      if (ok) set_exit_code(exit_done);
      if (current_exit_code() == exit_done) WriteLog("Done - WaitFor");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}

}  // namespace tessara::shell
