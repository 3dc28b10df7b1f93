// Writes a text document in a standard font, one line at a time with an
// advance per character as the text job draws fixed-pitch lines, and reports:
//  - pages per second with compression (the normal case) and without;
//  - the share of the compressed run spent in deflate, and the writer's
//    time against deflating the same page contents alone (the ceiling);
//  - peak resident memory of a child writing 1,000 and 10,000 pages (this
//    program again, under /usr/bin/time: see bench/child_peak.h).
//
// Usage: pdf_bench [pages (1000)] [rss pages... (1000 10000)]
//        pdf_bench --write <pages> <file>   (one document, for a profiler)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/child_peak.h"
#include "engine/output/pdf_out.h"

using tessara::output::pdf_out;
namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

// 66 lines of 80 characters a page, in 10-point Courier, like a listing.
std::vector<std::u16string> page_lines(int page) {
  std::vector<std::u16string> lines;
  for (int i = 0; i < 66; ++i) {
    std::string s = "Page " + std::to_string(page + 1) + ", line " + std::to_string(i + 1) +
                    ": The quick brown fox jumps over the lazy dog (0123456789).";
    s.resize(80, '.');
    lines.emplace_back(s.begin(), s.end());
  }
  return lines;
}

struct run_result {
  double seconds = 0;
  std::uintmax_t bytes = 0;
  std::vector<std::string> contents;  // page contents, when asked for
  bool ok = false;
};

run_result write_document(const fs::path& file, int pages, bool compress, bool keep_contents) {
  run_result r;
  auto start = clock_type::now();
  pdf_out w;
  w.SetFileName(file.string());
  w.SetPageSize(2159, 2794);  // letter
  w.SetCompression(compress);
  if (!w.BeginDocument()) return r;
  for (int p = 0; p < pages; ++p) {
    w.StartPage();
    w.SelectFont("Courier", 0, false, false, false, -83, 0, 0);  // 10 pt at 600 dpi
    std::int32_t y = 300;
    for (const auto& line : page_lines(p)) {
      std::int32_t x = 300;
      // Twelve characters an inch: the cell grid of the text job.
      const std::vector<std::int32_t> advances(line.size(), 50);
      w.ExtTextOut(line, x, y, 0, 0, advances, 0);
      y += 100;  // six lines an inch
    }
    if (keep_contents) r.contents.push_back(w.GetContent());
    w.EndPage();
  }
  r.ok = w.EndDocument() == 0;
  r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  r.bytes = fs::file_size(file);
  return r;
}

// The page stream text as EndPage builds it.
double deflate_only(const std::vector<std::string>& contents) {
  auto start = clock_type::now();
  std::size_t total = 0;
  for (const auto& c : contents) {
    std::string text = "0.12 0 0 0.12 0 0 cm\r\nBT\r\n" + c + "\r\nET";
    total += tessara::output::FlateEncode(text).size();
  }
  if (total == 0) std::puts("(nothing deflated)");
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

long peak_rss_kib(const fs::path& file, int pages) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto r = tessara::bench::run_child({self, "--write", std::to_string(pages), file.string()});
  return r.status == 0 ? r.peak_kib : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--write") return write_document(argv[3], std::atoi(argv[2]), true, false).ok ? 0 : 1;
  int pages = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::vector<int> rss_pages;
  for (int i = 2; i < argc; ++i) rss_pages.push_back(std::atoi(argv[i]));
  if (rss_pages.empty()) rss_pages = {1000, 10000};
  if (pages <= 0) {
    std::fprintf(stderr, "usage: pdf_bench [pages] [rss pages...]\n");
    return 2;
  }
  fs::path dir = fs::temp_directory_path() / ("tessara-pdf-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "bench.pdf";

  // Warm up page cache and allocator, then measure.
  write_document(file, std::min(pages, 50), true, false);
  // Best of three runs each, alternating, so that neither gets a warmer machine.
  run_result plain, packed;
  for (int round = 0; round < 3; ++round) {
    auto a = write_document(file, pages, false, false);
    auto b = write_document(file, pages, true, round == 0);
    if (round == 0 || a.seconds < plain.seconds) plain = std::move(a);
    if (round == 0) {
      packed = std::move(b);
    } else if (b.seconds < packed.seconds) {
      b.contents = std::move(packed.contents);
      packed = std::move(b);
    }
  }
  if (!plain.ok || !packed.ok) {
    std::fprintf(stderr, "writing the document failed\n");
    return 1;
  }
  double deflate = deflate_only(packed.contents);
  packed.contents.clear();

  std::printf("pages                      %d (66 lines of 80 characters, Courier 10 pt)\n", pages);
  std::printf("compressed                 %.3f s  %8.0f pages/s  %6.1f MB\n", packed.seconds,
              pages / packed.seconds, packed.bytes / 1e6);
  std::printf("uncompressed               %.3f s  %8.0f pages/s  %6.1f MB\n", plain.seconds,
              pages / plain.seconds, plain.bytes / 1e6);
  std::printf("deflate alone (level 6)    %.3f s  %8.0f pages/s\n", deflate, pages / deflate);
  std::printf("share of time in deflate   %.0f %%\n", 100.0 * deflate / packed.seconds);
  std::printf("writer vs deflate alone    %.2fx (1.00x = all time in deflate)\n",
              packed.seconds / deflate);
  for (int n : rss_pages) {
    long kib = peak_rss_kib(file, n);
    std::printf("peak RSS at %6d pages    %ld KiB\n", n, kib);
  }
  fs::remove_all(dir);
  return 0;
}
