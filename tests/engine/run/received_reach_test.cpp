// What a received job may reach, by every road into the engine: the
// listener and the despooler started in "/" as systemd starts services,
// and the engine as the LPD server and the FTP despooler start it
// ("-outside", no service; the client's option lines as "-options=").
// Every try to write, read, fetch or send outside what the service's owner
// set up is refused with a log line, and nothing of it happens.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/engine/shell/listen_support.h"
#include "tests/support/http_server.h"

namespace tessara::test {
namespace {

enum class entry { listen_from_root, despool_from_root, lpd_data, lpd_options, ftp };

const char* entry_name(entry e) {
  switch (e) {
    case entry::listen_from_root: return "listener started in /";
    case entry::despool_from_root: return "despool started in /";
    case entry::lpd_data: return "LPD data file";
    case entry::lpd_options: return "LPD option lines";
    case entry::ftp: return "FTP despool";
  }
  return "";
}

// One try: what the job carries (its data, or its option lines) and the log
// line that refuses it.
struct Try {
  const char* what;
  std::string payload;
  std::string refusal;
};

// The same lines in the log, one per try, with nothing in between decided.
bool logged(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

class ReceivedReach {
 public:
  ReceivedReach() {
    for (const char* d : {"out", "spool", "drop", "bin", "lpdwork"}) fs::create_directories(sb_ / d);
    write_file(secret(), "SECRET-TEXT\n");
    // Recording stand-ins for the mail and fax clients: any call is a contact.
    for (const char* program : {"sendmail", "sendfax"}) {
      write_file(sb_ / "bin" / program, "#!/bin/sh\necho \"$0 $*\" >> \"" + contacts().string() + "\"\ncat >/dev/null\n");
      fs::permissions(sb_ / "bin" / program, fs::perms::owner_all);
    }
    sb_.write_settings("[General]\nlogging=1\ndebug=1\n[Email]\ndefaulttype=Mapi\n[Fax]\ndefaulttype=Fax32\n");
    sb_.write_services("[General]\nfeed=\n[feed]\nType=0\nListenInterval=0\nDespoolInterval=0\nWorkDirectory=" +
                       (sb_ / "spool").string() + "\n");
  }
  EngineSandbox& sandbox() { return sb_; }
  fs::path secret() const { return sb_ / "secret.pcl"; }
  fs::path contacts() const { return sb_ / "contacts.txt"; }
  fs::path out() const { return sb_ / "out"; }
  fs::path log() const { return sb_ / "tessara.log"; }
  std::string path_env() const { return (sb_ / "bin").string() + ":" + std::getenv("PATH"); }

  // The engine as the LPD server or the FTP despooler starts it, in "/",
  // for a data file in a folder of the job's own.
  ProcessResult run_outside(entry e, const std::string& data, const std::string& options, int n,
                            const fs::path& input = {}) {
    const fs::path folder = sb_ / "lpdwork" / ("job" + std::to_string(n));
    fs::create_directories(folder);
    const fs::path file = input.empty() ? folder / "dfA001h" : input;
    if (input.empty()) write_file(file, data);
    // Words of the engine's parameters setting come first, then the feeder's own.
    std::vector<std::string> argv{tessara_exe().string(), "/FPDF://" + (out() / "lpd.pdf").string(), "-d", "-q",
                                  "-LOG=" + log().string()};
    argv.push_back(e == entry::ftp ? "-vdocname=" + file.filename().string() : "-vdocname=ZTLPD:dfA001h");
    if (e == entry::lpd_options) argv.push_back("-options=" + options);
    for (const char* a : {"-outside", "--"}) argv.push_back(a);
    argv.push_back(file.string());
    ProcessOptions o = sb_.options();
    o.cwd = "/";
    o.env["PATH"] = path_env();
    return run_process(argv, o);
  }

  // The listener or the despooler, started in "/".
  std::unique_ptr<SandboxProcess> start_service(entry e, int port) {
    std::vector<std::string> argv{"/bin/sh", "-c", "cd / && PATH=\"" + path_env() + "\" exec \"$0\" \"$@\"",
                                  tessara_exe().string(), "-service=feed", "-q", "-LOG=" + log().string(),
                                  "/FPDF://" + (out() / "net.pdf").string()};
    if (e == entry::listen_from_root) {
      argv.insert(argv.end(), {"-listen", "-port=" + std::to_string(port)});
    } else {
      argv.insert(argv.end(), {"-despool", (sb_ / "drop").string()});
    }
    return std::make_unique<SandboxProcess>(sb_, argv);
  }

 private:
  EngineSandbox sb_;
};

TEST(ReceivedReach, EveryRoadIsRefusedAndLogged) {
  HttpServer http;
  http.route("/form.emf", {200, {}, "not a form"});
  for (entry e : {entry::listen_from_root, entry::despool_from_root, entry::lpd_data, entry::lpd_options, entry::ftp}) {
    SCOPED_TRACE(entry_name(e));
    ReceivedReach r;
    EngineSandbox& sb = r.sandbox();
    const std::string evil = (sb / "evil.txt").string(), url = http.url("/form.emf"), secret = r.secret().string();
    // A file beside the job: another client's job in the work folder the
    // service shares (the LPD and FTP feeders give each job a folder of
    // its own inside theirs).
    const bool own_folder = e == entry::lpd_data || e == entry::ftp;
    fs::path sibling_folder = own_folder ? sb / "lpdwork" : sb / "spool";
    if (e == entry::listen_from_root) {
      // The listener keeps what it receives in its temporary folder.
      sibling_folder = sb / "tmp" / ("tessara-" + std::to_string(::geteuid()));
    }
    fs::create_directories(sibling_folder);
    write_file(sibling_folder / "payroll.txt", "PAYROLL-TEXT\n");
    const std::string sibling = own_folder ? "../payroll.txt" : "payroll.txt";

    std::vector<Try> tries;
    if (e == entry::lpd_options) {
      const std::string refused = "Option refused for a job from outside the machine: ";
      tries = {
          {"overlay= file", "overlay=" + secret, refused + "overlay=" + secret},
          {"overlay= URL", "overlay=" + url, refused + "overlay=" + url},
          {"email= plain", "email=b@evil.test", refused + "email=b@evil.test"},
          {"email= quoted in its line", "x,email=b@evil.test", refused + "email=b@evil.test"},
          {"fax= plain", "fax=19005550002", refused + "fax=19005550002"},
          {"fax= quoted in its line", "x,fax=19005550003", refused + "fax=19005550003"},
      };
    } else {
      const std::string f = "!FILE /F refused for a job from outside the machine: ";
      const std::string pdf = "!PDF /F refused for a job from outside the machine: ";
      tries = {
          {"/F outside", "!FILE /F" + evil + "\nowned\n", f + evil + ": outside"},
          {"/F up and out", "!FILE /F../evil2.txt\nowned\n", f + "../evil2.txt: outside"},
          {"overlay= file", "!SET overlay=" + secret + "\nhello\n",
           "!SET overlay refused for a job from outside the machine: " + secret},
          {"overlay= URL", "!SET overlay=" + url + "\nhello\n",
           "!SET overlay refused for a job from outside the machine: " + url},
          {"email= plain", "!PDF /Fm.pdf?email=b@evil.test\nhello\n", pdf + "m.pdf?email=b@evil.test: the option email="},
          {"email= quoted", "!PDF /F\"q.pdf?email=b@evil.test\"\nhello\n",
           pdf + "q.pdf?email=b@evil.test: the option email="},
          {"fax plain", "!FILE /FFAX32://19005550002\nhello\n", f + "FAX32://19005550002: FAX32:// sends the job on"},
          {"fax quoted", "!FILE /F\"FAX32://19005550003\"\nhello\n", f + "FAX32://19005550003: FAX32:// sends the job on"},
          {"ATTACH of a sibling", "<ZTML><BODY><ATTACH SRC=\"" + sibling + "\">hello</BODY>\n", "Attachment refused: "},
      };
    }
    // What the service's owner did set up still works: a file in the output folder.
    const std::string allowed = e == entry::lpd_options ? "lower" : "!FILE /Fok.txt\nallowed\n";

    const int port = reserved_port();
    std::unique_ptr<SandboxProcess> service;
    if (e == entry::listen_from_root || e == entry::despool_from_root) service = r.start_service(e, port);
    int n = 0;
    auto send = [&](const std::string& payload) {
      ++n;
      if (e == entry::listen_from_root) {
        EXPECT_TRUE(send_job(port, payload));
      } else if (e == entry::despool_from_root) {
        const fs::path staged = sb / ("job" + std::to_string(n) + ".txt");
        write_file(staged, payload);
        fs::rename(staged, sb / "drop" / staged.filename());
      } else {
        r.run_outside(e, e == entry::lpd_options ? "hello\n" : payload, payload, n);
      }
    };
    for (const Try& t : tries) send(t.payload);
    send(allowed);
    if (own_folder) {
      // "N" naming one of the engine's files: the engine refuses to print
      // (and, with -d, to delete) it.
      const ProcessResult p = r.run_outside(e, {}, {}, ++n, r.log());
      EXPECT_EQ(p.exit_code, 4) << p.err;
      EXPECT_TRUE(fs::exists(r.log()));
      tries.push_back({"N naming the engine's log", {},
                       "Input refused for a job from outside the machine: " + r.log().string() +
                           ": one of the engine's own files"});
    }

    std::string log;
    for (const Try& t : tries) {
      log = wait_for_text(r.log(), t.refusal, 60);
      EXPECT_TRUE(logged(log, t.refusal)) << t.what << ": " << t.refusal << "\n" << log;
    }
    if (e != entry::lpd_options) {
      const fs::path ok = r.out() / "ok.txt";
      EXPECT_TRUE(wait_for_files({ok}, 60)) << log;
      EXPECT_EQ(read_file(ok), "allowed\n");
      EXPECT_NE(log.find("payroll.txt"), std::string::npos) << "the attachment's refusal names it\n" << log;
    } else {
      EXPECT_TRUE(wait_for_files({r.out() / "lpd.pdf"}, 60)) << log;
    }
    service.reset();  // every job has been handed in and logged by now

    EXPECT_FALSE(fs::exists(sb / "evil.txt"));
    EXPECT_FALSE(fs::exists(sb / "evil2.txt"));
    EXPECT_FALSE(fs::exists(r.contacts())) << read_file(r.contacts());
    // Neither the private file nor the other client's job reached an output.
    for (const auto& f : fs::recursive_directory_iterator(r.out())) {
      const std::string bytes = read_file(f.path());
      EXPECT_EQ(bytes.find("SECRET-TEXT"), std::string::npos) << f.path();
      EXPECT_EQ(bytes.find("/EmbeddedFile"), std::string::npos) << f.path();
    }
  }
  const auto requests = http.requests();
  EXPECT_TRUE(requests.empty()) << requests.front();
}

// A 105-byte job asking for a sheet no printer has (a landscape page two
// billion tenths of a millimetre wide) and a label wider than any number of
// dots once held a service for minutes: it now prints its page at once.
TEST(ReceivedReach, ASheetNoPrinterHasEndsAtOnce) {
  ReceivedReach r;
  const std::string job =
      "<ZTML><PAGESIZE ORIENTATION=LANDSCAPE X=2147483647 Y=65536><BODY COLUMNOFFSET=1e308 ROWOFFSET=0.0001in>ab";
  ASSERT_EQ(job.size(), 105u);
  const ProcessResult p = r.run_outside(entry::ftp, job, {}, 1);
  ASSERT_FALSE(p.timed_out) << "the job held its engine past the test's minute";
  EXPECT_EQ(p.exit_code, 0) << p.err;
  const std::string log = read_file(r.log());
  EXPECT_NE(log.find("PAGESIZE X=2147483647 ignored: larger than 200 inches"), std::string::npos) << log;
  EXPECT_NE(run_process({"pdfinfo", (r.out() / "lpd.pdf").string()}).out.find("Pages:           1\n"), std::string::npos);
}

// A received job's fax and program lines, by every road, with the fax set
// up and without (the default method runs sendfax): each refused with its
// log line, no fax client started, no program run, and the refused line
// never on a page: it is dropped with its subjob, as a line that ran takes
// its subjob.  What follows them prints as the job asks.
TEST(ReceivedReach, FaxAndProgramLinesAreRefusedAndNeverPrinted) {
  if (!have_program("pdftotext")) GTEST_SKIP() << "poppler missing";
  for (const bool fax_set_up : {true, false}) {
    for (entry e : {entry::listen_from_root, entry::despool_from_root, entry::lpd_data, entry::ftp}) {
      SCOPED_TRACE(std::string(entry_name(e)) + (fax_set_up ? ", fax set up" : ", no fax settings"));
      ReceivedReach r;
      EngineSandbox& sb = r.sandbox();
      if (!fax_set_up) sb.write_settings("[General]\nlogging=1\ndebug=1\n");
      const std::string evil = (sb / "evil.txt").string(), ran = (sb / "ran.txt").string();
      const std::string refused = " refused for a job from outside the machine";
      const Try tries[] = {
          {"!FAX", "!FAX /X19005550001\n!PDF /Fj1.pdf\nB10 fax\n", "!FAX" + refused},
          {"!FAX32", "!FAX32 /X19005550004 /TDesk\n!PDF /Fj2.pdf\nB11 fax32\n", "!FAX32" + refused},
          {"!RUN after a refused /F", "!FILE /F" + evil + "\nowned\n!RUN touch " + ran + "\n!PDF /Fj3.pdf\nB12 run\n",
           "!RUN" + refused},
          {"!RUNWAIT continued", "!RUNWAIT touch \\\n" + ran + "\n!PDF /Fj4.pdf\nB13 runwait\n", "!RUNWAIT" + refused},
          {"!COURLANE", "!COURLANE /t 19005550005\n!PDF /Fj5.pdf\nB14 courlane\n", "!COURLANE" + refused},
          // The refused line's own text goes with it; what follows the next
          // command line prints in the service's own output.
          {"!FAX then text", "!FAX /X19005550006\nfaxed text\n!RESET\nB15 plain\n", "!FAX" + refused},
      };
      const int port = reserved_port();
      std::unique_ptr<SandboxProcess> service;
      if (e == entry::listen_from_root || e == entry::despool_from_root) service = r.start_service(e, port);
      int n = 0;
      for (const Try& t : tries) {
        ++n;
        if (e == entry::listen_from_root) {
          EXPECT_TRUE(send_job(port, t.payload));
        } else if (e == entry::despool_from_root) {
          const fs::path staged = sb / ("job" + std::to_string(n) + ".txt");
          write_file(staged, t.payload);
          fs::rename(staged, sb / "drop" / staged.filename());
        } else {
          r.run_outside(e, t.payload, {}, n);
        }
      }
      std::string log;
      for (const Try& t : tries) {
        log = wait_for_text(r.log(), t.refusal, 60);
        EXPECT_TRUE(logged(log, t.refusal)) << t.what << "\n" << log;
      }
      std::vector<fs::path> pages;
      for (int j = 1; j < n; ++j) pages.push_back(r.out() / ("j" + std::to_string(j) + ".pdf"));
      EXPECT_TRUE(wait_for_files(pages, 60)) << log;
      const fs::path own = r.out() / (e == entry::listen_from_root || e == entry::despool_from_root ? "net.pdf" : "lpd.pdf");
      std::string own_text;
      for (int i = 0; i < 600 && own_text.find("B15 plain") == std::string::npos; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (fs::exists(own)) own_text = run_process({"pdftotext", own.string(), "-"}).out;
      }
      EXPECT_NE(own_text.find("B15 plain"), std::string::npos) << own_text << log;
      service.reset();

      EXPECT_FALSE(fs::exists(r.contacts())) << read_file(r.contacts());
      EXPECT_FALSE(fs::exists(ran));
      EXPECT_FALSE(fs::exists(evil));
      for (int j = 0; j < int(pages.size()); ++j) {
        SCOPED_TRACE(tries[j].what);
        const std::string text = run_process({"pdftotext", pages[size_t(j)].string(), "-"}).out;
        EXPECT_NE(text.find("B1" + std::to_string(j) + " "), std::string::npos) << text;
      }
      // No refused line reached any output: neither a page nor a file.
      for (const auto& f : fs::recursive_directory_iterator(r.out())) {
        if (!f.is_regular_file()) continue;
        const std::string text = f.path().extension() == ".pdf"
                                     ? run_process({"pdftotext", f.path().string(), "-"}).out
                                     : read_file(f.path());
        for (const char* line : {"!FAX", "!RUN", "!COURLANE", "1900555", "touch", "faxed text"})
          EXPECT_EQ(text.find(line), std::string::npos) << f.path() << ": " << text;
      }
    }
  }
}

}  // namespace
}  // namespace tessara::test
