// Raw TCP print jobs: a listening socket, accepted connections checked
// against the host rules, each connection received and printed as one job.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessara::shell {

// A rules text: entries separated by commas or blanks; a quoted entry
// keeps both.
std::vector<std::string> SplitRuleEntries(std::string_view rules);
// The service's host rules applied to a name ("u" + peer address): the last
// matching entry decides; no rules or no name allows.
bool CheckHostRules(std::string_view name, std::string_view rules);
// Opens the listening socket at the port on the numeric address (the
// loopback address when empty); -1 and a log line on failure.
int StartListenSocket(int port, const std::string& address);
// The peer's numeric address; never a name the peer's own DNS could choose.
std::string PeerAddress(int socket);
// Closes a connection that was not taken with a reset, not the orderly
// close that tells its client the job arrived.
void ResetConnection(int socket);
// The most a received job may hold and the least free space its folder
// must keep (bytes; 0: no limit): the service's "MaxJobSize" and
// "MinFreeSpace" in MiB, 1024 and 64 when it names none.
// `min_rate`: the bytes a second a receipt must average (the service's
// "MinReceiveRate", 256; 0: none; see receipt_bound), so that a client
// sending a byte now and then holds its connection only so long.  `max_host_connections`: the connections of one address received
// at once ("MaxHostConnections", 32); the listener keeps its further ones
// waiting for their turn.
struct receive_limits {
  long long max_bytes = 0;
  long long min_free_bytes = 0;
  long long min_rate = 0;
  int max_host_connections = 0;
};
receive_limits ListenLimitsFromService();

// The client a peer address counts as when connections are shared: an
// IPv4 address itself (offices share a /24), an IPv6 address by its /64
// ("2001:db8:1:2::/64"; a host there has addresses to spare), an
// IPv4-mapped one as its IPv4 address.
std::string ClientOf(const std::string& peer);

// Whether one more connection of a client that has `held` taken may be
// taken when `taken` of the `places` are: within the client's `share`, and,
// for a client that holds `slow` ones (see receiver_share::standing), short
// of the last quarter of the places, kept for the others, so that a crowd
// of a few addresses never takes them all.
bool MayTakeConnection(int held, bool slow, int share, std::size_t taken, std::size_t places);

// How a held receiver's receipt moves, counted in the time spent waiting
// for its client (as receipt_bound counts it: the service's own work is
// not the client's): the bytes received by then, noted as it goes.  It is
// read once it has waited a whole kPaceWindow since it first took a receiver;
// from then on, a receipt that received fewer than kPaceBytes over its last
// kPaceWindow of waiting may give way to a client that holds no slow
// connection, and one that received as many or more moves at an ordinary
// pace.  A burst of bytes it held in store counts for one window, never
// longer.
class receipt_pace {
 public:
  using duration = std::chrono::steady_clock::duration;
  static constexpr std::chrono::milliseconds kPaceWindow{1000};
  static constexpr long long kPaceBytes = 4096;
  receipt_pace(duration waited, long long bytes) : taken_at_(waited), notes_{{waited, bytes}} {}
  void note(duration waited, long long bytes);
  // The bytes over the last window (all of them, before it has one).
  long long recent() const;
  bool may_give_way() const;
  bool ordinary() const;
  // Whether it has waited a whole window since its first turn (its pace
  // goes on across the turns it takes).
  bool read() const { return notes_.back().first - taken_at_ >= kPaceWindow; }
  // Every byte received so far.
  long long bytes() const { return notes_.back().second; }

 private:
  duration taken_at_;
  // Oldest first; the first one at or before the window's start.
  std::deque<std::pair<duration, long long>> notes_;
};

// The crowd rule, the one place it is decided: while connections of
// clients that hold no slow connection wait for a receiver beyond those
// free (`owed.receivers`), or such clients wait for a place while every
// place is taken (`owed.places`; see receiver_share), which held receipts
// give way, one for each, and how:
// - a slow one (see receipt_pace: read, and less than kPaceBytes over its
//   last window) is cut as too slow, for a receiver or a place: the
//   slowest first, then the one whose client ranks last (see
//   receiver_share::standing), then the longest held;
// - for a place still owed, a read one is cut whatever its pace: that of
//   the client holding the most receivers first; of clients holding
//   several alike, the slowest over its last window; then the one that
//   took its place last (it loses the least), so that a crowd coming back
//   at once after each cut is what gives way again.  Of clients that each
//   hold one, pace decides nothing: a crowd a little faster than a
//   client's one upload at an ordinary pace, begun first, never makes it
//   the one cut.  Never the fastest read one of a client that holds only
//   it (by the lesser of its pace over its last window and its pace since
//   its connection came, so that bytes held in store while it waited for
//   its turn make no crowd's connection the fastest; the one that has held
//   its place longest of those alike), so that
//   a client's one upload at a good pace, however long it has been under
//   way, is never the one cut while others are not yet read; nor the one
//   of those placed first, which a crowd arriving at once would otherwise
//   cut while its own are not yet read;
// - for a receiver still owed, one that has held its receiver kTurnBound
//   or longer gives it up and waits for its turn again, cut from nothing:
//   that of the client holding the most receivers first, then the one that
//   has held its receiver longest.  Receivers are so taken in turns, and
//   a connection that waits is read within a few turns whatever pace the
//   others keep.
// A receipt not yet read is never cut; one just given its receiver keeps
// it for kTurnBound.
struct held_receipt {
  unsigned long long id;
  std::pair<int, long long> client_rank;
  int client_holds;  // the receivers its client holds
  std::chrono::steady_clock::time_point since;  // when it took its receiver
  std::chrono::steady_clock::time_point taken;  // when it first took one (its place)
  const receipt_pace* pace;
  // When its connection came (none known: `taken`).
  std::chrono::steady_clock::time_point arrived{};
};
struct owed_turns {
  std::size_t receivers = 0, places = 0;
};
struct way_given {
  enum class how { too_slow, for_place, turn };
  unsigned long long id;
  how kind;
};
constexpr std::chrono::seconds kTurnBound{2};
std::vector<way_given> GiveWayTo(owed_turns owed, std::vector<held_receipt> held,
                                 std::chrono::steady_clock::time_point now);

// Shares the receivers (connections read at once) between the clients
// (see ClientOf), so that a crowd keeps nobody else waiting.  Clients are
// ranked by the slow connections they hold (see standing).  A free
// receiver goes to the waiting connection whose client ranks first, the
// one that has waited longest of those (a receipt that gave its receiver
// up waits behind those that waited before it); a receipt of a client that
// holds slow ones and weighs two or more further than the next waiting one
// gives its receiver up between two reads and waits for its turn again;
// and when clients that hold no slow connection wait, for a receiver
// beyond those free or for a place (a taken connection, see
// MayTakeConnection) while every place is taken, held receipts give way as
// GiveWayTo says.  decide_locked is where all of it is decided.
// Time spent waiting for a turn is not the client's, and counts in no
// receipt's bound.
class receiver_share {
 public:
  explicit receiver_share(int receivers) : free_(receivers) {}
  receiver_share(const receiver_share&) = delete;
  receiver_share& operator=(const receiver_share&) = delete;
  // Wakes every connection waiting for its turn: none gets one any more.
  void stop();
  // How a client (see ClientOf) that holds `held` connections (receivers,
  // or places) stands where they are given out: by its pace, not by how
  // many it holds.  Its receipts moving at an ordinary pace weigh nothing.
  struct standing {
    int ordinary = 0;    // its receipts moving at an ordinary pace
    long long pace = 0;  // the bytes over the last window of all its receipts
    int weighs(int held) const { return held > ordinary ? held - ordinary : 0; }
    // Whether it holds slow ones: some weigh, and all it holds together
    // move below an ordinary pace for each (new connections beside fast
    // uploads are not slow).
    bool slow(int held) const { return weighs(held) > 0 && pace < receipt_pace::kPaceBytes * held; }
    // The least first: one that holds no slow ones, then by what weighs;
    // and of those alike, the fastest.
    using ranking = std::pair<int, long long>;
    ranking rank(int held) const { return {slow(held) ? weighs(held) : 0, -pace}; }
  };
  standing standing_of(const std::string& client);
  // A connection of a client that holds no slow connection waits for a
  // place while every place is taken (`waits`), or no longer: a slow
  // receipt gives way for it as for a receiver.
  void wait_for_place(const std::string& client, bool waits);

  // What a held receiver does between two reads: keeps it, gives it up
  // and waits for its turn again (`next_turn`: its turn is over, and it
  // waits for its next as long as it takes, never dropped for it), or is
  // cut, as too slow or for a client that holds none and waits for a
  // place.
  enum class verdict { keep, yield, next_turn, cut, cut_for_place };

  // One connection's hold on a receiver, given up when it goes.  `peer`:
  // its numeric address.
  class turn {
   public:
    turn(receiver_share& share, std::string peer);
    ~turn() { drop(); }
    turn(const turn&) = delete;
    turn& operator=(const turn&) = delete;
    // Waits at most `wait` (no bound when 0) for a receiver.
    bool take(std::chrono::milliseconds wait);
    // Between two waits for the client's bytes, with the receipt's bytes
    // and the time it has spent waiting for them so far: keeps the
    // receiver, gives it up when another client should have it and waits
    // (as `take`) for it again, or, made to give way, gives it up for good
    // (logged).
    enum class outcome { kept, lost, cut };
    outcome pass(std::chrono::milliseconds wait, long long bytes = 0, receipt_pace::duration waited = {});
    void drop();
    // Once cut: what its pace was when it gave way, for the log.
    const std::string& gave_way() const { return gave_way_; }
    // Whether it was cut for a place, not as too slow.
    bool for_place() const { return for_place_; }

   private:
    receiver_share& share_;
    const std::string peer_, client_;
    const unsigned long long id_;
    bool held_ = false;
    // When its connection came, and when it first took a receiver: since
    // then it holds its place.
    const std::chrono::steady_clock::time_point arrived_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point started_{};
    // Its pace when it last gave its receiver up, carried to its next turn.
    std::optional<receipt_pace> pace_;
    long long bytes_ = 0;
    receipt_pace::duration waited_{};
    std::string gave_way_;
    bool for_place_ = false;
  };

 private:
  struct waiter {
    std::string client;
    unsigned long long id;   // the connection's
    unsigned long long seq;  // in the order they began to wait
  };
  struct holder {
    std::string client;
    std::chrono::steady_clock::time_point since, taken, arrived;
    receipt_pace pace;
  };
  // Who gets the next free receiver, and which held ones give way now (by
  // id).
  struct decision {
    const waiter* next = nullptr;
    std::vector<way_given> cut;
  };
  // `taken` and `pace`: the receipt's first turn and its pace so far, set
  // at its first.
  bool acquire(const std::string& client, unsigned long long id, std::chrono::milliseconds wait, long long bytes,
               receipt_pace::duration waited, std::chrono::steady_clock::time_point arrived,
               std::chrono::steady_clock::time_point& taken, std::optional<receipt_pace>& pace);
  // Gives the receiver up; its pace, kept in `pace`.
  void release(unsigned long long id, std::optional<receipt_pace>& pace);
  verdict verdict_for(unsigned long long id, long long bytes, receipt_pace::duration waited, long long& recent);
  bool stopped();
  int held_by_locked(const std::string& client) const;
  std::map<std::string, standing> standings_locked() const;
  // The one place the receivers are given out (lock held): recomputed
  // when the holders or the waiting changed, and, as paces move on, after
  // a moment.
  const decision& decide_locked();

  std::mutex lock_;
  std::condition_variable changed_;
  int free_;
  bool stopped_ = false;
  unsigned long long ids_ = 0, waits_ = 0;
  unsigned long long version_ = 0, decided_version_ = ~0ULL;
  std::chrono::steady_clock::time_point decided_at_;
  decision decided_;
  std::map<std::string, int> held_;  // receivers held, by client
  std::map<unsigned long long, holder> holders_;  // by connection
  std::vector<waiter> waiting_;
  std::map<std::string, int> place_waiting_;  // connections waiting for a place, by client
  std::size_t place_cuts_ = 0;  // receipts cut since those last changed, each a place come free
};

// The time one receipt may take: each silence at most `silence_ms` (0: no
// limit), and the whole receipt, counting only the time spent waiting for
// the client, may fall behind `min_rate` bytes a second from its start by
// at most that (60 s when 0).  Bytes that come ahead of that pace earn no
// more than the same time in advance, so a burst followed by a byte now and
// then is cut as soon as the byte now and then would be (no bound when
// `min_rate` is 0).
class receipt_bound {
 public:
  receipt_bound(int silence_ms, long long min_rate)
      : silence_ms_(silence_ms), min_rate_(min_rate), allowance_ms_(silence_ms > 0 ? silence_ms : 60000) {}
  enum class wait { ready, silent, too_slow, failed };
  // Waits until the socket has bytes (or its end) to read; with a turn,
  // the receiver is shared while the client is quiet.
  wait wait_for_bytes(int socket, receiver_share::turn* turn = nullptr);
  void received(long long bytes);
  // What the receipt was cut on, for the log: "N bytes in S seconds", or,
  // made to give way, "N bytes in its last second".
  std::string account() const;
  // How it was cut, for the log: "too slow", or, cut for a place,
  // "gave way".
  const char* cut_as() const { return turn_ && turn_->for_place() ? "gave way" : "too slow"; }

 private:
  receiver_share::turn* turn_ = nullptr;
  int silence_ms_;
  long long min_rate_;
  long long bytes_ = 0;
  std::chrono::steady_clock::duration waited_{};
  std::chrono::steady_clock::duration quiet_{};
  double allowance_ms_;
};

// Raises the limit on open descriptors toward `wanted`, as far as the hard
// limit lets it: the limit then in force.
long FitDescriptorLimit(long wanted);

// The listener's connections: those read at once (receivers), those taken
// (each with a thread, its socket and its work file, waiting for a turn
// when no receiver is theirs), and those that wait, untaken, for their
// address's turn (a socket each); the descriptors they take, with some to
// spare for the service's own files and its jobs.
constexpr int kListenReceivers = 256;
constexpr std::size_t kListenMostTaken = 512;
constexpr std::size_t kListenMostParked = 2048;
constexpr long kListenSpareDescriptors = 64;
constexpr long ListenDescriptorsWanted() {
  return kListenSpareDescriptors + 2 * static_cast<long>(kListenMostTaken) + static_cast<long>(kListenMostParked);
}

// Answers a job's status inquiries while the job is still arriving: made
// for a connection (its socket) at the job's first inquiry, then given the
// job's bytes in order from its start.  Installed by the engine; without
// one, a job that asks keeps its connection for the answers of its run.
using status_answerer = std::function<void(std::string_view bytes)>;
void SetStatusAnswerer(std::function<status_answerer(int socket)> maker);

// Receives the whole connection into a new work file below the folder and
// closes the socket; the file's name, empty (logged) when it failed, went
// past the limits or the client stayed silent for `idle_timeout_s` seconds
// (0: no limit) or sent too slowly (see receipt_bound).  The file has its name only once it is complete: until
// then it is a hidden file that a later start of the service removes.
// A job that asks the printer for its status (ESC * s ...) is answered as
// its inquiries arrive when an answerer is installed; otherwise, with
// `answers` given, it keeps its connection open for the answers: it is set
// in `*answers` (else -1) for the caller to close.
// With a turn, the receipt shares its receiver (see receiver_share).
// A connection that ends without a byte is no job: nothing is kept, and
// `*no_data` (when given) is set.
std::string ReceiveListenJob(int socket, const std::string& folder, int idle_timeout_s = 0,
                             const receive_limits& limits = {}, int* answers = nullptr,
                             receiver_share::turn* turn = nullptr, bool* no_data = nullptr);
// Receives the connection into the service's capture file (DataToFile):
// the first print-to name, else "ztlistenfile", in the work folder unless
// the name has one; never over an existing file.  False (logged) on failure.
bool CaptureListenConnection(int socket, const receive_limits& limits = {}, int idle_timeout_s = 0,
                             receiver_share::turn* turn = nullptr);

// The engine's arguments for one connection handed on by a feeder, the
// program first: the work file to print and delete, or, when `work` is
// empty, the connection itself ("/socket=").  The service's and the
// settings' switches follow.
std::vector<std::string> ListenEngineCommand(const std::string& engine, const std::string& work, int socket);
// How a feeder hands one accepted connection on (the engine prints its own
// connections in-process): into the service's capture file (DataToFile),
// to the service's own program (Spawn, "%1" the work file) or to a started
// engine (`engine`, or the settings' engine program beside this one).
// Every name is an argument of its own, never part of a command text.  True
// when the job was handed on and a started program ended with exit code 0
// within 15 seconds.
bool ListenSpawnJob(int socket, const std::string& engine = {});

}  // namespace tessara::shell
