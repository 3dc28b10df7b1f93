// Raw TCP listening for the engine's listen mode.
#include "engine/shell/listen_rtns.h"
#include "engine/shell/snmp_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/shell/spawn.h"
#include "engine/shell/config.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/received_jobs.h"
#include "engine/shell/event_log.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/job_params.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"

namespace tessara::shell {

namespace {

bool rule_matches(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  if (!pattern.empty() && pattern.back() == '*') return istarts_with(name, pattern.substr(0, pattern.size() - 1));
  if (!pattern.empty() && pattern.front() == '*') {
    std::string_view text = pattern.substr(1);
    return name.size() >= text.size() && iequals(name.substr(name.size() - text.size()), text);
  }
  return iequals(pattern, name);
}


}  // namespace

std::vector<std::string> SplitRuleEntries(std::string_view rules) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : rules) {
    if (c == '"') {
      quoted = !quoted;
    } else if ((c == ',' || c == ' ') && !quoted) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool CheckHostRules(std::string_view name, std::string_view rules) {
  if (name.empty() || rules.empty()) return true;
  bool allowed = false;
  for (const std::string& entry : SplitRuleEntries(rules)) {
    size_t eq = entry.rfind('=');
    if (eq == std::string::npos) continue;
    std::string action = to_lower(entry.substr(eq + 1));
    if (action != "allow" && action != "deny") continue;
    if (rule_matches(std::string_view(entry).substr(0, eq), name)) allowed = action == "allow";
  }
  return allowed;
}

int StartListenSocket(int port, const std::string& address) {
  WriteLog("Debug: Listen socket init on port " + std::to_string(port));
  // A number past the last port would be cut to another port by the system.
  if (port < 1 || port > 65535) {
    WriteLog("Listen port " + std::to_string(port) + " is not a port: 1 to 65535");
    return -1;
  }
  // Only this machine's own clients unless the service names an address
  // ("0.0.0.0" or "::" for every one).
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string host = address.empty() ? std::string("127.0.0.1") : address;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    WriteLog("Listen address " + host + " is not a numeric address: " + ::gai_strerror(rc));
    return -1;
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    WriteLog("Network error " + std::to_string(errno) + ": " + std::strerror(errno));
    ::freeaddrinfo(found);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
  int e = errno;
  ::freeaddrinfo(found);
  if (!bound) {
    WriteLog("Network error " + std::to_string(e) + ": " + std::strerror(e));
    if (e == EADDRINUSE) WriteLog("Most likely you have another service already running on the same network port.");
    ::close(fd);
    return -1;
  }
  WriteLog("Debug: Socket init bind successful");
  return fd;
}

std::string PeerAddress(int socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

void ResetConnection(int socket) {
  linger hard{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(socket);
}

namespace {

// How often a quiet receipt that shares its receiver looks whether another
// address is owed it (milliseconds).
constexpr long long kTurnLookMs = 500;

long long free_bytes(const std::string& folder) {
  struct statvfs st{};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// True when the bytes, after the last two of those before them in
// `tail`, hold a status inquiry's start (ESC * s); `tail` moves on.
bool asks_status(std::string_view bytes, std::string& tail) {
  constexpr std::string_view kInquiry = "\x1b*s";
  std::string seam = tail;
  seam.append(bytes.substr(0, kInquiry.size() - 1));
  const bool found = seam.find(kInquiry) != std::string::npos || bytes.find(kInquiry) != std::string_view::npos;
  // Reads of a byte or two still carry what came before them.
  tail.append(bytes.substr(bytes.size() > 2 ? bytes.size() - 2 : 0));
  if (tail.size() > 2) tail.erase(0, tail.size() - 2);
  return found;
}

std::function<status_answerer(int)> g_answerer_maker;

// Feeds an answerer made at a job's first inquiry what the work file holds
// so far (the bytes that came before, and those of the inquiry itself).
status_answerer start_answering(int socket, const std::string& partial) {
  status_answerer answer = g_answerer_maker(socket);
  const int in = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return {};
  char buf[65536];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(in);
  return answer;
}

// Receives the whole connection into fd, then closes the socket (unless
// `answers` is given and the job asks for status: it is then set there) and
// fd; false (logged) when a read, write or close failed or a limit was
// passed.
// Whether the end of a TCP stream came from the client: a receipt this
// end shut down itself (the service stopping) reads as ended too, but the
// client never finished its job.  Not TCP (a socket pair): the client's.
bool client_ended_stream(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_FIN_WAIT1 && info.tcpi_state != TCP_FIN_WAIT2;
}

// With fd -1, `open_output` makes the file when the first bytes arrive (a
// descriptor, or -1 when it could not, logged): a connection that ends
// without a byte takes no name at all.
bool receive_into(int socket, int fd, const std::string& folder, const receive_limits& limits, int idle_timeout_s,
                  long long& total, int* answers = nullptr, const std::string* partial = nullptr,
                  receiver_share::turn* turn = nullptr, const std::function<bool()>& take = {},
                  bool* no_data = nullptr, const std::function<int()>& open_output = {}) {
  char buf[65536];
  bool ok = true;
  // Why the receipt was cut, when it was not by a failed write.
  bool cut = false;
  long long checked = 0;
  bool inquiry = false;
  // Answers given while the job arrives: the client may wait for one
  // before it sends the rest.
  const bool answer_now = g_answerer_maker && partial;
  status_answerer answer;
  std::string tail;
  receipt_bound bound(idle_timeout_s > 0 ? idle_timeout_s * 1000 : 0, limits.min_rate);
  for (;;) {
    const receipt_bound::wait w = bound.wait_for_bytes(socket, turn);
    if (w == receipt_bound::wait::silent) {
      WriteLog("Connection silent past the receive time-out, closed: socket " + std::to_string(socket));
      ok = false, cut = true;
      break;
    }
    if (w == receipt_bound::wait::too_slow) {
      WriteLog("Connection from " + PeerAddress(socket) + " " + bound.cut_as() + " (" + bound.account() + "), closed");
      ok = false, cut = true;
      break;
    }
    if (w == receipt_bound::wait::failed) {
      // No turn came back (logged), or the wait itself failed.
      WriteLog("Debug: ListenRead wait ended the receipt for socket " + std::to_string(socket));
      ok = false, cut = true;
      break;
    }
    ssize_t n = ::recv(socket, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      WriteLog("Debug: ListenRead recv failed, " + std::string(std::strerror(errno)) + " for socket " + std::to_string(socket));
      ok = false, cut = true;
      break;
    }
    if (n == 0 && !client_ended_stream(socket)) {
      WriteLog("Connection from " + PeerAddress(socket) + " still sending as the service stops (" + bound.account() + "), cut");
      ok = false, cut = true;
      break;
    }
    if (n == 0) break;
    if (limits.max_bytes > 0 && total + n > limits.max_bytes) {
      WriteLog("Data file refused: larger than " + std::to_string(limits.max_bytes) + " bytes");
      ok = false, cut = true;
      break;
    }
    if (fd < 0 && (!open_output || (fd = open_output()) < 0)) {
      ok = false, cut = true;
      break;
    }
    if (!write_all(fd, std::string_view(buf, static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
    total += n;
    bound.received(n);
    const std::string_view block(buf, static_cast<size_t>(n));
    if (answer) {
      answer(block);
    } else if ((answers || answer_now) && !inquiry && asks_status(block, tail)) {
      if (answer_now)
        answer = start_answering(socket, *partial);
      else
        inquiry = true;
    }
    if (limits.min_free_bytes > 0 && total - checked >= (1 << 20)) {
      checked = total;
      const long long left = free_bytes(folder);
      if (left >= 0 && left < limits.min_free_bytes) {
        WriteLog("Data file refused: not enough free space in " + folder);
        ok = false, cut = true;
        break;
      }
    }
  }
  if (answers) *answers = -1;
  // Not synced: a received job waits in the service's spool, which a stop
  // or a crash of the service leaves in place; only the machine's own
  // crash could lose it, as it loses what the client had not yet sent.
  // Write errors were seen by write_all.
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  // A receipt that was cut has said why; only a file that could not be
  // written is a write failure.
  if (!ok && !cut) WriteLog("Failed writing file");
  // A connection that ended without a byte (a check that the port answers)
  // is no job: nothing is kept of it.
  if (ok && total == 0) {
    if (no_data) *no_data = true;
    WriteLog("Debug: Connection ended without data: no job");
    ::close(socket);
    return false;
  }
  // The job is taken (under its spool name, which a start after a crash
  // prints, where the half-received name is removed) before its client is
  // told it arrived.
  if (ok && take && !take()) ok = false;
  // A refused or broken job is not taken: its client sees a reset.
  if (!ok)
    ResetConnection(socket);
  else if (inquiry)
    *answers = socket;
  else
    ::close(socket);
  return ok;
}

// Refuses a job at once when its folder is already below the free space
// the service keeps.
bool room_for_job(int socket, const std::string& folder, const receive_limits& limits) {
  if (limits.min_free_bytes <= 0) return true;
  const long long left = free_bytes(folder);
  if (left < 0 || left >= limits.min_free_bytes) return true;
  WriteLog("Data file refused: not enough free space in " + folder);
  ResetConnection(socket);
  return false;
}

// Gives a whole receipt its spool name (a new "ztlisten" one): the name
// it has there, empty when it could not be renamed.
std::string publish(const std::string& partial, const std::string& folder) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::mt19937_64 pick(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + "ztlisten";
    for (int i = 0; i < 6; ++i) name += kLetters[pick() % (sizeof kLetters - 1)];
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno != EEXIST) break;
  }
  WriteLog("Unable to name work file " + partial + ": " + std::strerror(errno));
  return {};
}

}  // namespace

void SetStatusAnswerer(std::function<status_answerer(int socket)> maker) { g_answerer_maker = std::move(maker); }

receipt_bound::wait receipt_bound::wait_for_bytes(int socket, receiver_share::turn* turn) {
  using ms = std::chrono::milliseconds;
  turn_ = turn;
  for (;;) {
    const long long quiet = std::chrono::duration_cast<ms>(quiet_).count();
    if (silence_ms_ > 0 && quiet >= silence_ms_) return wait::silent;
    if (min_rate_ > 0 && allowance_ms_ <= 0) return wait::too_slow;
    // Another address may be owed the receiver: looked at now and then
    // while this client is quiet.
    if (turn) {
      const auto passed = turn->pass(ms(silence_ms_ > 0 ? 2LL * silence_ms_ : 120000), bytes_, waited_);
      if (passed == receiver_share::turn::outcome::lost) return wait::failed;
      // Made to give way to a client that holds no receiver.
      if (passed == receiver_share::turn::outcome::cut) return wait::too_slow;
    }
    long long wait_ms = silence_ms_ > 0 ? silence_ms_ - quiet : -1;
    if (min_rate_ > 0) {
      const long long left = static_cast<long long>(allowance_ms_) + 1;
      if (wait_ms < 0 || left < wait_ms) wait_ms = left;
    }
    if (turn && (wait_ms < 0 || wait_ms > kTurnLookMs)) wait_ms = kTurnLookMs;
    pollfd p{socket, POLLIN, 0};
    const auto start = std::chrono::steady_clock::now();
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait_ms, 1LL << 30)));
    const auto spent = std::chrono::steady_clock::now() - start;
    waited_ += spent;
    quiet_ += spent;
    allowance_ms_ -= std::chrono::duration<double, std::milli>(spent).count();
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return wait::failed;
    if (r > 0) return wait::ready;
  }
}

void receipt_bound::received(long long bytes) {
  bytes_ += bytes;
  quiet_ = {};
  if (min_rate_ <= 0) return;
  const double most = silence_ms_ > 0 ? silence_ms_ : 60000;
  allowance_ms_ = std::min(most, allowance_ms_ + static_cast<double>(bytes) * 1000.0 / static_cast<double>(min_rate_));
}

std::string receipt_bound::account() const {
  if (turn_ && !turn_->gave_way().empty()) return turn_->gave_way();
  return std::to_string(bytes_) + " bytes in " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited_).count()) + " seconds";
}

std::string ClientOf(const std::string& peer) {
  in6_addr a{};
  if (peer.find(':') == std::string::npos || ::inet_pton(AF_INET6, peer.c_str(), &a) != 1) return peer;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    char v4[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.s6_addr[12], v4, sizeof v4);
    return v4;
  }
  std::fill(a.s6_addr + 8, a.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string(text) + "/64";
}

void receiver_share::stop() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    ++version_;
  }
  changed_.notify_all();
}

int receiver_share::held_by_locked(const std::string& client) const {
  const auto at = held_.find(client);
  return at == held_.end() ? 0 : at->second;
}

bool MayTakeConnection(int held, bool slow, int share, std::size_t taken, std::size_t places) {
  if (held >= share) return false;
  return taken < (slow ? places - places / 4 : places);
}

std::map<std::string, receiver_share::standing> receiver_share::standings_locked() const {
  std::map<std::string, standing> all;
  for (const auto& [id, h] : holders_) {
    standing& s = all[h.client];
    if (h.pace.ordinary()) ++s.ordinary;
    s.pace += h.pace.recent();
  }
  return all;
}

receiver_share::standing receiver_share::standing_of(const std::string& client) {
  std::lock_guard guard(lock_);
  const auto all = standings_locked();
  const auto at = all.find(client);
  return at == all.end() ? standing{} : at->second;
}

void receiver_share::wait_for_place(const std::string& client, bool waits) {
  {
    std::lock_guard guard(lock_);
    int& n = place_waiting_[client];
    n += waits ? 1 : -1;
    if (n <= 0) place_waiting_.erase(client);
    place_cuts_ = 0;
    ++version_;
  }
  changed_.notify_all();
}

void receipt_pace::note(duration waited, long long bytes) {
  // A note a twentieth of a window at most: a quick receipt reads often.
  if (notes_.size() > 1 && waited - notes_.back().first < kPaceWindow / 20)
    notes_.back().second = bytes;
  else
    notes_.emplace_back(waited, bytes);
  while (notes_.size() > 2 && notes_[1].first <= waited - kPaceWindow) notes_.pop_front();
}

long long receipt_pace::recent() const {
  const duration start = notes_.back().first - kPaceWindow;
  auto base = notes_.begin();
  for (auto at = notes_.begin(); at != notes_.end() && at->first <= start; ++at) base = at;
  return notes_.back().second - base->second;
}

bool receipt_pace::may_give_way() const { return read() && recent() < kPaceBytes; }

bool receipt_pace::ordinary() const { return read() && recent() >= kPaceBytes; }

std::vector<way_given> GiveWayTo(owed_turns owed, std::vector<held_receipt> held,
                                 std::chrono::steady_clock::time_point now) {
  std::vector<way_given> given;
  auto choose = [&](std::size_t count, way_given::how kind, auto eligible, auto before) {
    std::vector<held_receipt*> pick;
    for (held_receipt& h : held)
      if (h.pace && eligible(h)) pick.push_back(&h);
    std::sort(pick.begin(), pick.end(), [&](const held_receipt* a, const held_receipt* b) { return before(*a, *b); });
    std::size_t n = 0;
    for (; n < count && n < pick.size(); ++n) {
      given.push_back({pick[n]->id, kind});
      pick[n]->pace = nullptr;  // chosen once
    }
    return n;
  };
  // The slow ones first, for a receiver or a place alike.
  const std::size_t slow = choose(
      std::max(owed.receivers, owed.places), way_given::how::too_slow,
      [](const held_receipt& h) { return h.pace->may_give_way(); },
      [](const held_receipt& a, const held_receipt& b) {
        if (a.pace->recent() != b.pace->recent()) return a.pace->recent() < b.pace->recent();
        if (a.client_rank != b.client_rank) return a.client_rank > b.client_rank;
        return a.since < b.since;
      });
  owed.receivers -= std::min(owed.receivers, slow);
  owed.places -= std::min(owed.places, slow);
  // A place comes free only by a cut; never of a client's one upload that
  // is the fastest read, nor of the one placed first: a crowd that arrives
  // at once, read slowly on a busy machine, owes more places than it has
  // read receipts, and would otherwise cut the upload begun before it.
  // The fastest is judged on the pace it kept over its last window and
  // since its connection came, the lesser: on a busy machine a receipt
  // that waited for its turn reads what its client held in store at once,
  // and a crowd's connection would seem faster than the upload.
  auto kept_pace = [&](const held_receipt& h) {
    const auto came = h.arrived == std::chrono::steady_clock::time_point{} ? h.taken : h.arrived;
    const long long ms = std::max<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - came).count(),
        std::chrono::duration_cast<std::chrono::milliseconds>(receipt_pace::kPaceWindow).count());
    const long long since_came = h.pace->bytes() * 1000 / ms;
    return std::min(h.pace->recent(), since_came);
  };
  const held_receipt* fastest = nullptr;
  const held_receipt* first = nullptr;
  long long fastest_pace = 0;
  for (const held_receipt& h : held) {
    if (!h.pace || !h.pace->read() || h.client_holds != 1) continue;
    const long long pace = kept_pace(h);
    if (!fastest || pace > fastest_pace || (pace == fastest_pace && h.taken < fastest->taken)) {
      fastest = &h;
      fastest_pace = pace;
    }
    if (!first || h.taken < first->taken) first = &h;
  }
  const std::size_t for_place = choose(
      owed.places, way_given::how::for_place,
      [&](const held_receipt& h) { return h.pace->read() && &h != fastest && &h != first; },
      [](const held_receipt& a, const held_receipt& b) {
        if (a.client_holds != b.client_holds) return a.client_holds > b.client_holds;
        // Of clients that each hold one, pace says nothing of who is
        // honest: a crowd a little faster than an ordinary upload would
        // have it cut every time.  The one placed last gives way.
        if (a.client_holds > 1 && a.pace->recent() != b.pace->recent()) return a.pace->recent() < b.pace->recent();
        return a.taken > b.taken;
      });
  owed.receivers -= std::min(owed.receivers, for_place);
  // A receiver is taken in turns.
  choose(
      owed.receivers, way_given::how::turn, [&](const held_receipt& h) { return now - h.since >= kTurnBound; },
      [](const held_receipt& a, const held_receipt& b) {
        if (a.client_holds != b.client_holds) return a.client_holds > b.client_holds;
        return a.since < b.since;
      });
  return given;
}

const receiver_share::decision& receiver_share::decide_locked() {
  const auto now = std::chrono::steady_clock::now();
  if (decided_version_ == version_ && now - decided_at_ < std::chrono::milliseconds(100)) return decided_;
  decided_version_ = version_;
  decided_at_ = now;
  decided_ = {};
  // Each client's standing, by the receivers it holds.
  const auto standings = standings_locked();
  auto rank = [&](const std::string& who) {
    const auto at = standings.find(who);
    return at == standings.end() ? 0 : at->second.rank(held_by_locked(who)).first;
  };
  // The next: the first ranked, then the one waiting longest.
  std::pair<int, unsigned long long> next_rank{};
  for (const waiter& w : waiting_) {
    const std::pair<int, unsigned long long> r{rank(w.client), w.seq};
    if (!decided_.next || r < next_rank) decided_.next = &w, next_rank = r;
  }
  if (stopped_) return decided_;
  // Connections of clients that hold no slow connection wait, for more
  // receivers than are free (those are being handed on), or clients wait
  // for a place: held receipts give way as GiveWayTo says.
  std::size_t needy = 0;
  for (const waiter& w : waiting_)
    if (rank(w.client) == 0) ++needy;
  const std::size_t free = static_cast<std::size_t>(std::max(free_, 0));
  // Each receipt cut frees a receiver and a place; those cut since the
  // clients waiting for a place last changed are theirs already.
  owed_turns owed;
  owed.receivers = needy > free ? needy - free : 0;
  owed.places = place_waiting_.size() > place_cuts_ ? place_waiting_.size() - place_cuts_ : 0;
  if (owed.receivers == 0 && owed.places == 0) return decided_;
  std::vector<held_receipt> held;
  for (const auto& [id, h] : holders_) {
    const auto at = standings.find(h.client);
    const int holds = held_by_locked(h.client);
    held.push_back({id, at == standings.end() ? standing::ranking{} : at->second.rank(holds), holds, h.since, h.taken,
                    &h.pace, h.arrived});
  }
  decided_.cut = GiveWayTo(owed, std::move(held), now);
  std::sort(decided_.cut.begin(), decided_.cut.end(), [](const way_given& a, const way_given& b) { return a.id < b.id; });
  return decided_;
}

bool receiver_share::acquire(const std::string& client, unsigned long long id, std::chrono::milliseconds wait,
                             long long bytes, receipt_pace::duration waited,
                             std::chrono::steady_clock::time_point arrived,
                             std::chrono::steady_clock::time_point& taken, std::optional<receipt_pace>& pace) {
  std::unique_lock hold(lock_);
  waiting_.push_back({client, id, ++waits_});
  ++version_;
  auto my_turn = [&] {
    if (stopped_) return true;
    if (free_ <= 0) return false;
    const decision& d = decide_locked();
    return d.next && d.next->id == id;
  };
  const bool came = wait.count() > 0 ? changed_.wait_for(hold, wait, my_turn) : (changed_.wait(hold, my_turn), true);
  waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(), [&](const waiter& w) { return w.id == id; }));
  ++version_;
  const bool got = came && !stopped_;
  if (got) {
    --free_;
    ++held_[client];
    const auto now = std::chrono::steady_clock::now();
    if (taken == std::chrono::steady_clock::time_point{}) taken = now;
    // Its pace goes on from where its last turn left it.
    if (!pace) pace.emplace(waited, bytes);
    holders_.insert_or_assign(id, holder{client, now, taken, arrived, std::move(*pace)});
    pace.reset();
  }
  hold.unlock();
  // The next in turn may be another, now that this one has left the queue.
  changed_.notify_all();
  return got;
}

void receiver_share::release(unsigned long long id, std::optional<receipt_pace>& pace) {
  {
    std::lock_guard guard(lock_);
    const auto at = holders_.find(id);
    if (at == holders_.end()) return;
    pace.emplace(std::move(at->second.pace));
    ++free_;
    if (auto h = held_.find(at->second.client); h != held_.end() && --h->second <= 0) held_.erase(h);
    holders_.erase(at);
    ++version_;
  }
  changed_.notify_all();
}

bool receiver_share::stopped() {
  std::lock_guard guard(lock_);
  return stopped_;
}

receiver_share::verdict receiver_share::verdict_for(unsigned long long id, long long bytes,
                                                    receipt_pace::duration waited, long long& shown) {
  std::lock_guard guard(lock_);
  const auto mine = holders_.find(id);
  if (mine != holders_.end()) mine->second.pace.note(waited, bytes);
  if (stopped_ || mine == holders_.end() || (waiting_.empty() && place_waiting_.empty())) return verdict::keep;
  const decision& d = decide_locked();
  const receipt_pace& pace = mine->second.pace;
  const auto chosen = std::lower_bound(d.cut.begin(), d.cut.end(), id,
                                       [](const way_given& g, unsigned long long key) { return g.id < key; });
  if (chosen != d.cut.end() && chosen->id == id) {
    switch (chosen->kind) {
      case way_given::how::turn:
        return verdict::next_turn;
      case way_given::how::for_place:
        ++place_cuts_;
        shown = pace.recent();
        return verdict::cut_for_place;
      case way_given::how::too_slow:
        // Chosen on what it had received a moment ago: it gives way only if
        // its pace, as it is now, still says so.
        shown = pace.recent();
        if (pace.may_give_way()) {
          ++place_cuts_;
          return verdict::cut;
        }
        ++version_;
        return verdict::keep;
    }
  }
  if (free_ > 0 || !d.next || !d.cut.empty() || pace.ordinary()) return verdict::keep;
  // A receipt of a client that holds slow ones gives way to a client that
  // weighs two less.
  const auto standings = standings_locked();
  auto of = [&](const std::string& who) {
    const auto at = standings.find(who);
    return at == standings.end() ? standing{} : at->second;
  };
  const std::string& client = mine->second.client;
  const int held = held_by_locked(client);
  return of(client).slow(held) && of(d.next->client).weighs(held_by_locked(d.next->client)) + 1 < of(client).weighs(held)
             ? verdict::yield
             : verdict::keep;
}

receiver_share::turn::turn(receiver_share& share, std::string peer)
    : share_(share), peer_(std::move(peer)), client_(ClientOf(peer_)), id_([&] {
        std::lock_guard guard(share.lock_);
        return ++share.ids_;
      }()) {}

bool receiver_share::turn::take(std::chrono::milliseconds wait) {
  if (!held_) held_ = share_.acquire(client_, id_, wait, bytes_, waited_, arrived_, started_, pace_);
  return held_;
}

receiver_share::turn::outcome receiver_share::turn::pass(std::chrono::milliseconds wait, long long bytes,
                                                         receipt_pace::duration waited) {
  bytes_ = bytes;
  waited_ = waited;
  long long shown = 0;
  const verdict v = held_ ? share_.verdict_for(id_, bytes, waited, shown) : verdict::yield;
  if (v == verdict::keep) return outcome::kept;
  drop();
  if (v == verdict::cut) {
    gave_way_ = std::to_string(shown) + " bytes in its last second";
    WriteLog("Connection from " + peer_ +
             " gives way: a client that holds nothing slow waits for a receiver or a place; cut as too slow");
    return outcome::cut;
  }
  if (v == verdict::cut_for_place) {
    gave_way_ = std::to_string(shown) + " bytes in its last second";
    for_place_ = true;
    WriteLog("Connection from " + peer_ +
             " gives way: a client that holds none waits for a place; cut");
    return outcome::cut;
  }
  // Taken in turns, a receipt waits for its next as long as the others'
  // turns take; only the service's stop ends the wait.
  if (take(v == verdict::next_turn ? std::chrono::milliseconds(0) : wait)) return outcome::kept;
  if (!share_.stopped())
    WriteLog("Connection from " + peer_ + " closed: no receiver came free for it within " +
             std::to_string(wait.count() / 1000) + " seconds");
  return outcome::lost;
}

void receiver_share::turn::drop() {
  if (held_) share_.release(id_, pace_);
  held_ = false;
}

long FitDescriptorLimit(long wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur != RLIM_INFINITY && static_cast<long>(lim.rlim_cur) < wanted) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(wanted)
                                                   : std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(wanted));
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? wanted : static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1L << 30));
}

receive_limits ListenLimitsFromService() {
  long long max_mib = 1024, free_mib = 64, min_rate = 256, per_host = 32;
  if (!CurrentService.Name.empty()) {
    const IniFile ini = IniFile::load(ServicesFile);
    auto number = [&](std::string_view key, long long& into) {
      if (auto v = ini.value(CurrentService.Name, key))
        if (auto n = parse_integer(*v); n && *n >= 0 && *n < (1LL << 40)) into = *n;
    };
    number("MaxJobSize", max_mib);
    number("MinFreeSpace", free_mib);
    number("MinReceiveRate", min_rate);
    number("MaxHostConnections", per_host);
  }
  return {max_mib << 20, free_mib << 20, min_rate, static_cast<int>(std::clamp<long long>(per_host, 1, 100000))};
}

std::string ReceiveListenJob(int socket, const std::string& folder, int idle_timeout_s, const receive_limits& limits,
                             int* answers, receiver_share::turn* turn, bool* no_data) {
  if (answers) *answers = -1;
  if (no_data) *no_data = false;
  if (!room_for_job(socket, folder, limits)) return {};
  std::string partial;
  int fd = OpenSpoolFile(folder, partial);
  if (fd < 0) {
    WriteLog("Unable to create work file in " + folder + ": " + std::strerror(errno));
    ::close(socket);
    return {};
  }
  WriteLog("Writing to work file " + partial);
  long long total = 0;
  std::string name;
  if (!receive_into(socket, fd, folder, limits, idle_timeout_s, total, answers, &partial, turn,
                    [&] { return !(name = publish(partial, folder)).empty(); }, no_data)) {
    ::unlink(partial.c_str());
    if (answers && *answers >= 0) ::close(std::exchange(*answers, -1));
    return {};
  }
  WriteLog("Job size in bytes = " + std::to_string(total));
  return name;
}

std::vector<std::string> ListenEngineCommand(const std::string& engine, const std::string& work, int socket) {
  const auto& general = ProgramDefaults.general;
  std::vector<std::string> argv{engine};
  for (auto& word : SplitBangTokens(ProgramDefaults.externals.paramstessara)) {
    if (iequals(word, "/q")) continue;  // added below only when wanted
    if (istarts_with(word, "/vdocname=ZTS")) {
      const std::string& doc = CurrentProfile.profile.docname;
      word = "/vdocname=" + (doc.empty() ? std::string("Listen Svc") : doc);
    }
    argv.push_back(word);
  }
  if (work.empty()) {
    argv.push_back("/socket=" + std::to_string(socket));
  } else {
    argv.push_back(work);
    argv.push_back("/d");
  }
  argv.push_back("/outside");
  if (!CurrentService.Interact) argv.push_back("/q");
  if (general.debug) argv.push_back("/debug");
  if (general.logging) argv.push_back("/log");
  if (CurrentProfile.tessara.translate_pcl) argv.push_back("/translatepcl");
  if (!PrintToNames.empty()) argv.push_back("/f" + LinesToCommaList(PrintToNames));
  if (!CurrentService.Profile.empty()) argv.push_back("/profile=" + CurrentService.Profile);
  if (!CurrentService.Printer.empty()) argv.push_back("/p" + CurrentService.Printer);
  return argv;
}

bool CaptureListenConnection(int socket, const receive_limits& limits, int idle_timeout_s, receiver_share::turn* turn) {
  std::vector<std::string> names = split_lines(PrintToNames);
  std::string name = names.empty() ? std::string("ztlistenfile") : names.front();
  if (name.find('/') == std::string::npos) {
    // The user's file: in the service's output folder (its WorkDirectory,
    // else output/ in its state folder), never the temporary folder.
    name = ServiceOutputFolder() + name;
  }
  if (!room_for_job(socket, folder_of(name), limits)) return false;
  // The capture takes its name when its first bytes arrive: a port check
  // beside a job claims no name, so the job keeps the first one.
  OutputFile out;
  bool opened = false;
  auto open_capture = [&]() -> int {
    if (!OpenOutputFile("protect", out, name)) {
      WriteLog("Unable to create work file " + name);
      return -1;
    }
    // The stranger's bytes land among the owner's files: marked before the
    // first of them.
    if (const std::string why = MarkReceivedFileFd(out.fd.get(), ServiceJobMark()); !why.empty()) {
      WriteLog("Capture to " + name + " refused: " + why);
      ::unlink(name.c_str());
      return -1;
    }
    WriteLog("Writing to work file " + name);
    opened = true;
    return out.fd.release();
  };
  long long total = 0;
  if (!receive_into(socket, -1, folder_of(name), limits, idle_timeout_s, total, nullptr, nullptr, turn, {}, nullptr,
                    open_capture)) {
    // Nothing half received stays under the capture's name.
    if (opened) ::unlink(name.c_str());
    return false;
  }
  WriteLog("Job size in bytes = " + std::to_string(total));
  return true;
}

namespace {

std::string shown_command(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a.find(' ') == std::string::npos ? a : "\"" + a + "\"";
  }
  return text;
}

}  // namespace

bool ListenSpawnJob(int socket, const std::string& engine) {
  if (socket < 0) {
    WriteLog("Socket " + std::to_string(socket) + " is not valid");
    return false;
  }
  const std::vector<std::string> print_tos = split_lines(PrintToNames);
  const bool to_file_only = std::none_of(print_tos.begin(), print_tos.end(),
                                         [](const std::string& n) { return n.find("://") != std::string::npos; });
  if (CurrentService.DataToFile && to_file_only) return CaptureListenConnection(socket, ListenLimitsFromService());

  const bool direct = CheckHostRules("direct", CurrentService.Rules);
  std::string program = CurrentService.Spawn;
  if (to_upper(program).find("ZTLISTEN") != std::string::npos) program.clear();
  const std::string folder = CurrentService.WorkDirectory.empty() ? TempFolder : SubstituteJobVariables(CurrentService.WorkDirectory) + "/";
  std::string work;
  if (!program.empty() || !direct) {
    work = ReceiveListenJob(socket, folder, 0, ListenLimitsFromService());  // closes the connection
    if (work.empty()) return false;
  }
  std::vector<std::string> argv;
  if (!program.empty()) {
    for (auto word : SplitBangTokens(program)) {
      for (size_t at = word.find("%1"); at != std::string::npos; at = word.find("%1", at + work.size()))
        word.replace(at, 2, work);
      argv.push_back(word);
    }
  } else {
    argv = ListenEngineCommand(engine.empty() ? EngineProgramBeside() : engine, work, socket);
  }
  WriteLog("Debug: Command: " + shown_command(argv));
  // The started engine inherits the connection itself.
  if (work.empty()) ::fcntl(socket, F_SETFD, 0);
  // Whatever the program is, the job stays a received one in it.
  received_job_environment env(CurrentService.Name, ServiceOutputFolder());
  // Also on the job's file, for a program that clears the environment: a
  // file that cannot carry it goes to no program.
  if (!work.empty())
    if (const std::string why = MarkReceivedFile(work, ServiceJobMark()); !why.empty()) {
      WriteLog("Received job " + work + " not handed to its program: " + why);
      KeepFailedJob(work, why);
      return false;
    }
  // And its share of the machine's memory.
  const spawn_result r = SpawnProgram(argv, true, 15000, nullptr, -1, env.get(), ReceivedJobMemoryBound());
  if (!work.empty() && (!r.started || r.ended)) RemoveReceivedJobMarker(work);
  if (work.empty()) ::close(socket);
  if (!r.started) {
    WriteLog("Command \"" + shown_command(argv) + "\" failed for listen on socket " + std::to_string(socket) +
             ": Error " + std::to_string(r.error));
    if (!work.empty() && program.empty()) ::unlink(work.c_str());
    return false;
  }
  if (!r.ended) {
    WriteLog("Debug: Warning, Listen spawn timed out");
    return false;
  }
  if (r.exit_code != 0) {
    WriteLog("Listen spawn command returned exitcode: " + std::to_string(r.exit_code));
    return false;
  }
  WriteLog("Debug: Listen spawn completed");
  return true;
}

}  // namespace tessara::shell
