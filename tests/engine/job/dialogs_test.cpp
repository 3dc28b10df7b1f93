// The engine's dialogs on a private virtual display, driven through the
// dialogs' own controls by TESSARA_GUI_SCRIPT: the "Scanners" dialog decides
// which scanner a SCAN:// input reads and how many pages, and a server that
// asks for a login gets the one typed into the login dialog, once.  Where no
// dialog may appear (quiet, no usable display, no dialog module) the run
// takes the quiet path and says what it skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/engine/job/file_input_fixture.h"
#include "tests/engine/output/pdf_test_util.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

namespace tessara::job {
namespace {

namespace fs = test::fs;
namespace tp = tessara::test::pdf;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Dialogs : public FileInputRun {
 protected:
  void SetUp() override {
    if (!fs::exists(test::bin_dir() / "libtessara_gui.so")) GTEST_SKIP() << "built without the dialog module (Qt 6)";
    if (display_.name().empty()) GTEST_SKIP() << display_.why();
    fs::create_directories(dir_ / "sane");
    test::write_file(dir_ / "sane" / "dll.conf", "test\n");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    opts_.env["SANE_CONFIG_DIR"] = (dir_ / "sane").string();
    opts_.env["SANE_DEFAULT_DEVICE"] = "test:0";
    opts_.env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
    opts_.env["DISPLAY"] = display_.name();
    opts_.unset_env = {"WAYLAND_DISPLAY", "PRINTER", "LPDEST", "QT_QPA_PLATFORM"};
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) opts_.unset_env.push_back(v);
  }
  test::ProcessResult run_script(const std::string& script, const std::vector<std::string>& args) {
    opts_.env["TESSARA_GUI_SCRIPT"] = script;
    return test::run_tessara(args, opts_);
  }
  test::ProcessResult scan_script(const std::string& script, const std::vector<std::string>& args) {
    opts_.env["TESSARA_GUI_SCRIPT"] = script;
    return test::run_tessara_scan(args, opts_);
  }
  int pages(const std::string& pdf) {
    return std::atoi(tp::info_field(tp::run({"pdfinfo", (dir_ / "cwd" / pdf).string()}).out, "Pages").c_str());
  }
  test::VirtualDisplay display_;
};

TEST_F(Dialogs, TheScannersDialogDecidesScannerAndPages) {
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  struct Case {
    const char* what;
    const char* input;
    const char* script;
    int pages;              // 0: the run fails and leaves no file
    const char* in_log;
    const char* not_in_log;
  } cases[] = {
      // The second scanner chosen over the default; one flatbed page.
      {"chosen scanner", "SCAN://?resolution=30", "?;sources=test:1;scan", 1, "Scanning from test:1",
       "Scanning from test:0"},
      // A feeder of 10 that stops short of 12 waits; the user feeds again.
      {"more pages", "SCAN://?pages=12?feeder=true?resolution=30", "scan;?;scan", 12,
       "count=10; message=; scan=Scan (more); complete=Scanning complete; cancel=Cancel", "complete=Scanning complete (off)"},
      // "Scanning complete" ends the document with the pages read.
      {"complete", "SCAN://?pages=12?feeder=true?resolution=30", "scan;complete", 10, "Scanning from test:0",
       "cancelled"},
      {"cancel after a scan", "SCAN://?pages=12?feeder=true?resolution=30", "scan;cancel", 0,
       "the scan was cancelled", "Job complete"},
      // Without "show" the scan starts at once; short of its count it waits.
      {"hidden scan", "SCAN://?pages=12?feeder=true?resolution=30?show=false", "?;scan", 12,
       "(test:1) (off); count=10; message=; scan=Scan (more); complete=Scanning complete; cancel", "count=0"},
      {"cancel at once", "SCAN://?resolution=30", "cancel", 0, "the scan was cancelled", "Scanning from"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string pdf = "s" + std::to_string(++n) + ".pdf";
    auto r = scan_script(c.script, {"/FPDF://./" + pdf, c.input});
    if (c.pages == 0) {
      EXPECT_EQ(r.exit_code, 4) << c.what << "\n" << r.err;
      EXPECT_FALSE(fs::exists(dir_ / "cwd" / pdf)) << c.what;
    } else {
      ASSERT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
      EXPECT_EQ(pages(pdf), c.pages) << c.what;
    }
    EXPECT_TRUE(has(r.err, c.in_log)) << c.what << "\n" << r.err;
    EXPECT_FALSE(has(r.err, c.not_in_log)) << c.what << "\n" << r.err;
    EXPECT_FALSE(has(r.err, "Scanners dialog skipped")) << c.what;
  }
  // What the dialog shows first: every scanner, the default one chosen,
  // nothing read yet, "Scanning complete" not yet possible.
  auto r = run_script("?;cancel", {"/FPDF://./shown.pdf", "SCAN://test:1"});
  EXPECT_TRUE(has(r.err, "GUI: title=Scanners; sources=Noname frontend-tester (test:0)|[Noname frontend-tester (test:1)]; "
                         "count=0; message=; scan=Scan (more); complete=Scanning complete (off); cancel=Cancel"))
      << r.err;
}

TEST_F(Dialogs, WithoutAUsableDialogTheScanRunsAtOnce) {
  if (!test::have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  // The engine alone in a folder: no dialog module beside it.
  fs::create_directories(dir_ / "bare");
  fs::path bare = dir_ / "bare" / "tessara";
  std::error_code ec;
  fs::create_hard_link(test::tessara_exe(), bare, ec);
  if (ec) fs::copy_file(test::tessara_exe(), bare);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* in_log;  // nullptr: no line about the dialog at all
  } cases[] = {
      {"quiet", {"-q"}, {}, nullptr},
      {"display that cannot be opened", {}, {{"DISPLAY", ":9999"}},
       "Scanners dialog skipped: the display cannot be opened"},
      {"no dialog module", {}, {{"TESSARA_EXE", bare.string()}}, "Scanners dialog skipped: not available in this build"},
      {"show off", {}, {}, nullptr},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string pdf = "q" + std::to_string(++n) + ".pdf";
    auto opts = opts_;
    opts.env["TESSARA_GUI_SCRIPT"] = "?;cancel";
    for (const auto& [k, v] : c.env) opts.env[k] = v;
    std::vector<std::string> argv{opts.env.count("TESSARA_EXE") ? bare.string() : test::tessara_exe().string()};
    opts.env.erase("TESSARA_EXE");
    for (const auto& a : c.args) argv.push_back(a);
    argv.push_back("/FPDF://./" + pdf);
    argv.push_back(std::string("SCAN://?resolution=30") + (std::string(c.what) == "show off" ? "?show=false" : ""));
    auto r = test::run_process(argv, opts);
    ASSERT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(pages(pdf), 1) << c.what;
    EXPECT_FALSE(has(r.err, "GUI:")) << c.what << ": a dialog was shown\n" << r.err;
    if (c.in_log)
      EXPECT_TRUE(has(r.err, c.in_log)) << c.what << "\n" << r.err;
    else
      EXPECT_FALSE(has(r.err, "dialog skipped")) << c.what << "\n" << r.err;
  }
}

// Every file the run left in the private folders, as one text.
std::string everything_under(const fs::path& root) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) all += test::read_file(e.path());
  return all;
}

TEST_F(Dialogs, ALoginIsAskedOnceAndItsPasswordNeverLogged) {
  if (!test::have_program("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  const std::string secret = "s3cr3t-Pw";
  const std::string good = "Basic YWxpY2U6czNjcjN0LVB3";  // alice:s3cr3t-Pw
  test::HttpServer server;
  server.route("/r.txt", {200, {{"Content-Type", "text/plain"}}, "Behind the login\n"});
  server.require_login("/r.txt", good);
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    std::string script;
    std::size_t requests;
    const char* in_log;
  } cases[] = {
      {"right login", {}, "?;user=alice;password=" + secret + ";?;ok", 2, "GUI: title=Login"},
      {"wrong login", {}, "user=alice;password=wrong;ok", 2, "the server did not accept the user name and password"},
      {"cancelled", {}, "user=alice;password=" + secret + ";cancel", 1, "the server asks for a user name and password"},
      {"quiet", {"-q"}, "user=alice;password=" + secret + ";ok", 1, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string pdf = "u" + std::to_string(++n) + ".pdf";
    std::size_t before = server.requests().size();
    std::vector<std::string> args = c.switches;
    args.push_back("/FPDF://./" + pdf);
    args.push_back(server.url("/r.txt"));
    auto r = run_script(c.script, args);
    auto requests = server.requests();
    ASSERT_EQ(requests.size() - before, c.requests) << c.what << "\n" << r.err;
    if (std::string(c.what) == "right login") {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(has(test::run_process({"pdftotext", (dir_ / "cwd" / pdf).string(), "-"}).out, "Behind the login"));
      EXPECT_FALSE(has(requests[before], "Authorization:")) << "sent before it was asked for";
      EXPECT_TRUE(has(requests.back(), "Authorization: " + good)) << requests.back();
      // The dialog names the address and the realm, and masks the password.
      EXPECT_TRUE(has(r.err, "address=The server asks for a user name and password for " + server.url("/r.txt")));
      EXPECT_TRUE(has(r.err, "realm=Tessara test")) << r.err;
      EXPECT_TRUE(has(r.err, "user=alice; password=masked")) << r.err;
    } else {
      EXPECT_NE(r.exit_code, 0) << c.what;
      EXPECT_FALSE(fs::exists(dir_ / "cwd" / pdf)) << c.what;
    }
    if (c.in_log) {
      EXPECT_TRUE(has(r.err, c.in_log)) << c.what << "\n" << r.err;
    } else {
      EXPECT_FALSE(has(r.err, "GUI:")) << c.what << ": a dialog was shown\n" << r.err;
    }
    EXPECT_FALSE(has(r.err, secret)) << c.what;
    EXPECT_FALSE(has(everything_under(dir_.path()), secret)) << c.what << ": the password is in a file";
  }
  // No display: the login is not asked, and the skip is said.
  opts_.unset_env.push_back("DISPLAY");
  opts_.env.erase("DISPLAY");
  auto r = run_script("user=alice;password=" + secret + ";ok", {"/FPDF://./nd.pdf", server.url("/r.txt")});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(has(r.err, "Login dialog skipped: no display")) << r.err;
}

TEST_F(Dialogs, TheEngineLinksNoGuiLibrary) {
  if (!test::have_program("readelf")) GTEST_SKIP() << "readelf is not installed";
  auto r = test::run_process({"readelf", "-d", test::tessara_exe().string()});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has(r.out, "NEEDED")) << r.out;
  for (const char* lib : {"Qt6", "libxcb", "libX11", "tessara_gui"}) EXPECT_FALSE(has(r.out, lib)) << lib;
}

}  // namespace
}  // namespace tessara::job
