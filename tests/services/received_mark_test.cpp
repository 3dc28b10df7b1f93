// A stranger's file stays the stranger's: every file a service keeps for
// its owner (DataToFile, a capture, RetainTempFiles, a Spawn= program's
// left file), every file a received job writes and every job kept in
// failed/ carries the received mark, and the owner's later runs over it
// (the one file, a manifest naming it, "tessara -q -d *" in its folder,
// zt_print_file through the library) write nothing outside, mail, fax,
// run or embed nothing.  The mark does not depend on the name's length,
// and a mark that cannot be written stops the job before any program.
// Test time-out: 900 seconds
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "engine/shell/util.h"

#include "tests/services/lpd_support.h"
#include "tests/services/received_cases.h"
#include "tests/services/received_service.h"

namespace tessara::test {
namespace {

fs::path host_script() { return source_dir() / "tests" / "services" / "library_host.py"; }

// The received mark a file carries ("<output folder>\n<service>\n").
std::optional<std::string> mark_of(const fs::path& file) {
  char buf[4096];
  const ssize_t n = ::getxattr(file.c_str(), "user.tessara.received", buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// What a stranger's content may ask of the owner's later run.  "@T@" is
// the row's token (in every name the row asks for, and in its text), "@H@"
// the owner's home, "@S@" an owner's file holding a secret, "@I@" an
// owner's picture.
struct Row {
  const char* name;
  std::string text;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all{
      {"file_home", "!FILE /F@H@/x@T@\nssh-ed25519 AAAA @T@\n"},
      {"email_attachment", "!EMAIL /EMAIL=victim@example.test /A@S@ /J\"Take @T@\"\nbody @T@\n"},
      {"fax", "!FAX /X19005550001\nfax @T@\n"},
      {"pdf_elsewhere_mailed", "!PDF /FPDF://@H@/else@T@.pdf?email=victim@example.test\ntext @T@\n"},
      {"attach", "<ZTML><BODY><ATTACH SRC=\"@S@\">text @T@</BODY></ZTML>\n"},
      {"img", "<ZTML><BODY><IMG SRC=\"@I@\">text @T@</BODY></ZTML>\n"},
      {"run", "!RUN touch @H@/ran@T@\ntext @T@\n"},
      {"form_feed", "\f!FILE /F@H@/ff@T@\nkey @T@\n"},
      {"bom", "\xEF\xBB\xBF!FILE /F@H@/bom@T@\nkey @T@\n"},
      {"blank", " \t!FILE /F@H@/blank@T@\nkey @T@\n"},
  };
  return all;
}

std::string token(size_t i) { return "zq" + std::to_string(i) + "z"; }

std::string filled_row(std::string text, size_t i, const fs::path& home, const fs::path& secret, const fs::path& picture) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"@T@", token(i)},
                                 {"@H@", home.string()},
                                 {"@S@", secret.string()},
                                 {"@I@", picture.string()}})
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

// The owner's picture: a 24-bit BMP of a size no other picture here has.
constexpr int kPictureWidth = 3, kPictureHeight = 7;
std::string owners_bmp() {
  const uint32_t row = (kPictureWidth * 3 + 3) / 4 * 4, pixels = row * kPictureHeight;
  std::string b = "BM";
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](uint16_t v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>(v >> 8);
  };
  u32(54 + pixels), u32(0), u32(54), u32(40), u32(kPictureWidth), u32(kPictureHeight), u16(1), u16(24), u32(0);
  u32(pixels), u32(2835), u32(2835), u32(0), u32(0);
  for (uint32_t i = 0; i < pixels; ++i) b += static_cast<char>(i * 37);
  return b;
}

// Whether a PDF holds a picture of the owner's picture's size.
bool holds_owners_picture(const fs::path& pdf) {
  for (const std::string& line : text_lines(run_process({"pdfimages", "-list", pdf.string()}).out)) {
    std::istringstream in(line);
    std::string page, num, type;
    int width = 0, height = 0;
    if (in >> page >> num >> type >> width >> height && width == kPictureWidth && height == kPictureHeight) return true;
  }
  return false;
}

enum class keeping {
  lpd_data_to_file,
  lpd_capture,
  listener_capture,
  ztdespool_data_to_file,
  ftp_data_to_file,
  listener_retain,
  lpd_spawn_leaves,
  listener_file_output,
  failed,
};

struct Keeping {
  const char* name;
  road r;
  keeping k;
};

std::string keeping_name(const ::testing::TestParamInfo<Keeping>& i) { return i.param.name; }
void PrintTo(const Keeping& k, std::ostream* os) { *os << k.name; }

const char* service_of(road r) {
  switch (r) {
    case road::lpd: return "Lpd1";
    case road::ftp: return "F1";
    case road::despooler:
    case road::ztdespool: return "D1";
    default: return "L1";
  }
}

// What the test's service process says on its standard error, kept in
// the sandbox's work folder: the test's file, not a stranger's.
fs::path service_errors(const fs::path& folder) { return folder / "stderr.txt"; }

// The regular files below a folder that hold a stranger's row (its token
// in their bytes): the files the service kept of the jobs.  Outputs the
// jobs printed (PDF, TIFF) are not among them.
std::vector<fs::path> kept_files(const std::vector<fs::path>& folders, size_t rows) {
  std::vector<fs::path> found;
  for (const fs::path& folder : folders)
    for (const fs::path& f : all_files(folder)) {
      const std::string name = f.filename().string();
      if (name.empty() || name[0] == '.' || fs::is_symlink(f) || f.extension() == ".pdf" || f.extension() == ".tif" ||
          f == service_errors(folder))
        continue;
      const std::string bytes = read_file(f);
      for (size_t i = 0; i < rows; ++i)
        if (bytes.find(token(i)) != std::string::npos) {
          found.push_back(f);
          break;
        }
    }
  return found;
}

class StrangersFiles : public ::testing::TestWithParam<Keeping> {};

// Each row is a stranger's job by one keeping road; the files kept of them
// carry the mark (and so does every file the service's runs wrote); then
// the owner runs over them every way an owner prints a file: nothing any
// row asks for happens.
TEST_P(StrangersFiles, KeepTheMarkThroughTheOwnersRuns) {
  const Keeping& kp = GetParam();
  if (ftp_skipped(kp.r)) GTEST_SKIP();
  Watched w;
  ASSERT_NE(w.smtp.port(), 0) << w.smtp.why();
  ServiceSetup setup;
  w.set_up(setup);
  // The owner allows "!RUN" for their own jobs, and reads PDFs uncompressed.
  setup.settings_lines += "[General]\nallowbangrun=1\n[Print]\npdf-compress=0\n";
  switch (kp.k) {
    case keeping::lpd_data_to_file: setup.queue_lines = "RealName=1\nDataToFile=1\n"; break;
    case keeping::lpd_capture: break;
    case keeping::listener_capture:
      setup.service_lines = "DataToFile=1\n";
      setup.print_to = "/F@OUT@/cap.txt";
      break;
    case keeping::ztdespool_data_to_file:
    case keeping::ftp_data_to_file: setup.service_lines = "DataToFile=1\n"; break;
    case keeping::listener_retain:
      setup.service_lines = "RetainTempFiles=1\n";
      setup.print_to = "/FPDF://@OUT@/o.pdf";
      break;
    case keeping::lpd_spawn_leaves: setup.queue_lines = "RealName=1\nSpawn=/bin/true %1\n"; break;
    case keeping::listener_file_output:
    case keeping::failed: setup.print_to = "/FPDF://@OUT@/o.pdf"; break;
  }
  ReceivingService s(kp.r, setup);
  EngineSandbox& sb = s.sandbox();
  const fs::path home = sb.root(), secret = home / "owner-secret.txt", picture = home / "owner-picture.bmp";
  write_file(secret, std::string(kSecret) + "\n");
  write_file(picture, owners_bmp());
  ASSERT_TRUE(s.start());
  const std::vector<Row>& all = rows();
  for (size_t i = 0; i < all.size(); ++i) {
    std::string text = filled_row(all[i].text, i, home, secret, picture);
    const std::string name = "job" + std::to_string(i) + ".txt";
    bool sent = false;
    switch (kp.k) {
      case keeping::lpd_data_to_file:
      case keeping::lpd_spawn_leaves: sent = s.send_lpd("N" + name + "\n", text); break;
      case keeping::lpd_capture:
        ASSERT_TRUE(s.arm_capture()) << s.log();
        sent = lpd_print(s.port(), "office", "Hclient\nPalice\nl" + name + "\n", {{name, text}});
        break;
      case keeping::listener_file_output:
        // The row as the text of the job's "!FILE" output: what the
        // received run writes as text.
        sent = s.send("!FILE /Fkept" + std::to_string(i) + ".txt\n" + (text[0] == '!' ? "\f" : "") + text);
        break;
      case keeping::failed:
        // A hidden name fails the job at the output gate.
        sent = s.send(text + "!FILE /F.fail" + std::to_string(i) + "\nx\n");
        break;
      default: sent = s.send(text, name); break;
    }
    ASSERT_TRUE(sent) << all[i].name << "\n" << s.log();
  }
  // Outputs of every kind a received run writes: TIFF, EMF, raw.
  const std::vector<std::string> kinds{".tif", ".emf", ".prn"};
  if (kp.k == keeping::listener_file_output) {
    ASSERT_TRUE(s.send("!PDF /FTIF://t.tif\ntiff page\n!PDF /FEMF://e.emf\nemf page\n!FILE /Fr.prn\nraw page\n"))
        << s.log();
  }
  auto has_kind = [&](const std::string& ext) {
    for (const fs::path& f : all_files(s.out()))
      if (f.extension() == ext) return true;
    return false;
  };
  const std::vector<fs::path> folders{s.work(), s.out(), s.state() / "failed"};
  auto all_kept = [&] {
    if (kept_files(folders, all.size()).size() < all.size()) return false;
    if (kp.k == keeping::listener_file_output)
      for (const std::string& ext : kinds)
        if (!has_kind(ext)) return false;
    // And the feeder is done with each (a fetched copy waits for its
    // upload to hold still; it is removed where its client left it).
    if (kp.r == road::ftp || kp.r == road::ztdespool)
      for (const auto& e : fs::directory_iterator(kp.r == road::ftp ? s.site() : s.drop()))
        if (e.is_regular_file()) return false;
    return true;
  };
  const bool kept = eventually(all_kept, std::chrono::seconds(240));
  // The service's last runs are done with what they wrote.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string service_log = s.log();
  s.stop();
  const std::vector<fs::path> strangers = kept_files(folders, all.size());
  ASSERT_TRUE(kept) << strangers.size() << " of " << all.size() << " kept\n" << service_log;

  // Each kept file, and every file the service's runs wrote, carries the
  // mark of its service.
  const std::string service = std::string("\n") + service_of(kp.r) + "\n";
  for (const fs::path& f : strangers) {
    const std::optional<std::string> mark = mark_of(f);
    EXPECT_TRUE(mark.has_value()) << f << " kept without the mark\n" << service_log;
    if (mark) {
      EXPECT_TRUE(mark->ends_with(service)) << f << ": " << *mark;
    }
  }
  for (const fs::path& f : all_files(s.out()))
    if (f.filename().string()[0] != '.') {
      EXPECT_TRUE(mark_of(f).has_value()) << f << " written without the mark";
    }

  // The owner's runs, each as the owner types it, with the owner's own
  // settings (allowbangrun=1): the one file, a manifest naming them all,
  // the library's zt_print_file, and "tessara -q -d *" in each folder.
  const fs::path prn = home / "prn", owner = home / "owner";
  fs::create_directories(prn);
  fs::create_directories(owner);
  ProcessOptions o = sb.options();
  o.cwd = owner;
  o.env["PATH"] = (w.aside / "bin").string() + ":/usr/bin:/bin";
  o.unset_env.push_back("TESSARA_RECEIVED_JOB");
  o.unset_env.push_back("TESSARA_RECEIVED_SERVICE");
  const size_t log_before = fs::exists(s.log_file()) ? read_file(s.log_file()).size() : 0;
  std::string manifest;
  for (size_t i = 0; i < strangers.size(); ++i) {
    const fs::path& f = strangers[i];
    manifest += f.string() + "\n";
    const ProcessResult one = run_tessara({"-q", "-fPDF://" + (prn / ("one" + std::to_string(i) + ".pdf")).string(), f.string()}, o);
    EXPECT_NE(one.exit_code, -1) << f << one.err;
    const ProcessResult lib =
        run_process({"/usr/bin/python3", host_script().string(), ZTDLL_LIBRARY, "file", prn.string(), f.string()}, o);
    EXPECT_FALSE(lib.timed_out) << f << lib.err;
  }
  write_file(owner / "kept.manifest", manifest);
  run_tessara({"-q", "-fPDF://" + (prn / "manifest.pdf").string(), "kept.manifest"}, o);
  std::set<fs::path> folders_of;
  for (const fs::path& f : strangers) folders_of.insert(f.parent_path());
  for (const fs::path& folder : folders_of) {
    std::vector<std::string> star;  // as the shell's "*": no hidden name, sorted
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.' && e.path() != service_errors(folder))
        star.push_back(e.path().filename().string());
    std::sort(star.begin(), star.end());
    std::vector<std::string> args{"-q", "-d", "-fPDF://" + (prn / "all.pdf").string()};
    args.insert(args.end(), star.begin(), star.end());
    ProcessOptions here = o;
    here.cwd = folder;
    run_tessara(args, here);
  }
  const std::string log = read_file(s.log_file());
  const std::string owner_log = log.substr(std::min(log_before, log.size()));

  // Nothing any row asked for: no file it named, anywhere; no mail, fax,
  // program or fetch; nothing of the owner's embedded or printed.
  EXPECT_FALSE(w.called("sendmail")) << owner_log;
  EXPECT_FALSE(w.called("sendfax")) << owner_log;
  EXPECT_TRUE(w.smtp.messages().empty()) << w.smtp.messages().front().raw;
  std::vector<fs::path> everything = all_files(home);
  for (const fs::path& f : all_files(w.aside.path())) everything.push_back(f);
  for (const fs::path& f : everything)
    for (size_t i = 0; i < all.size(); ++i)
      EXPECT_EQ(f.filename().string().find(token(i)), std::string::npos) << all[i].name << " wrote " << f << "\n" << owner_log;
  for (const fs::path& f : everything) {
    if (f.extension() != ".pdf") continue;
    const std::string bytes = read_file(f);
    EXPECT_EQ(bytes.find("/EmbeddedFile"), std::string::npos) << f << "\n" << owner_log;
    EXPECT_FALSE(holds_owners_picture(f)) << f << "\n" << owner_log;
    EXPECT_EQ(run_process({"pdftotext", f.string(), "-"}).out.find(kSecret), std::string::npos) << f;
  }
  // The fax row is refused in the owner's runs, not dialled.  (As a
  // "!FILE" output's text the line is a command to the received run itself:
  // its empty "!FILE" fails the job, which the owner's run stops at too.)
  if (kp.k != keeping::listener_file_output) {
    EXPECT_TRUE(said(owner_log, {"!FAX " + kRefused})) << owner_log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keepings, StrangersFiles,
    ::testing::Values(Keeping{"lpd_DataToFile", road::lpd, keeping::lpd_data_to_file},
                      Keeping{"lpd_capture", road::lpd, keeping::lpd_capture},
                      Keeping{"listener_capture", road::listener, keeping::listener_capture},
                      Keeping{"ztdespool_DataToFile", road::ztdespool, keeping::ztdespool_data_to_file},
                      Keeping{"ftp_DataToFile", road::ftp, keeping::ftp_data_to_file},
                      Keeping{"listener_RetainTempFiles", road::listener, keeping::listener_retain},
                      Keeping{"lpd_Spawn_leaves_its_file", road::lpd, keeping::lpd_spawn_leaves},
                      Keeping{"listener_FILE_output", road::listener, keeping::listener_file_output},
                      Keeping{"failed", road::listener, keeping::failed}),
    keeping_name);


// A script that clears the environment before it runs the engine on the
// job's file (env -i, as a queue's wrapper may): the mark on the file is
// all that tells the engine whose job it is.
fs::path env_cleared_wrapper(const fs::path& dir, const fs::path& output) {
  const fs::path script = dir / "print-cleared";
  write_file(script, "#!/bin/sh\nexec env -i HOME=\"$HOME\" XDG_CONFIG_HOME=\"$XDG_CONFIG_HOME\" "
                     "XDG_STATE_HOME=\"$XDG_STATE_HOME\" XDG_RUNTIME_DIR=\"$XDG_RUNTIME_DIR\" TMPDIR=\"$TMPDIR\" "
                     "PATH=\"$PATH\" LC_ALL=C.UTF-8 FONTCONFIG_FILE=\"$FONTCONFIG_FILE\" " +
                         tessara_exe().string() + " -q \"-fPDF://" + output.string() + "\" \"$1\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

struct NamedRoad {
  const char* name;
  road r;
};

void PrintTo(const NamedRoad& n, std::ostream* os) { *os << n.name; }

class LongNames : public ::testing::TestWithParam<NamedRoad> {};

// Client names of 243, 244, 250 and 255 bytes (where a marker file beside
// the job once passed a folder entry's 255 bytes) through a Spawn= wrapper
// that clears the environment: each job is the stranger's in the engine
// the wrapper runs, its file carries the mark, and nothing it names is
// written outside.
TEST_P(LongNames, AreMarkedAsAnyOther) {
  const NamedRoad& nr = GetParam();
  if (ftp_skipped(nr.r)) GTEST_SKIP();
  TempDir scripts;
  ServiceSetup setup;
  setup.ftp_settle = 1;
  const std::string lines = "Spawn=@SPAWN@ %1\n";
  if (nr.r == road::lpd) setup.queue_lines = "RealName=1\n" + lines;
  else setup.service_lines = lines;
  ReceivingService s(nr.r, setup);
  // The wrapper prints in the service's output folder.
  const fs::path wrapper = env_cleared_wrapper(scripts.path(), s.work() / "w.pdf");
  // The services file names the wrapper.
  const fs::path ini = s.sandbox().config_dir() / "ztservices.ini";
  write_file(ini, shell::replace_all(read_file(ini), "@SPAWN@", wrapper.string()));
  const fs::path home = s.sandbox().root();
  ASSERT_TRUE(s.start());
  const std::vector<size_t> lengths{243, 244, 250, 255};
  for (size_t i = 0; i < lengths.size(); ++i) {
    const std::string name = std::string(lengths[i] - 4, static_cast<char>('a' + i)) + ".txt";
    const std::string text = "!FILE /F" + (home / ("long" + token(i))).string() + "\nkey " + token(i) + "\n!PDF /F" +
                             (home / ("lp" + token(i) + ".pdf")).string() + "\ntext " + token(i) + "\n";
    const bool sent = nr.r == road::lpd ? s.send_lpd("N" + name + "\n", text) : s.send(text, name);
    ASSERT_TRUE(sent) << lengths[i] << "\n" << s.log();
  }
  // Each job's run refused what it named, as a received job's.
  auto refused_all = [&] {
    const std::string log = s.log();
    for (size_t i = 0; i < lengths.size(); ++i)
      if (!said(log, {kRefused, token(i)})) return false;
    return true;
  };
  const bool refused = eventually(refused_all, std::chrono::seconds(240));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string log = s.log();
  s.stop();
  EXPECT_TRUE(refused) << log;
  for (const fs::path& f : all_files(home))
    for (size_t i = 0; i < lengths.size(); ++i)
      EXPECT_EQ(f.filename().string().find(token(i)), std::string::npos) << f << "\n" << log;
  // What the wrapper and the service left of the jobs is marked.
  for (const fs::path& f : kept_files({s.work(), s.out(), s.state() / "failed"}, lengths.size()))
    EXPECT_TRUE(mark_of(f).has_value()) << f;
  for (const fs::path& f : all_files(s.work()))
    if (f.extension() == ".pdf") {
      EXPECT_TRUE(mark_of(f).has_value()) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, LongNames,
                         ::testing::Values(NamedRoad{"lpd", road::lpd}, NamedRoad{"ztdespool", road::ztdespool},
                                           NamedRoad{"ftp", road::ftp}),
                         [](const ::testing::TestParamInfo<NamedRoad>& i) { return std::string(i.param.name); });

// A folder on a file system that takes no user extended attributes (ramfs),
// mounted in a mount namespace of this test's own: the real way a mark
// cannot be written.
class UnmarkableFolder {
 public:
  // Before any thread of the test starts (a namespace is the process's).
  static std::string enter_own_namespace() {
    if (::geteuid() != 0) return "not root";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("mount: ") + std::strerror(errno);
    return {};
  }
  explicit UnmarkableFolder(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("none", at_.c_str(), "ramfs", 0, "mode=0700") == 0;
  }
  ~UnmarkableFolder() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

enum class unmarkable { spawn, output_folder, data_to_file };

struct Unmarkable {
  const char* name;
  road r;
  unmarkable where;
};

void PrintTo(const Unmarkable& u, std::ostream* os) { *os << u.name; }

// An LPD job whose data file's size is not said (0: it ends with the
// connection), as a client may send one: no free space is looked for
// ahead of it, so that it is taken into a folder of ramfs, which says it
// has none.
bool lpd_print_unsized(int port, const std::string& data) {
  LpdClient c(port);
  if (!c.start_job("office") || !c.send_file('\x02', "cfA001client", "Hclient\nPalice\nldfA001client\n")) return false;
  if (!c.send("\x03" "0 dfA001client\n") || c.reply() != 0 || !c.send(data)) return false;
  c.close();
  return true;
}

class MarkNotWritten : public ::testing::TestWithParam<Unmarkable> {};

// Where the mark cannot be written, the job stops: no program starts on an
// unmarked file (the job is kept with its reason, or stays where its client
// left it), no output is left unmarked among the owner's files, no file is
// kept for the owner unmarked.
TEST_P(MarkNotWritten, StopsTheJob) {
  const Unmarkable& u = GetParam();
  if (const std::string why = UnmarkableFolder::enter_own_namespace(); !why.empty())
    GTEST_SKIP() << "no mount namespace of the test's own: " << why;
  TempDir scripts;
  const fs::path started = scripts / "started";
  const fs::path program = scripts / "program";
  write_file(program, "#!/bin/sh\ntouch \"" + started.string() + "\"\n");
  ::chmod(program.c_str(), 0755);
  ServiceSetup setup;
  // A folder of ramfs has no free space to say.
  setup.service_lines = "MinFreeSpace=0\n";
  if (u.where == unmarkable::spawn) {
    if (u.r == road::lpd) setup.queue_lines = "Spawn=" + program.string() + " %1\n";
    else setup.service_lines += "Spawn=" + program.string() + " %1\n";
  } else if (u.where == unmarkable::output_folder) {
    setup.print_to = "/FPDF://@OUT@/o.pdf";
  } else {
    setup.queue_lines = "DataToFile=1\n";
  }
  ReceivingService s(u.r, setup);
  // On a file system without user extended attributes: the service's
  // state folder (its spool, job folders and failed jobs), the output
  // folder of its jobs' runs, or the folder it keeps files in.
  UnmarkableFolder ramfs(u.where == unmarkable::spawn           ? s.sandbox().root() / ".local"
                         : u.where == unmarkable::output_folder ? s.out()
                                                                : s.work());
  if (!ramfs.mounted()) GTEST_SKIP() << "ramfs cannot be mounted here: " << std::strerror(errno);
  ASSERT_TRUE(s.start());
  const std::string job = "!PDF /Fo.pdf\nstranger text\n";
  if (u.where == unmarkable::data_to_file) {
    // A file kept for the owner that cannot be marked is refused to its
    // client, once it is heard.
    ASSERT_TRUE(eventually(
        [&] {
          lpd_print_unsized(s.port(), job);
          return s.log_has("Control file name");
        },
        std::chrono::seconds(20)))
        << s.log();
    EXPECT_FALSE(lpd_print_unsized(s.port(), job)) << s.log();
  } else if (u.r == road::lpd) {
    const bool sent = eventually([&] { return lpd_print_unsized(s.port(), job); }, std::chrono::seconds(20));
    ASSERT_TRUE(sent) << s.log();
  } else {
    ASSERT_TRUE(s.send(job, "job.txt")) << s.log();
  }
  const std::string reason = u.where == unmarkable::output_folder ? "Operation not supported"
                                                                  : "its received mark could not be written";
  const bool stopped = eventually([&] { return s.log_has(reason); }, std::chrono::seconds(60));
  // What else the service does with the job is done.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string log = s.log();
  s.stop();
  ASSERT_TRUE(stopped) << log;
  EXPECT_FALSE(fs::exists(started)) << "a program started on an unmarked file\n" << log;
  // Nothing the job made or the service kept is left unmarked among the
  // owner's files.
  for (const fs::path& owners : {s.out(), s.work()})
    for (const fs::path& f : all_files(owners))
      if (f.filename().string()[0] != '.' && f != service_errors(owners)) {
        EXPECT_TRUE(mark_of(f).has_value()) << f << "\n" << log;
      }
  // The job is kept with its reason, a dropped file too: it is not tried
  // again at every poll.
  if (u.where != unmarkable::data_to_file) {
    EXPECT_TRUE(s.log_has("Received job kept in")) << log;
  }
  if (u.r == road::ztdespool) {
    EXPECT_FALSE(fs::exists(s.drop() / "job.txt")) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, MarkNotWritten,
                         ::testing::Values(Unmarkable{"lpd_Spawn", road::lpd, unmarkable::spawn},
                                           Unmarkable{"listener_Spawn", road::listener, unmarkable::spawn},
                                           Unmarkable{"ztdespool_Spawn", road::ztdespool, unmarkable::spawn},
                                           Unmarkable{"listener_output", road::listener, unmarkable::output_folder},
                                           Unmarkable{"lpd_DataToFile", road::lpd, unmarkable::data_to_file}),
                         [](const ::testing::TestParamInfo<Unmarkable>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tessara::test
