// Fuzzes the listener's receipt of a raw job with what a client on the
// network sends, delivered in pieces (their size from the first byte):
// whatever arrives, the work file holds exactly those bytes under a spool
// name, nothing else is left in the spool, and the connection is kept for
// answers exactly when the bytes ask for the printer's status (ESC * s),
// wherever the pieces split that inquiry.  With an answerer installed (the
// first byte's top bit), one is made exactly then, is given every byte of
// the job from its start, and the connection is not kept.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shell/listen_rtns.h"
#include "engine/shell/received_jobs.h"
#include "tests/fuzz/folder_entries.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara;

namespace {

std::string g_spool;  // private spool folder, with its trailing "/"

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  char shm[] = "/dev/shm/listen-fuzz-XXXXXX", tmp[] = "/tmp/listen-fuzz-XXXXXX";
  const char* base = ::mkdtemp(shm);
  if (!base) base = ::mkdtemp(tmp);
  if (!base) std::abort();
  g_spool = std::string(base) + "/";
  std::atexit([] {
    for (const std::string& name : entries_of(g_spool)) ::unlink((g_spool + name).c_str());
    ::rmdir(g_spool.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const bool answer_now = data[0] & 0x80;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The whole connection, queued before the receipt reads, over a socket
  // pair that keeps the pieces apart (at most 128 of them, to fit its buffer).
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  const std::size_t step = std::max(piece, (input.size() + 127) / 128);
  for (std::size_t i = 0; i < input.size(); i += step) {
    const std::size_t n = std::min(step, input.size() - i);
    if (::send(ends[1], input.data() + i, n, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(n)) fail("queue full");
  }
  ::shutdown(ends[1], SHUT_WR);

  int answers = -1;
  int made = 0;
  std::string fed;
  if (answer_now)
    shell::SetStatusAnswerer([&](int) {
      ++made;
      return [&](std::string_view bytes) { fed.append(bytes); };
    });
  const std::string work = shell::ReceiveListenJob(ends[0], g_spool, 0, {}, &answers);
  shell::SetStatusAnswerer(nullptr);
  if (work.empty()) fail("a whole receipt was refused");
  std::ifstream in(work, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (got != input) fail("the work file differs from what was sent");
  const bool asks = input.find("\x1b*s") != std::string_view::npos;
  if (answer_now) {
    if (made != (asks ? 1 : 0)) fail("an answerer was made against what the job asks");
    if (asks && fed != input) fail("the answerer was not given the job's bytes from its start");
    if (answers >= 0) fail("the connection was kept although its job was answered");
  } else if (asks != (answers >= 0)) {
    fail("the connection was kept or closed against what the job asks");
  }
  if (answers >= 0) ::close(answers);
  ::close(ends[1]);
  // The work file and at most the emptied files kept for the next receipts.
  for (const std::string& name : entries_of(g_spool))
    if (g_spool + name != work && name.rfind(".zthusk", 0) != 0) fail("a stray file was left in the spool");
  ::unlink(work.c_str());
  return 0;
}
