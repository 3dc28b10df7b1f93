// The one rule of a job's success: a job succeeded when a page of its range
// reached its output.  Every kind of input to every output with every kind
// of range: the exit code, -d, the library's answer and the pages written
// agree, and the pages written are those of the range, in order.
// Test time-out: 900 seconds
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/engine/shell/startup_sandbox.h"
#include "tests/engine/run/made_inputs.h"
#include "tests/support/cups_suite.h"

namespace tessara::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const char* const kWords[] = {"one", "two", "three"};

std::vector<std::string> pdf_pages(const fs::path& pdf) {
  std::vector<std::string> pages;
  const std::string info = run_process({"pdfinfo", pdf.string()}).out;
  const size_t at = info.find("Pages:");
  const int count = at == std::string::npos ? 0 : std::stoi(info.substr(at + 6));
  for (int i = 1; i <= count; ++i)
    pages.push_back(run_process({"pdftotext", "-f", std::to_string(i), "-l", std::to_string(i), pdf.string(), "-"}).out);
  return pages;
}

// A TIFF's pages, each as its size and the bytes of its strips: the same
// page drawn the same way is written the same.
std::vector<std::string> tiff_pages(const fs::path& tif) {
  std::vector<std::string> pages;
  const std::string file = read_file(tif);
  std::string all = run_process({"tiffinfo", "-s", tif.string()}).out;
  size_t from = 0;
  while (from < all.size()) {
    size_t to = all.find('\n', from);
    if (to == std::string::npos) to = all.size();
    const std::string line = all.substr(from, to - from);
    from = to + 1;
    if (has(line, "TIFF Directory at")) {
      pages.emplace_back();
    } else if (!pages.empty() && has(line, "Image Width")) {
      pages.back() += line + "\n";
    } else if (!pages.empty() && line.find(": [") != std::string::npos) {
      // "      0: [  offset,  count]": the strip's bytes.
      const size_t open = line.find('[');
      const size_t comma = line.find(',', open);
      const uint64_t offset = std::stoull(line.substr(open + 1, comma - open - 1));
      const uint64_t count = std::stoull(line.substr(comma + 1));
      if (offset + count <= file.size())
        pages.back() += std::to_string(std::hash<std::string_view>{}(std::string_view(file).substr(offset, count))) + "\n";
    }
  }
  return pages;
}

std::string utf16(const std::string& ascii) {
  std::string out;
  for (char ch : ascii) out += {ch, '\0'};
  return out;
}

class SuccessRule : public EngineOnCupsQueues<> {
 protected:
  static void SetUpTestSuite() { cups_.start({"ztq"}, "ztq"); }
  void SetUp() override {
    EngineOnCupsQueues::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_file(dir_ / "home/.config/tessara/tessara.ini",
               "[General]\nlogging=1\nlogname=" + (dir_ / "engine.log").string() + "\n");
  }
  fs::path cwd() const { return dir_ / "cwd"; }
  std::string log() const { return fs::exists(dir_ / "engine.log") ? read_file(dir_ / "engine.log") : std::string(); }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "-q");
    return run_tessara(args, opts_);
  }
};

TEST_F(SuccessRule, ExitCodeDeleteLibraryAnswerAndPagesAgreeOnEveryRoad) {
  // ---- the inputs ----
  static constexpr int kUncounted = -2;
  struct Input {
    std::string name;   // the file's name
    std::string data;
    int pages;          // drawn: 0 for a file no output can draw
    bool words;         // page k says kWords[k - 1] where a PDF keeps text
    int raw_pages = -1; // at the raw and spooler levels, when not `pages` (kUncounted: not counted there)
    bool printer_data = false;  // goes to a printer as it came
  };
  std::vector<Input> inputs;
  fs::create_directories(cwd() / "make");
  write_file(cwd() / "make/three.txt", "page one\fpage two\fpage three\n");
  ASSERT_EQ(run({"/FTIF://./make/three.tif", "make/three.txt"}).exit_code, 0) << log();
  ASSERT_EQ(run({"/FEMF://./make/p.emf", "make/three.txt"}).exit_code, 0) << log();
  inputs.push_back({"in.txt", "page one\fpage two\fpage three\n", 3, true});
  inputs.push_back({"in.bmp", small_bmp(), 1, false});
  inputs.push_back({"in.tif", read_file(cwd() / "make/three.tif"), 3, false});
  inputs.push_back({"in.emf", read_file(cwd() / "make/p.emf"), 1, true});
  inputs.push_back({"in.spl",
                    spool_of({read_file(cwd() / "make/p.emf"), read_file(cwd() / "make/p002.emf"),
                              read_file(cwd() / "make/p003.emf")}),
                    3, true});
  inputs.push_back({"in.pcl", "\x1b" "Epage one\fpage two\fpage three\f\x1b" "E", 3, true, -1, true});
  // A printer job in PJL: its trailer after the last page is no page.
  inputs.push_back({"pjl.pcl",
                    "\x1b%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=PCL\r\n\x1b" "Epage one\fpage two\f\x1b"
                    "E\x1b%-12345X@PJL EOJ\r\n\x1b%-12345X",
                    2, true, -1, true});
  // Markup at the raw level is its own text: one page.
  inputs.push_back({"in.ztml", "<ZTML><BODY>page one<FORMFEED>page two<FORMFEED>page three</BODY></ZTML>", 3, true, kUncounted});
  // Files of one page whatever 0x0C bytes they hold, a TIFF of three, and
  // pictures no output can draw (their bytes are still one raw page).
  inputs.push_back({"broken.png", std::string("\x89PNG\r\n\x1a\nbroken"), 0, false, 1});
  const std::tuple<const char*, const char*, int> from_corpus[] = {
      {"wmf/text.wmf", "in.wmf", 1},    {"png/bricks-gray.no-ancillary.png", "ff.png", 1},
      {"emf/test-000.emf", "ff.emf", 1}, {"wmf/Eg.wmf", "ff.wmf", 1},
      {"tiff/multipage.tif", "ff.tif", 3}, {"jpeg/monkey12.jpg", "twelve.jpg", 0}};
  for (const auto& [file, name, pages] : from_corpus) {
    if (fs::exists(corpus_dir() / file))
      inputs.push_back({name, read_file(corpus_dir() / file), pages, false, pages == 0 ? 1 : -1});
    else
      std::cout << "corpus missing: " << file << " is left out\n";
  }

  // ---- the outputs ----
  enum Kind { pdf, tiff, emf, file, queue, library, raw, spooler };
  struct Output {
    const char* name;
    Kind kind;
  };
  const Output outputs[] = {{"PDF", pdf}, {"TIFF", tiff}, {"EMF", emf}, {"printer to file", file},
                            {"queue", queue}, {"library", library}, {"raw file", raw},
                            {"spooler queue", spooler}};
  // Where an output's file is: a failed job leaves the one there as it was.
  auto output_file = [&](Kind kind) -> fs::path {
    switch (kind) {
      case pdf:
      case library: return cwd() / "o/x.pdf";
      case tiff: return cwd() / "o/x.tif";
      case emf: return cwd() / "o/x.emf";
      case file:
      case raw: return cwd() / "o/x.prn";
      default: return {};
    }
  };

  // The pages an output holds, each as it is seen (text, or a TIFF page's
  // strips), from the files of one run in cwd()/o.
  auto pages_of = [&](Kind kind, const std::string& data) -> std::vector<std::string> {
    const fs::path o = cwd() / "o";
    switch (kind) {
      case pdf:
      case library: return fs::exists(o / "x.pdf") ? pdf_pages(o / "x.pdf") : std::vector<std::string>{};
      case tiff: return fs::exists(o / "x.tif") ? tiff_pages(o / "x.tif") : std::vector<std::string>{};
      case emf: {
        // One file a page, named for the page's number, with the words
        // its page draws (in UTF-16).
        std::vector<std::string> pages;
        for (int page = 1; page <= 3; ++page) {
          const fs::path f = o / (page == 1 ? std::string("x.emf") : "x00" + std::to_string(page) + ".emf");
          if (!fs::exists(f)) continue;
          const std::string emf = read_file(f);
          pages.push_back("file " + std::to_string(page) + ":");
          for (const char* word : kWords)
            if (has(emf, utf16(word))) pages.back() += std::string(" ") + word;
        }
        return pages;
      }
      case file:
      case queue:
      case raw:
      case spooler: {
        if (data.empty()) return {};
        // Printer-language data goes to a printer as it came: the
        // printer's pages are its own, and it is one output.
        if (data.starts_with("\x1b" "E")) return {"(printer data)"};
        write_file(o / "got.pdf", data);
        return data.starts_with("%PDF") ? pdf_pages(o / "got.pdf") : std::vector<std::string>{"(not a PDF)"};
      }
    }
    return {};
  };

  int checked = 0;
  const size_t kRanges = 7;
  for (const Input& in : inputs) {
    for (const Output& out : outputs) {
      // Raw data goes as it came, whole, when the range holds one of its
      // pages (counted by the input's kind): printer-language data to a
      // printer, and the raw and spooler levels' data.
      const bool raw_road = out.kind == raw || out.kind == spooler;
      const bool as_it_came = (in.printer_data && (out.kind == file || out.kind == queue)) || raw_road;
      const int pages = raw_road && in.raw_pages >= 0 ? in.raw_pages : in.pages;
      // Data whose pages the raw levels cannot count (markup laid out only
      // when drawn) goes whole for any range that can hold a page.
      const bool uncounted = raw_road && in.raw_pages == kUncounted;
      struct Range {
        const char* what;
        std::vector<std::string> args;
        std::vector<int> pages;  // the pages of the input that must be written
        int first = 1, last = -1;  // as the library is given them (-1: not given)
      };
      std::vector<int> all;
      for (int p = 1; p <= pages; ++p) all.push_back(p);
      const std::string n = std::to_string(pages);
      const std::vector<Range> ranges = {
          {"no range", {}, all, 1, -1},
          {"past the end", {"/FIRSTPAGE=" + std::to_string(pages + 2)}, {}, pages + 2, -1},
          {"reversed", {"/FIRSTPAGE=3", "/LASTPAGE=2"}, {}, 3, 2},
          {"the last page only", {"/FIRSTPAGE=" + std::to_string(std::max(1, pages))},
           pages > 0 ? std::vector<int>{pages} : std::vector<int>{}, std::max(1, pages), -1},
          {"a middle page", {"/FIRSTPAGE=2", "/LASTPAGE=2"}, pages >= 2 ? std::vector<int>{2} : std::vector<int>{}, 2, 2},
          // 0 is no bound, on the command line and in the library alike.
          {"range 0", {"/FIRSTPAGE=0", "/LASTPAGE=0"}, all, 0, 0},
          {"last page 0", {"/LASTPAGE=0"}, all, 1, 0},
      };
      ASSERT_EQ(ranges.size(), kRanges);
      std::map<int, std::string> reference;  // page number -> as seen in the full output
      for (const Range& range : ranges) {
        SCOPED_TRACE(in.name + " to " + out.name + ", " + range.what);
        fs::remove_all(cwd() / "o");
        fs::create_directories(cwd() / "o");
        write_file(cwd() / in.name, in.data);
        fs::remove(dir_ / "engine.log");
        const bool want = uncounted ? !(range.last >= 1 && range.first > range.last) : !range.pages.empty();
        // A job that fails finds a file at its output's name, and leaves it.
        const fs::path kept = output_file(out.kind);
        if (!want && !kept.empty()) write_file(kept, "KEEP\n");
        std::string data;
        if (out.kind == library) {
          // A host program prints the file with zt_print_file and closes
          // the document; it prints both answers.
          write_file(cwd() / "host.py",
                     "import ctypes, sys\n"
                     "lib = ctypes.CDLL(sys.argv[1])\n"
                     "out = b'PDF://./o/x.pdf'\n"
                     "lib.zt_set_output(out, len(out))\n"
                     "lib.zt_set_first_page(int(sys.argv[3]))\n"
                     "if int(sys.argv[4]) >= 0: lib.zt_set_last_page(int(sys.argv[4]))\n"
                     "name = sys.argv[2].encode()\n"
                     "printed = lib.zt_print_file(name, len(name), 0)\n"
                     "flushed = lib.zt_flush()\n"
                     "print('answers', printed, flushed, flush=True)\n");
          const auto r = run_process({"/usr/bin/python3", "host.py", ZTDLL_LIBRARY, in.name,
                                      std::to_string(range.first), std::to_string(range.last)},
                                     opts_);
          ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
          // zt_print_file answers 1 for a printed file and 0 for one that
          // is not, zt_flush -1 for a document closed with its pages written.
          EXPECT_EQ(has(r.out, "answers 1 "), want) << r.out << log();
          if (want) { EXPECT_TRUE(has(r.out, " -1\n")) << r.out << log(); }
        } else {
          std::vector<std::string> args{"-d"};
          args.insert(args.end(), range.args.begin(), range.args.end());
          switch (out.kind) {
            case pdf: args.push_back("/FPDF://./o/x.pdf"); break;
            case tiff: args.push_back("/FTIF://./o/x.tif"); break;
            case emf: args.push_back("/FEMF://./o/x.emf"); break;
            case file: args.insert(args.end(), {"-pztq", "-f./o/x.prn"}); break;
            case raw: args.insert(args.end(), {"-vlevel=raw", "-f./o/x.prn"}); break;
            case spooler: args.insert(args.end(), {"-vlevel=spooler", "-pztq"}); break;
            default: args.push_back("-pztq"); break;
          }
          args.push_back(in.name);
          const bool queued = out.kind == queue || out.kind == spooler;
          const size_t before = queued ? listener_->wait_for(0, 0ms).size() : 0;
          const auto r = run(args);
          EXPECT_EQ(r.exit_code, want ? 0 : 4) << r.err << log();
          EXPECT_EQ(fs::exists(cwd() / in.name), !want) << "-d and the exit code disagree";
          // A range past the end says so with the input's own page count.
          if (!want && range.last < 0 && pages > 0) {
            EXPECT_TRUE(has(log(), "Can't start on page " + std::to_string(range.first) + "; job contains " + n + " pages"))
                << log();
          }
          if ((out.kind == file || out.kind == raw) && fs::exists(cwd() / "o/x.prn")) data = read_file(cwd() / "o/x.prn");
          if (queued) {
            const auto jobs = listener_->wait_for(before + (want ? 1 : 0), want ? 20s : 1s);
            EXPECT_EQ(jobs.size(), before + (want ? 1 : 0)) << "jobs queued";
            if (jobs.size() > before) data = jobs.back();
          }
        }
        if (!want && !kept.empty()) {
          EXPECT_EQ(fs::exists(kept) ? read_file(kept) : std::string("(removed)"), "KEEP\n") << "a failed job replaced its output";
          fs::remove(kept);
          if (kept.extension() == ".prn") data.clear();
        }
        const std::vector<std::string> seen = pages_of(out.kind, data);
        if (as_it_came) {
          EXPECT_EQ(data, want ? in.data : std::string());
          ++checked;
          continue;
        }
        ++checked;
        EXPECT_EQ(seen.size(), range.pages.size()) << log();
        if (seen.size() != range.pages.size()) continue;
        for (size_t j = 0; j < seen.size(); ++j) {
          const int page = range.pages[j];
          if (range.args.empty()) {
            reference[page] = seen[j];
            // The full output's pages say their own words.
            if (in.words && (out.kind != tiff) && in.pages > 1) {
              EXPECT_TRUE(has(seen[j], kWords[page - 1])) << "page " << page << ": " << seen[j];
            }
            if (out.kind == emf) { EXPECT_TRUE(seen[j].starts_with("file " + std::to_string(page) + ":")) << seen[j]; }
          } else {
            EXPECT_EQ(seen[j], reference[page]) << "page " << page << " is not the full output's page " << page;
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, int(inputs.size() * std::size(outputs) * kRanges));
}

}  // namespace
}  // namespace tessara::test
