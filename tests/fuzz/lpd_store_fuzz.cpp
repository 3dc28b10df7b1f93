// Fuzzes the LPD server's readers of its own stored files: a job folder's
// description (ztlpd.job) as a start judges it, and the record of receipts
// (ztlpd.resumed) with a resend matched against it.  The input is the
// description, a NUL, then the record.
//
// Whatever a description holds, the job read from it is written and read
// back the same: a job the server stored is the job a start finds.
//
// The readers are the server's own, not part of its interface: this file
// is compiled with the server's source, whose object the library then
// leaves out.
#include "services/lpd_server.cpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/fuzz/folder_entries.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara;

namespace {

std::string g_base;  // private folder: the services file, the work folder
std::string g_work;  // the work folder, with "/"
std::string g_dir;   // the job's folder in it, with "/"

void write_whole(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool same_job(const services::stored_job& a, const services::stored_job& b) {
  if (a.queue != b.queue || a.peer != b.peer || a.control_name != b.control_name || a.digest != b.digest ||
      a.control != b.control || a.files.size() != b.files.size())
    return false;
  for (std::size_t i = 0; i < a.files.size(); ++i)
    if (a.files[i].name != b.files[i].name || a.files[i].path != b.files[i].path) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  char shm[] = "/dev/shm/lpd-store-fuzz-XXXXXX", tmp[] = "/tmp/lpd-store-fuzz-XXXXXX";
  const char* base = ::mkdtemp(shm);
  if (!base) base = ::mkdtemp(tmp);
  if (!base) std::abort();
  g_base = base;
  g_work = g_base + "/work/";
  g_dir = g_work + "ztlpd-job.fuzz00/";
  if (::mkdir(g_work.c_str(), 0700) != 0 || ::mkdir(g_dir.c_str(), 0700) != 0) std::abort();
  shell::ServicesFile = g_base + "/ztservices.ini";
  std::ofstream(shell::ServicesFile) << "[General]\nLpd1=\n[Lpd1]\nType=2\nQueues=lp\n[_lp]\nSpawn=/bin/true %1\n";
  shell::CurrentService.Name = "Lpd1";
  shell::CurrentService.Type = shell::service_lpd;
  shell::CurrentService.Queues = "lp";
  // Two data files a description may name.
  write_whole(g_dir + "ztlpdfileAAAAAA", "the report\n");
  write_whole(g_dir + "ztlpdfileBBBBBB", std::string(70000, 'x'));
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_base, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view description = input.substr(0, nul);
  const std::string_view resumed = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  write_whole(g_dir + std::string(services::kJobFile), description);
  const std::string record = g_base + "/ztlpd.resumed";
  write_whole(record, resumed);

  services::stored_job j;
  j.base = g_work;
  const services::job_folder_state state = services::judge_job_folder(g_dir, j);
  services::load_taken(record);
  std::string earlier;
  (void)services::judge_resend(j, earlier);

  if (state != services::job_folder_state::unacknowledged && state != services::job_folder_state::unreadable) {
    // Stored again as the server stores it, and read back.
    if (!services::save_stored_job(j)) std::abort();
    services::stored_job again;
    if (!services::read_job_file(g_dir, again) || !same_job(j, again)) {
      std::fprintf(stderr, "a stored job reads back otherwise\n");
      std::abort();
    }
  }
  // Only what the server keeps there: its description, the data files, a
  // sweep's leftovers never.
  for (const std::string& name : entries_of(g_dir))
    if (name != services::kJobFile && !name.starts_with("ztlpdfile")) {
      std::fprintf(stderr, "left in the job folder: %s\n", name.c_str());
      std::abort();
    }
  return 0;
}
