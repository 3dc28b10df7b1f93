// Fuzzes the LPD server's reader with what a client on the network sends:
// the command and subcommand lines, control files and data files of a
// connection, delivered in pieces (their size from the first byte), then
// the control file's lines alone and the engine or queue program arguments
// made from them.
//
// The queue keeps its files under the client's source names and starts
// nothing, so every received file lands in one private folder: whatever
// arrives, nothing may appear beside that folder, nothing may appear in a
// folder below it, and every argument a field fills stays one argument.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shell/config.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "services/lpd_server.h"
#include "services/lpd_spawn.h"
#include "tests/fuzz/folder_entries.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara;

namespace {

std::string g_base;   // private folder: the services file and the spool
std::string g_spool;  // where the queue keeps what it receives

// Queues the input on the client end in pieces (at most 128, so that they
// fit the socket's buffer) and ends the client's side, all before the
// server reads: one thread, the same pieces every time.  The server end
// never waits: the input and its end are there, and answers that find the
// buffer full are dropped.
void queue_client(int client, int server, std::string_view input, std::size_t piece) {
  piece = std::max(piece, (input.size() + 127) / 128);
  for (std::size_t i = 0; i < input.size(); i += piece) {
    const std::size_t n = std::min(piece, input.size() - i);
    if (::send(client, input.data() + i, n, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(n)) break;
  }
  ::shutdown(client, SHUT_WR);
  ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
}

void check_spool() {
  // Beside the spool only the services file; in it only plain files.
  for (const std::string& name : entries_of(g_base))
    if (name != "spool" && name != "ztservices.ini") {
      std::fprintf(stderr, "a file appeared beside the spool folder: %s\n", name.c_str());
      std::abort();
    }
  for (const std::string& name : entries_of(g_spool)) {
    const std::string path = g_spool + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "not a plain file in the spool folder: %s\n", name.c_str());
      std::abort();
    }
    ::unlink(path.c_str());
  }
}

// The queue program's arguments: a field's text never becomes two words.
void check_command(const services::jcr& job, const std::vector<services::dcr>& entries) {
  shell::QueueRecord queue;
  queue.name = "lp";
  queue.Spawn = "/bin/true %J %T %U %M %C %H %1";
  services::spawn_request request;
  request.queue = &queue;
  for (const services::dcr& entry : entries) {
    const services::dfr file{entry.file_name, g_spool + "/" + entry.source_name};
    if (services::LpdCommand(request, job, file).size() != 8) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  // The spooler is out of reach: queue state and removal fail at once.
  ::setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
  // In memory where there is room: every received file is synced.
  char shm[] = "/dev/shm/lpd-fuzz-XXXXXX", tmp[] = "/tmp/lpd-fuzz-XXXXXX";
  const char* base = ::mkdtemp(shm);
  if (!base) base = ::mkdtemp(tmp);
  if (!base) std::abort();
  g_base = base;
  g_spool = g_base + "/spool";
  if (::mkdir(g_spool.c_str(), 0700) != 0) std::abort();
  shell::ServicesFile = g_base + "/ztservices.ini";
  std::ofstream(shell::ServicesFile) << "[General]\nLpd1=\n[Lpd1]\nType=2\nDefaultQueue=lp\nQueues=lp\n[_lp]\n"
                                     << "DataToFile=1\nRealName=1\nTempDir=" << g_spool << "\n";
  shell::TempFolder = g_spool;
  shell::CurrentService.Name = "Lpd1";
  shell::CurrentService.Type = shell::service_lpd;
  shell::CurrentService.DefaultQueue = "lp";
  shell::CurrentService.Queues = "lp";
  std::atexit([] {
    check_spool();
    ::unlink(shell::ServicesFile.c_str());
    ::rmdir(g_spool.c_str());
    ::rmdir(g_base.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The whole connection, over a socket pair that keeps the pieces apart.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  services::lpd_limits limits;
  limits.timeout_ms = 2000;
  limits.max_data_bytes = 1 << 20;
  limits.min_free_bytes = 0;
  limits.max_control_bytes = 1 << 16;
  queue_client(ends[1], ends[0], input, 1 + (flags >> 2));
  services::LpdServeConnection(ends[0], flags & 2, flags & 1, limits);
  ::close(ends[1]);
  check_spool();

  // The control file alone, and what it turns into.
  services::jcr job;
  std::vector<services::dcr> entries;
  services::ParseLpdControlFile(input, job, entries);
  check_command(job, entries);
  for (const services::dcr& entry : entries) {
    const std::string safe = services::SanitizeLpdFileName(entry.file_name);
    if (safe.find('/') != std::string::npos) std::abort();
    if (services::LpdFileNameAcceptable(entry.file_name) &&
        (entry.file_name.find('/') != std::string::npos || entry.file_name == ".."))
      std::abort();
  }
  // Access rules from a client's texts: the rule list is the first line.
  const std::size_t eol = input.find('\n');
  const std::string_view rules = input.substr(0, eol);
  services::LpdCheckAccess("h127.0.0.1", rules);
  services::LpdCheckAccess("u" + job.user, rules);
  return 0;
}
