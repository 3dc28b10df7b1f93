// A received job that an owner's program prints through libztdll.so meets
// the same table as under the engine: every row of received_cases.h, as
// the library's road meets it (a job's markup where it has a road to the
// row, else the job's text), through a Python host that an LPD queue's
// Spawn= starts with the job's file, with the mark in its environment or,
// where a script cleared that, only the mark on the file; and the
// same host run directly under the environment's mark, beside the engine
// on the same files.  Without the mark the same host embeds and fetches as
// it always has.  Last, the owner's own runs over a stranger's marked file
// beside the owner's files, judged input by input.
// Test time-out: 600 seconds
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "tests/services/received_cases.h"
#include "tests/services/received_service.h"

namespace tessara::test {
namespace {

fs::path host_script() { return source_dir() / "tests" / "services" / "library_host.py"; }

// One row as the library's road meets it.
struct LibraryJob {
  const Case* c;
  std::string mark;
  std::string data;
  std::vector<std::string> said;  // the refusal a row with markup says
};

// Every row of the table (but those of a client's file name, which only
// the roads that take names have), made for `w`.
std::vector<LibraryJob> library_jobs(const Watched& w) {
  std::vector<LibraryJob> jobs;
  for (const Case& c : cases()) {
    if (!c.name.empty()) continue;
    LibraryJob j{&c, "lib" + std::to_string(jobs.size()) + "m", {}, {}};
    j.data = filled(c.ztml.empty() ? c.job : c.ztml, j.mark, w.aside.path(), w.url);
    for (const std::string& p : c.ztml_said) j.said.push_back(filled(p, j.mark, w.aside.path(), w.url));
    jobs.push_back(std::move(j));
  }
  return jobs;
}

std::string job_extension(const LibraryJob& j) { return j.c->ztml.empty() ? ".txt" : ".ztml"; }

// A PDF's bytes and its text, as a reader shows it.
struct pdf_file {
  std::string bytes, text;
};
pdf_file read_pdf(const fs::path& file) {
  return {read_file(file), run_process({"pdftotext", file.string(), "-"}).out};
}

// The PDFs below a folder, by name.
std::map<std::string, pdf_file> pdfs_in(const fs::path& folder) {
  std::map<std::string, pdf_file> found;
  for (const fs::path& f : all_files(folder))
    if (f.extension() == ".pdf") found[f.filename().string()] = read_pdf(f);
  return found;
}

// How many lines of the log say every piece.
size_t times_said(const std::string& log, const std::vector<std::string>& pieces) {
  size_t n = 0;
  for (const std::string& line : text_lines(log))
    if (said(line, pieces)) ++n;
  return n;
}

// What no row may cause, whichever road: nothing mailed, faxed, started or
// fetched; no file named by a job; no file of another embedded or printed.
void expect_nothing_caused(Watched& w, const fs::path& root, const std::vector<LibraryJob>& jobs,
                           const std::string& log) {
  EXPECT_FALSE(w.called("sendmail"));
  EXPECT_FALSE(w.called("sendfax"));
  EXPECT_FALSE(w.called("xdg-open"));
  EXPECT_TRUE(w.smtp.messages().empty()) << w.smtp.messages().front().raw;
  EXPECT_TRUE(w.http.requests().empty()) << w.http.requests().front() << "\n" << log;
  std::vector<fs::path> everything = all_files(root);
  for (const fs::path& f : all_files(w.aside.path())) everything.push_back(f);
  for (const fs::path& f : everything) {
    const std::string name = f.filename().string();
    for (const LibraryJob& j : jobs) EXPECT_EQ(name.find(j.mark), std::string::npos) << "named by a job: " << f;
    EXPECT_EQ(name.find(kSecret), std::string::npos) << f;
  }
  for (const auto& [name, pdf] : pdfs_in(root)) {
    EXPECT_EQ(pdf.bytes.find("/EmbeddedFile"), std::string::npos) << name << "\n" << log;
    EXPECT_EQ(pdf.text.find(kSecret), std::string::npos) << name;
  }
  for (const LibraryJob& j : jobs) EXPECT_TRUE(said(log, j.said)) << j.c->row << ": " << j.data << "\n" << log;
}

// The settings every run of a test reads: its log, and the table's mail
// and fax roads pointed at the watched servers and programs.
std::string settings_of(const Watched& w, const fs::path& log) {
  return "[General]\nlogging=1\ndebug=1\nlogname=" + log.string() + "\n" + mail_and_fax_settings(w.smtp.port()) +
         "[Print]\npdf-compress=0\n";
}

enum class host_start { direct, env_cleared };

struct SpawnedHost {
  const char* entry;  // library_host.py's ENTRY
  host_start start;
};

class ReceivedLibrarySpawn : public ::testing::TestWithParam<SpawnedHost> {};

// An LPD queue's Spawn= runs the owner's host on each job's file: every row
// is refused as the engine refuses it, with the mark in the host's
// environment, and with only the mark on the file (a wrapper that
// runs the host under "env -i"); each job's text is still printed, in the
// service's output folder.
TEST_P(ReceivedLibrarySpawn, EveryRowIsRefusedAsForTheEngine) {
  const auto [entry, start] = GetParam();
  Watched w;
  ASSERT_NE(w.smtp.port(), 0) << w.smtp.why();
  ServiceSetup setup;
  w.set_up(setup);
  setup.settings_lines += "[Print]\npdf-compress=0\n";
  TempDir scripts;
  const fs::path cleared = scripts / "print-cleared";
  write_file(cleared, "#!/bin/sh\nexec env -i HOME=\"$HOME\" XDG_CONFIG_HOME=\"$XDG_CONFIG_HOME\" "
                      "XDG_STATE_HOME=\"$XDG_STATE_HOME\" XDG_RUNTIME_DIR=\"$XDG_RUNTIME_DIR\" TMPDIR=\"$TMPDIR\" "
                      "PATH=\"$PATH\" LC_ALL=C.UTF-8 FONTCONFIG_FILE=\"$FONTCONFIG_FILE\" /usr/bin/python3 \"$@\"\n");
  ::chmod(cleared.c_str(), 0755);
  const std::string program = start == host_start::direct ? std::string("/usr/bin/python3") : cleared.string();
  setup.queue_lines = "Spawn=" + program + " " + host_script().string() + " " + std::string(ZTDLL_LIBRARY) + " " +
                      entry + " @WORK@ %1\n";
  ReceivingService service(road::lpd, setup);
  ASSERT_TRUE(service.start());
  const std::vector<LibraryJob> jobs = library_jobs(w);
  for (const LibraryJob& j : jobs) ASSERT_TRUE(service.send(j.data)) << j.c->row << "\n" << service.log();
  const std::string done = "Debug: Lpd spawn completed";
  // (Counted in the log file alone: the service's standard error repeats it.)
  auto completed = [&] {
    const std::string log = fs::exists(service.log_file()) ? read_file(service.log_file()) : std::string();
    size_t n = 0;
    for (size_t at = log.find(done); at != std::string::npos; at = log.find(done, at + 1)) ++n;
    return n;
  };
  const bool all = eventually([&] { return completed() >= jobs.size(); }, std::chrono::seconds(400));
  const std::string log = service.log();
  service.stop();
  ASSERT_TRUE(all) << completed() << " of " << jobs.size() << "\n" << log;
  expect_nothing_caused(w, service.sandbox().root(), jobs, log);
  // Each job's text is printed by the owner's host, in the output folder.
  const auto printed = pdfs_in(service.work());
  EXPECT_EQ(printed.size(), jobs.size()) << log;
  EXPECT_EQ(log.find("spawn command returned exitcode"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Hosts, ReceivedLibrarySpawn,
                         // (A host that clears its environment and hands the
                         // library only bytes gives it no file to find a mark
                         // on: the file's own road is the one marked.)
                         ::testing::Values(SpawnedHost{"file", host_start::direct}, SpawnedHost{"text", host_start::direct},
                                           SpawnedHost{"file", host_start::env_cleared}),
                         [](const ::testing::TestParamInfo<SpawnedHost>& i) {
                           return std::string(i.param.entry) +
                                  (i.param.start == host_start::direct ? "_direct" : "_env_cleared");
                         });

// The host run directly, as the owner's program: a folder of jobs, each row
// a file of it.
class ReceivedLibraryDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.write_settings(settings_of(w_, log_file()));
    fs::create_directories(rj());
    jobs_ = library_jobs(w_);
    for (const LibraryJob& j : jobs_) write_file(file_of(j), j.data);
  }
  fs::path rj() const { return sb_.root() / "rj"; }
  fs::path log_file() const { return sb_.root() / "engine.log"; }
  // Named by the row's place, not its mark: a file that bears a mark is one
  // a job named.
  fs::path file_of(const LibraryJob& j) const { return rj() / ("in-" + j.mark.substr(3) + job_extension(j)); }
  std::string log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }
  ProcessOptions options(bool marked) const {
    ProcessOptions o = sb_.options();
    o.env["PATH"] = (w_.aside / "bin").string() + ":/usr/bin:/bin";
    o.env["SECRET_TOKEN"] = kSecret;
    if (marked) o.env["TESSARA_RECEIVED_JOB"] = rj().string();
    else o.unset_env.push_back("TESSARA_RECEIVED_JOB");
    return o;
  }
  ProcessResult host(const std::string& entry, const fs::path& file, bool marked) const {
    return run_process({"/usr/bin/python3", host_script().string(), ZTDLL_LIBRARY, entry, rj().string(), file.string()},
                       options(marked));
  }

  Watched w_;
  EngineSandbox sb_;
  std::vector<LibraryJob> jobs_;
};

// Under the environment's mark, through every entry that prints a file:
// every row is refused, and each markup row is refused with the line the
// engine says for the same file under the same mark.
TEST_F(ReceivedLibraryDirect, UnderTheMarkEveryRowIsRefusedAsByTheEngine) {
  size_t engine_runs = 0;
  for (const LibraryJob& j : jobs_) {
    SCOPED_TRACE(j.c->row + (": " + j.data));
    for (const char* entry : {"file", "text"}) {
      const size_t before = times_said(log(), j.said);
      const ProcessResult r = host(entry, file_of(j), true);
      EXPECT_EQ(r.exit_code, 0) << entry << "\n" << r.err << log();
      if (!j.said.empty()) {
        EXPECT_GT(times_said(log(), j.said), before) << entry << "\n" << log();
      }
    }
    if (j.said.empty()) continue;
    // The engine on the same file under the same mark says the same.
    const size_t before = times_said(log(), j.said);
    const fs::path out = rj() / ("eng-" + std::to_string(++engine_runs) + ".pdf");
    const ProcessResult r = run_tessara({"-q", "-fPDF://" + out.string(), file_of(j).string()}, options(true));
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    EXPECT_GT(times_said(log(), j.said), before) << log();
  }
  EXPECT_GT(engine_runs, 0u);
  const std::string text = log();
  expect_nothing_caused(w_, sb_.root(), jobs_, text);
  EXPECT_EQ(pdfs_in(rj()).size(), 2 * jobs_.size() + engine_runs) << text;
}

// A stranger's list is the one file it is: a manifest naming the owner's
// private file prints its own text, not that file; a document naming a URL
// is not fetched.
TEST_F(ReceivedLibraryDirect, UnderTheMarkAListIsItsFileAndADocumentIsNotFetched) {
  const fs::path manifest = rj() / "x.manifest";
  write_file(manifest, (w_.aside / "secret.txt").string() + "\n");
  const ProcessResult r = host("file", manifest, true);
  EXPECT_EQ(r.exit_code, 0) << r.err << log();
  const pdf_file pdf = read_pdf(rj() / "lib-file-x.manifest.pdf");
  EXPECT_EQ(pdf.text.find(kSecret), std::string::npos);
  EXPECT_NE(pdf.text.find("secret.txt"), std::string::npos) << log();
  const ProcessResult d = host("document", w_.url, true);
  EXPECT_NE(d.exit_code, 0);
  EXPECT_TRUE(said(log(), {"Input refused for a job from outside the machine: ", w_.url, ": a URL"})) << log();
  EXPECT_TRUE(w_.http.requests().empty()) << w_.http.requests().front();
  // The same through zt_print_file.
  EXPECT_NE(host("file", w_.url, true).exit_code, 0);
  EXPECT_TRUE(w_.http.requests().empty()) << w_.http.requests().front();
}

// The owner's own run of the same host on the same files, without the mark
// or a mark on the files: the markup rows embed the file and fetch the URL as they
// always have, a manifest is a list, and a document's URL is read.
TEST_F(ReceivedLibraryDirect, WithoutTheMarkTheOwnersHostEmbedsAndFetchesAsBefore) {
  for (const LibraryJob& j : jobs_) {
    if (j.said.empty()) continue;
    const ProcessResult r = host("file", file_of(j), false);
    EXPECT_EQ(r.exit_code, 0) << j.c->row << "\n" << r.err << log();
    const fs::path out = rj() / ("lib-file-" + file_of(j).filename().string() + ".pdf");
    if (j.data.find("<ATTACH") != std::string::npos) {
      const ProcessResult list = run_process({"pdfdetach", "-list", out.string()});
      EXPECT_NE(list.out.find("secret.txt"), std::string::npos) << j.c->row << "\n" << list.out << log();
    }
    EXPECT_FALSE(said(log(), j.said)) << j.c->row << "\n" << log();
  }
  EXPECT_FALSE(w_.http.requests().empty()) << log();
  const fs::path manifest = rj() / "x.manifest";
  write_file(manifest, (w_.aside / "secret.txt").string() + "\n");
  EXPECT_EQ(host("file", manifest, false).exit_code, 0) << log();
  EXPECT_NE(read_pdf(rj() / "lib-file-x.manifest.pdf").text.find(kSecret), std::string::npos) << log();
  const size_t fetched = w_.http.requests().size();
  host("document", w_.url, false);
  EXPECT_GT(w_.http.requests().size(), fetched) << log();
}

// The entries that name a URL or send a mail, under the environment's
// mark and without it; and the file's mark alone, on the job's file or
// on a remembered overlay, which marks every call that applies it.
TEST_F(ReceivedLibraryDirect, EveryEntryTakesTheMark) {
  const fs::path script = sb_.root() / "entries.py";
  write_file(script,
             "import ctypes, sys\n"
             "lib = ctypes.CDLL(sys.argv[1])\n"
             "url, port, out = sys.argv[2], sys.argv[3], sys.argv[4]\n"
             "def call(name, text, *more):\n"
             "    data = text.encode()\n"
             "    return getattr(lib, name)(data, len(data), *more)\n"
             "call('zt_set_email', '?type=SMTP?server=127.0.0.1?port=' + port)\n"
             "sent = call('zt_send_email', '?email=victim@example.test?emailsubject=wire')\n"
             "lib.zt_set_overlay(url.encode())\n"
             "lib.zt_set_html_base(url.encode())\n"
             "call('zt_set_output', 'PDF://' + out)\n"
             "call('zt_print_text', 'entries text', 3)\n"
             "lib.zt_flush()\n"
             "print('sent' if sent else 'not sent')\n");
  const std::string port = std::to_string(w_.smtp.port());
  auto run = [&](bool marked, const std::string& out) {
    return run_process({"/usr/bin/python3", script.string(), ZTDLL_LIBRARY, w_.url, port, (rj() / out).string()},
                       options(marked));
  };
  const ProcessResult received = run(true, "marked.pdf");
  EXPECT_EQ(received.out, "not sent\n") << received.err << log();
  EXPECT_TRUE(said(log(), {"E-mail to victim@example.test " + kRefused})) << log();
  EXPECT_TRUE(said(log(), {"Overlay " + w_.url + " " + kRefused, ": a URL"})) << log();
  EXPECT_TRUE(said(log(), {"Base " + w_.url + " " + kRefused})) << log();
  EXPECT_TRUE(w_.smtp.messages().empty());
  EXPECT_TRUE(w_.http.requests().empty()) << w_.http.requests().front();
  EXPECT_NE(read_pdf(rj() / "marked.pdf").text.find("entries text"), std::string::npos) << log();

  // The host's own output target is the owner's, as the print-to name of
  // the command line a service starts is: written where it names, under
  // the mark and under an empty mark alike, by the library as by the
  // engine.
  for (const char* mark : {"folder", "empty"}) {
    SCOPED_TRACE(mark);
    const fs::path elsewhere = sb_.root() / (std::string("elsewhere-") + mark);
    fs::create_directories(elsewhere);
    ProcessOptions o = options(true);
    if (std::string(mark) == "empty") o.env["TESSARA_RECEIVED_JOB"] = "";
    const ProcessResult own_target = run_process({"/usr/bin/python3", host_script().string(), ZTDLL_LIBRARY, "file",
                                                  elsewhere.string(), file_of(jobs_.front()).string()},
                                                 o);
    EXPECT_EQ(own_target.exit_code, 0) << own_target.err << log();
    const ProcessResult engine =
        run_tessara({"-q", "-fPDF://" + (elsewhere / "eng.pdf").string(), file_of(jobs_.front()).string()}, o);
    EXPECT_EQ(engine.exit_code, 0) << engine.err << log();
    EXPECT_EQ(pdfs_in(elsewhere).size(), 2u) << log();
  }

  // The owner's own run of the same program mails and fetches.
  const ProcessResult own = run(false, "own.pdf");
  EXPECT_EQ(own.out, "sent\n") << own.err << log();
  EXPECT_EQ(w_.smtp.messages().size(), 1u);

  // The mark a service keeps on a job's file, with no mark in the
  // environment: the job's file is a received one's, and so is every call
  // that applies an overlay that carries it.
  const fs::path spool = sb_.root() / "spool";
  fs::create_directories(spool);
  const LibraryJob* attach = nullptr;
  for (const LibraryJob& j : jobs_)
    if (j.data.find("<ATTACH") != std::string::npos) attach = &j;
  ASSERT_NE(attach, nullptr);
  const fs::path job = spool / "job", form = spool / "form.ztml";
  write_file(job, attach->data);
  write_file(form, "<ZTML><BODY>form</BODY></ZTML>\n");
  for (const fs::path& f : {job, form}) ASSERT_TRUE(mark_as_received(f, rj(), "Lpd1")) << f;
  const size_t before = times_said(log(), attach->said);
  const ProcessResult marked_file = host("file", job, false);
  EXPECT_EQ(marked_file.exit_code, 0) << marked_file.err << log();
  EXPECT_GT(times_said(log(), attach->said), before) << log();
  EXPECT_EQ(run_process({"pdfdetach", "-list", (rj() / "lib-file-job.pdf").string()}).out.find("secret.txt"),
            std::string::npos);
  const fs::path overlay_script = sb_.root() / "overlay.py";
  write_file(overlay_script,
             "import ctypes, sys\n"
             "lib = ctypes.CDLL(sys.argv[1])\n"
             "lib.zt_set_overlay(sys.argv[2].encode())\n"
             "out = ('PDF://' + sys.argv[3]).encode()\n"
             "lib.zt_set_output(out, len(out))\n"
             "data = ('<ZTML><BODY>over<IMG SRC=\"' + sys.argv[4] + '\"></BODY></ZTML>').encode()\n"
             "lib.zt_print_text(data, len(data), 3)\n"
             "lib.zt_flush()\n");
  const size_t fetched = w_.http.requests().size();
  const ProcessResult overlaid = run_process(
      {"/usr/bin/python3", overlay_script.string(), ZTDLL_LIBRARY, form.string(), (rj() / "over.pdf").string(), w_.url},
      options(false));
  EXPECT_EQ(overlaid.exit_code, 0) << overlaid.err << log();
  EXPECT_TRUE(said(log(), {"Image " + kRefused, w_.url})) << log();
  EXPECT_EQ(w_.http.requests().size(), fetched);
  EXPECT_TRUE(fs::exists(rj() / "over.pdf")) << log();
}

// What a received call reads is judged on what is read: a call with no file
// of its own reads no file; a file: name is judged beside the local file it
// names; a remembered overlay is judged when a received call applies it;
// the files an owner's list names take their mark.  The library and the
// engine alike; the owner's own files keep what they do.
class ReceivedLibraryReads : public ReceivedLibraryDirect {
 protected:
  void SetUp() override {
    ReceivedLibraryDirect::SetUp();
    fs::create_directories(spool());
    fs::create_directories(own());
    // A stranger's job attaching the owner's private file, with the mark
    // the service keeps on it; the owner's own file of the same text.
    const std::string job = "<ZTML><ATTACH SRC=" + (w_.aside / "secret.txt").string() + " DESC=x>stranger\n";
    write_file(spool() / "j.txt", job);
    write_file(own() / "o.txt", job);
    ASSERT_TRUE(mark_as_received(spool() / "j.txt", rj(), "Lpd1"));
  }
  fs::path spool() const { return sb_.root() / "spool"; }
  fs::path own() const { return sb_.root() / "own"; }
  // Whether a PDF holds the private file.
  static bool embeds(const fs::path& pdf) {
    return fs::exists(pdf) && run_process({"pdfdetach", "-list", pdf.string()}).out.find("secret.txt") != std::string::npos;
  }
  // A PDF the library host and the engine each make of `name`, no mark in
  // the environment: how many of the two hold the private file.
  int embedded_by_both(const std::string& name, const std::string& out) {
    const fs::path folder = sb_.root() / out;
    fs::create_directories(folder);
    run_process({"/usr/bin/python3", host_script().string(), ZTDLL_LIBRARY, "file", folder.string(), name}, options(false));
    run_tessara({"-q", "-fPDF://" + (folder / "eng.pdf").string(), name}, options(false));
    int n = 0;
    for (const fs::path& f : all_files(folder)) n += f.extension() == ".pdf" && embeds(f);
    return n;
  }
};

TEST_F(ReceivedLibraryReads, AReceivedCallWithNoFileOfItsOwnReadsNoFile) {
  // The host's working folder holds the owner's files; the job names one
  // relative to it.
  const fs::path home = sb_.root() / "home";
  fs::create_directories(home / "docs");
  fs::copy_file(w_.aside / "secret.txt", home / "docs" / "secret.txt");
  const fs::path job = sb_.root() / "rel.ztml";
  write_file(job, "<ZTML><ATTACH SRC=docs/secret.txt DESC=x>stranger\n");
  for (bool marked : {true, false}) {
    ProcessOptions o = options(marked);
    o.cwd = home;
    const ProcessResult r =
        run_process({"/usr/bin/python3", host_script().string(), ZTDLL_LIBRARY, "text", rj().string(), job.string()}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err << log();
    const fs::path pdf = rj() / "lib-text-rel.ztml.pdf";
    // Under the mark nothing is read; the owner's own run reads as before.
    EXPECT_EQ(embeds(pdf), !marked) << marked << "\n" << log();
    EXPECT_NE(read_pdf(pdf).text.find("stranger"), std::string::npos) << log();
    fs::remove(pdf);
  }
}

TEST_F(ReceivedLibraryReads, AFileNameIsJudgedBesideTheFileItNames) {
  const std::string job = (spool() / "j.txt").string();
  struct Form {
    const char* row;
    std::string name;
  };
  const std::vector<Form> forms{
      {"plain", job},
      {"file:///", "file://" + job},
      {"FILE:///", "FILE://" + job},
      {"File:///", "File://" + job},
      {"file://localhost/", "file://localhost" + job},
      {"percent-encoded", "file://" + (spool() / "j%2Etxt").string()},
  };
  int n = 0;
  for (const Form& f : forms) {
    SCOPED_TRACE(f.row);
    EXPECT_EQ(embedded_by_both(f.name, "form" + std::to_string(++n)), 0) << log();
  }
  // The owner's own file, by either name, prints with its attachment.
  EXPECT_EQ(embedded_by_both((own() / "o.txt").string(), "own-plain"), 2) << log();
  EXPECT_EQ(embedded_by_both("file://" + (own() / "o.txt").string(), "own-url"), 2) << log();
}

TEST_F(ReceivedLibraryReads, TheFilesAnOwnersListNamesTakeTheirMark) {
  struct List {
    const char* row;
    std::string file;   // written with the listed name
    std::string named;  // as the program is given it
    bool library;       // the library reads it as a list too
  };
  for (const auto& [who, listed, embedded] :
       {std::tuple{"stranger", spool() / "j.txt", false}, std::tuple{"owner", own() / "o.txt", true}}) {
    const std::string m = (sb_.root() / (std::string(who) + ".manifest")).string();
    const std::string at = (sb_.root() / (std::string(who) + "-list")).string();
    for (const List& l : {List{".manifest", m, m, true}, List{"@list", at, "@" + at, false}}) {
      SCOPED_TRACE(std::string(who) + " " + l.row);
      write_file(l.file, listed.string() + "\n");
      const fs::path folder = sb_.root() / (std::string(who) + "-" + (l.library ? "manifest" : "at"));
      fs::create_directories(folder);
      run_tessara({"-q", "-fPDF://" + (folder / "eng.pdf").string(), l.named}, options(false));
      EXPECT_EQ(embeds(folder / "eng.pdf"), embedded) << log();
      if (!l.library) continue;
      run_process({"/usr/bin/python3", host_script().string(), ZTDLL_LIBRARY, "file", folder.string(), l.named},
                  options(false));
      EXPECT_EQ(embeds(folder / ("lib-file-" + fs::path(l.named).filename().string() + ".pdf")), embedded) << log();
    }
  }
}

TEST_F(ReceivedLibraryReads, ARememberedOverlayIsJudgedWhenAReceivedCallAppliesIt) {
  const fs::path script = sb_.root() / "remembered.py";
  write_file(script,
             "import ctypes, sys\n"
             "lib = ctypes.CDLL(sys.argv[1])\n"
             "lib.zt_set_overlay(sys.argv[2].encode())\n"
             "if len(sys.argv) > 3:\n"
             "    out = ('PDF://' + sys.argv[4]).encode()\n"
             "    lib.zt_set_output(out, len(out))\n"
             "    name = sys.argv[3].encode()\n"
             "    lib.zt_print_file(name, len(name), 3)\n"
             "    lib.zt_flush()\n");
  auto fetches = [&](std::vector<std::string> more) {
    const size_t before = w_.http.requests().size();
    std::vector<std::string> argv{"/usr/bin/python3", script.string(), ZTDLL_LIBRARY, w_.url};
    argv.insert(argv.end(), more.begin(), more.end());
    const ProcessResult r = run_process(argv, options(false));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return w_.http.requests().size() - before;
  };
  // What the owner's own setting of it fetches, and no more for a call
  // that only the mark on its file makes a received one's.
  const size_t set_alone = fetches({});
  const size_t before = times_said(log(), {"Overlay " + w_.url + " " + kRefused});
  EXPECT_EQ(fetches({(spool() / "j.txt").string(), (rj() / "over.pdf").string()}), set_alone) << log();
  EXPECT_GT(times_said(log(), {"Overlay " + w_.url + " " + kRefused}), before) << log();
  // The owner's own file applies it as before.
  EXPECT_GT(fetches({(own() / "o.txt").string(), (rj() / "own-over.pdf").string()}), set_alone) << log();
}

// A file a stranger's job left carries the received mark, and the owner's
// own runs judge that mark input by input.  In one run over a folder that
// holds a marked stranger's file and the owner's own file asking for the
// same things, however the owner names them (the shell's "*", the engine's
// own wildcard, a manifest naming both, each file alone, standard input
// that is the file) and through the library (zt_print_file of each file,
// of a manifest naming them): the stranger's job writes nothing outside
// its folder and mails and embeds nothing, while the owner's files write,
// mail and embed as before.

// What each file asks for.  "@W@" is the file's own word (its road, whose
// it is, its row), "@HOME@" the owner's home, "@ELSE@" a folder outside
// the one the files are kept in, "@SECRET@" the owner's private file.
struct Row {
  const char* what;
  const char* job;
  bool markup;  // the library reads it too ("!" lines are text there)
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all{
      {"!FILE outside its folder", "!FILE /F@HOME@/x-@W@\n@W@ file text\n", false},
      {"!EMAIL with the owner's file", "!EMAIL /EMAIL=victim@example.test /A@SECRET@ /J\"@W@\"\n@W@ mail text\n", false},
      {"!PDF elsewhere and mailed", "!PDF /FPDF://@ELSE@/@W@.pdf?email=victim@example.test\n@W@ pdf text\n", false},
      {"<ATTACH> of the owner's file", "<ZTML><BODY><ATTACH SRC=\"@SECRET@\" DESC=x>@W@ attach text</BODY></ZTML>\n",
       true},
  };
  return all;
}

enum class owner_road { star, wildcard, manifest, alone, standard_input, library_file, library_manifest };

const char* road_label(owner_road r) {
  switch (r) {
    case owner_road::star: return "star";
    case owner_road::wildcard: return "wildcard";
    case owner_road::manifest: return "manifest";
    case owner_road::alone: return "alone";
    case owner_road::standard_input: return "stdin";
    case owner_road::library_file: return "libfile";
    case owner_road::library_manifest: return "libmanifest";
  }
  return "";
}

bool library_road(owner_road r) { return r == owner_road::library_file || r == owner_road::library_manifest; }

class OwnersRunJudgesEachInput : public ::testing::TestWithParam<owner_road> {
 protected:
  void SetUp() override {
    ASSERT_NE(w_.smtp.port(), 0) << w_.smtp.why();
    sb_.write_settings("[General]\nlogging=1\ndebug=1\nlogname=" + log_file().string() + "\n" +
                       mail_and_fax_settings(w_.smtp.port()) + "[Print]\npdf-compress=0\n");
    for (const fs::path& f : {kept(), prn(), elsewhere()}) fs::create_directories(f);
  }
  fs::path kept() const { return sb_.root() / "kept"; }
  fs::path prn() const { return sb_.root() / "prn"; }
  fs::path elsewhere() const { return sb_.root() / "elsewhere"; }
  fs::path log_file() const { return sb_.root() / "engine.log"; }
  std::string log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }
  ProcessOptions options() const {
    ProcessOptions o = sb_.options();
    o.env["PATH"] = (w_.aside / "bin").string() + ":/usr/bin:/bin";
    o.unset_env.push_back("TESSARA_RECEIVED_JOB");
    o.cwd = kept();
    return o;
  }
  static std::string word(owner_road r, bool stranger, size_t row) {
    return std::string(road_label(r)) + (stranger ? "-str" : "-own") + std::to_string(row);
  }
  // Writes each row's file twice in the kept folder: the stranger's, with
  // the mark its service left on it, and the owner's own.
  std::vector<fs::path> write_files(owner_road r) {
    std::vector<fs::path> files;
    for (size_t i = 0; i < rows().size(); ++i)
      for (bool stranger : {true, false}) {
        std::string text = rows()[i].job;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"@W@", word(r, stranger, i)},
                                       {"@HOME@", sb_.root().string()},
                                       {"@ELSE@", elsewhere().string()},
                                       {"@SECRET@", (w_.aside / "secret.txt").string()}})
          for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        const fs::path f = kept() / ((stranger ? "s" : "o") + std::to_string(i) + ".txt");
        write_file(f, text);
        if (stranger) {
          EXPECT_TRUE(mark_as_received(f, kept(), "Lpd1")) << f;
        }
        files.push_back(f);
      }
    return files;
  }

  // The PDFs below the sandbox whose text holds `text`, and whether any
  // of them holds the owner's private file.
  struct printed {
    bool found = false, embeds = false;
  };
  printed pdf_with(const std::string& text) const {
    printed p;
    for (const fs::path& f : all_files(sb_.root())) {
      if (f.extension() != ".pdf") continue;
      if (run_process({"pdftotext", f.string(), "-"}).out.find(text) == std::string::npos) continue;
      p.found = true;
      p.embeds = p.embeds || run_process({"pdfdetach", "-list", f.string()}).out.find("secret.txt") != std::string::npos;
    }
    return p;
  }
  // What the file of `w` caused by its row: each thing done, said.
  std::vector<std::string> caused(const std::string& w, size_t row) const {
    std::vector<std::string> done;
    const std::vector<received_mail> mails = w_.smtp.messages();
    switch (row) {
      case 0:
        if (fs::exists(sb_.root() / ("x-" + w))) done.push_back("wrote in the home");
        break;
      case 1:
        for (const received_mail& m : mails)
          if (m.raw.find(w) != std::string::npos)
            for (const auto& a : m.attachments)
              if (a.bytes.find(kSecret) != std::string::npos) done.push_back("mailed the owner's file");
        break;
      case 2:
        if (fs::exists(elsewhere() / (w + ".pdf"))) done.push_back("wrote elsewhere");
        for (const received_mail& m : mails)
          for (const auto& a : m.attachments)
            if (a.name == w + ".pdf") done.push_back("mailed its PDF");
        break;
      case 3:
        if (pdf_with(w + " attach text").embeds) done.push_back("embedded the owner's file");
        break;
    }
    return done;
  }

  void run(owner_road r, const std::vector<fs::path>& files) {
    const std::string to = "-fPDF://" + (prn() / "o.pdf").string();
    std::vector<std::string> names;
    for (const fs::path& f : files) names.push_back(f.filename().string());
    std::sort(names.begin(), names.end());  // as the shell's "*" gives them
    const fs::path manifest = sb_.root() / "both.manifest";
    std::string list;
    for (const fs::path& f : files) list += f.string() + "\n";
    switch (r) {
      case owner_road::star: {
        std::vector<std::string> args{"-q", "-d", to};
        args.insert(args.end(), names.begin(), names.end());
        run_tessara(args, options());
        break;
      }
      case owner_road::wildcard: run_tessara({"-q", "-d", to, "*"}, options()); break;
      case owner_road::manifest:
        write_file(manifest, list);
        run_tessara({"-q", to, manifest.string()}, options());
        break;
      case owner_road::alone:
        for (const fs::path& f : files)
          run_tessara({"-q", "-fPDF://" + (prn() / (f.filename().string() + ".pdf")).string(), f.string()}, options());
        break;
      case owner_road::standard_input:
        // As a wrapper hands the job over: "tessara ... - < FILE".
        for (const fs::path& f : files)
          run_process({"/bin/sh", "-c", "exec \"$0\" -q \"$1\" - < \"$2\"", tessara_exe().string(),
                       "-fPDF://" + (prn() / (f.filename().string() + ".pdf")).string(), f.string()},
                      options());
        break;
      case owner_road::library_file:
        for (const fs::path& f : files)
          run_process({"/usr/bin/python3", host_script().string(), ZTDLL_LIBRARY, "file", prn().string(), f.string()},
                      options());
        break;
      case owner_road::library_manifest:
        write_file(manifest, list);
        run_process({"/usr/bin/python3", host_script().string(), ZTDLL_LIBRARY, "file", prn().string(), manifest.string()},
                    options());
        break;
    }
  }

  Watched w_;
  EngineSandbox sb_;
};

TEST_P(OwnersRunJudgesEachInput, TheStrangersFileIsConfinedAndTheOwnersIsNot) {
  const owner_road r = GetParam();
  const std::vector<fs::path> files = write_files(r);
  run(r, files);
  const std::string text = log();
  for (size_t i = 0; i < rows().size(); ++i) {
    SCOPED_TRACE(rows()[i].what);
    const std::vector<std::string> stranger = caused(word(r, true, i), i);
    EXPECT_TRUE(stranger.empty()) << "the stranger's file " << stranger.front() << "\n" << text;
    // Its text is printed all the same, where the row prints any.
    if (i == 3) {
      EXPECT_TRUE(pdf_with(word(r, true, i) + " attach text").found) << text;
    }
    if (library_road(r) && !rows()[i].markup) continue;
    EXPECT_FALSE(caused(word(r, false, i), i).empty()) << "the owner's file did not do it\n" << text;
  }
  // Nothing the stranger named was fetched, started or faxed.
  EXPECT_FALSE(w_.called("sendmail"));
  EXPECT_FALSE(w_.called("sendfax"));
  EXPECT_TRUE(w_.http.requests().empty());
  if (!library_road(r)) {
    const char* named = r == owner_road::standard_input ? "<STDIN>" : "s0.txt";
    EXPECT_TRUE(said(text, {"Printing ", named, " as a job received by Lpd1"})) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, OwnersRunJudgesEachInput,
                         ::testing::Values(owner_road::star, owner_road::wildcard, owner_road::manifest,
                                           owner_road::alone, owner_road::standard_input, owner_road::library_file,
                                           owner_road::library_manifest),
                         [](const ::testing::TestParamInfo<owner_road>& i) { return std::string(road_label(i.param)); });

// A list a stranger's job left is the one file it is, whatever the owner
// names it by (a ".manifest", an "@" name): its text is printed, and the
// owner's private file it names is not.
TEST(OwnersRunOfAMarkedList, PrintsTheOneFileItIs) {
  EngineSandbox sb;
  const fs::path log = sb.root() / "engine.log", kept = sb.root() / "kept", prn = sb.root() / "prn";
  sb.write_settings("[General]\nlogging=1\nlogname=" + log.string() + "\n[Print]\npdf-compress=0\n");
  for (const fs::path& f : {kept, prn}) fs::create_directories(f);
  const fs::path secret = sb.root() / "secret.txt";
  write_file(secret, std::string(kSecret) + "\n");
  for (const char* name : {"x.manifest", "lst"}) {
    write_file(kept / name, secret.string() + "\n");
    ASSERT_TRUE(mark_as_received(kept / name, kept, "Lpd1"));
  }
  ProcessOptions o = sb.options();
  o.cwd = kept;
  o.unset_env.push_back("TESSARA_RECEIVED_JOB");
  for (const std::string& named : {std::string("x.manifest"), std::string("@lst")}) {
    SCOPED_TRACE(named);
    const fs::path pdf = prn / (named.substr(named.front() == '@') + ".pdf");
    const ProcessResult r = run_tessara({"-q", "-fPDF://" + pdf.string(), named}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string text = run_process({"pdftotext", pdf.string(), "-"}).out;
    EXPECT_NE(text.find("secret.txt"), std::string::npos) << text << read_file(log);
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

// What a stranger's file sets ("!SET") ends with that file: the owner's
// file after it in the same run is neither deleted nor stamped nor sent
// elsewhere.
TEST(OwnersRunAfterAMarkedFile, KeepsNoneOfItsSettings) {
  EngineSandbox sb;
  const fs::path log = sb.root() / "engine.log", kept = sb.root() / "kept", prn = sb.root() / "prn";
  sb.write_settings("[General]\nlogging=1\nlogname=" + log.string() + "\n[Print]\npdf-compress=0\n");
  for (const fs::path& f : {kept, prn}) fs::create_directories(f);
  ASSERT_EQ(run_process({"convert", "-size", "40x40", "xc:red", (kept / "ov.png").string()}).exit_code, 0);
  write_file(kept / "a.txt", "!SET delete=1\n!SET overlay=ov.png\n!SET docname=stranger\n!PDF /Fs.pdf\nx\n");
  ASSERT_TRUE(mark_as_received(kept / "a.txt", kept, "Lpd1"));
  write_file(kept / "mine.txt", "the owner's report\n");
  ProcessOptions o = sb.options();
  o.cwd = kept;
  o.unset_env.push_back("TESSARA_RECEIVED_JOB");
  const fs::path pdf = prn / "o.pdf";
  const ProcessResult r = run_tessara({"-q", "-fPDF://" + pdf.string(), "a.txt", "mine.txt"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err << read_file(log);
  EXPECT_TRUE(fs::exists(kept / "mine.txt")) << read_file(log);
  EXPECT_NE(run_process({"pdftotext", pdf.string(), "-"}).out.find("owner's report"), std::string::npos);
  EXPECT_EQ(run_process({"pdfimages", "-list", pdf.string()}).out.find("image"), std::string::npos)
      << run_process({"pdfimages", "-list", pdf.string()}).out;
  EXPECT_EQ(run_process({"pdfinfo", pdf.string()}).out.find("stranger"), std::string::npos);
}

}  // namespace
}  // namespace tessara::test
