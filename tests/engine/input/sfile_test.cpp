#include "engine/input/sfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace tessara::input {
namespace {

using namespace std::chrono_literals;

// Reads a source to its end in blocks; the I/O result that ended it goes to `end_code`.
std::string read_all(sfile_ptr& f, int32_t block, int& end_code) {
  std::string out;
  std::vector<char> buf(block);
  for (;;) {
    int32_t got = 0;
    sfile::BlockRead(f, buf.data(), block, got);
    end_code = IOResult();
    if (end_code != 0 || got == 0) return out;
    out.append(buf.data(), got);
  }
}

// Captures the sources' log lines for one test.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    SetSourceLogHook([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogCapture() { SetSourceLogHook(nullptr); }
};

TEST(SourceNames, ExtensionOfTheLastPart) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {
      {"photo.JpG", ".JPG"},         {"/a.b/photo", ""},          {"dir\\x.tif", ".TIF"},
      {"http://h/p.png?v=2#top", ".PNG"}, {"https://h.org/x?f=a.txt", ""}, {"report.txt?x", ".TXT?X"},
  };
  for (const auto& c : cases) EXPECT_EQ(UpperExtensionOfName(c.name), c.ext) << c.name;
}

TEST(SourceNames, AssignSetsKindAndName) {
  struct Case {
    const char* name;
    sfile_kind kind;
    const char* stored;
  } cases[] = {
      {"report.txt", sk_file, "report.txt"},
      {"file:///tmp/a.txt", sk_file, "/tmp/a.txt"},
      {"FTP://host/x.prn", sk_url, "FTP://host/x.prn"},
      {"https://h/x", sk_url, "https://h/x"},
      {"xyz://anything", sk_file, "xyz://anything"},
      {"wPrN", sk_wprn, ""},
      {"", sk_stdin, ""},
      {"-", sk_stdin, ""},
      {"pipe://", sk_pipe, ""},
      {"Pdf://out.pdf?title=x", sk_pdf, "out.pdf?title=x"},
      {"tif://a.tif", sk_tif, "a.tif"},
      {"EMF://", sk_emf, ""},
      {"fax32://123", sk_fax32, "123"},
      {"speak://hello", sk_speak, "hello"},
      {"print://p", sk_print, "p"},
  };
  for (const auto& c : cases) {
    sfile_ptr f;
    sfile::Assign(f, c.name);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, c.kind) << c.name;
    EXPECT_EQ(f->name, c.stored) << c.name;
  }
  EXPECT_EQ(IOResult(), 0);  // Assign posts nothing
}

TEST(SourceNames, KindOfNameDiffersFromAssignForUnknownSchemesAndEmptyNames) {
  EXPECT_EQ(SourceKindOfName("xyz://anything"), sk_none);
  EXPECT_EQ(SourceKindOfName(""), sk_file);
  EXPECT_EQ(SourceKindOfName("a.txt"), sk_file);
  EXPECT_EQ(SourceKindOfName("scan://?pages=2"), sk_scan);
  EXPECT_EQ(SourceKindOfName("HTTP://x"), sk_url);
  EXPECT_EQ(SourceKindOfName("file://x"), sk_file);
  EXPECT_TRUE(IsUrlName("ftp://x"));
  EXPECT_FALSE(IsUrlName("ftp:/x"));
}

TEST(SourceNames, ScanOptions) {
  sfile_ptr f;
  sfile::Assign(f, "SCAN://?PAGES=2?Resolution=300?format=GRAY?duplex=sideways?left=0.5?filter=x=y");
  ASSERT_EQ(f->kind, sk_scan);
  EXPECT_EQ(f->scan.source, "");
  EXPECT_EQ(f->scan.pages, 2);
  EXPECT_EQ(f->scan.xres, 300);
  EXPECT_EQ(f->scan.yres, 300);
  EXPECT_EQ(f->scan.format, 1);
  EXPECT_EQ(f->scan.duplex, 0);  // an unknown word sets the flag only
  EXPECT_DOUBLE_EQ(f->scan.left, 0.5);
  EXPECT_DOUBLE_EQ(f->scan.right, 999.0);
  EXPECT_EQ(f->scan.filter, "x");
  EXPECT_EQ(f->scan.given, scan_param_type::given_pages | scan_param_type::given_resolution |
                               scan_param_type::given_format | scan_param_type::given_duplex |
                               scan_param_type::given_frame);
  EXPECT_EQ(f->image_extension, ".BMP");

  sfile::Assign(f, "scan://Flatbed?resolution=high?show=false");
  EXPECT_EQ(f->scan.source, "Flatbed");
  EXPECT_EQ(f->scan.xres, 0);  // not an integer: nothing set
  EXPECT_EQ(f->scan.given, 0);
  EXPECT_EQ(f->scan.show, 0);
}

TEST(SourceNames, ExistenceTests) {
  test::TempDir dir;
  test::write_file(dir / "a.txt", "x");
  EXPECT_TRUE(SourceExists((dir / "a.txt").string()));
  EXPECT_FALSE(SourceExists((dir / "b.txt").string()));
  EXPECT_FALSE(SourceExists(dir.path().string()));  // a folder is not a file
  EXPECT_TRUE(SourceExists("scan://anything"));
  EXPECT_TRUE(SourceExists("ScreenBmp://x"));
  EXPECT_FALSE(SourceExists("http://example.com/a.txt"));
  EXPECT_TRUE(IsPlainFile((dir / "a.txt").string()));
  EXPECT_FALSE(IsPlainFile(""));
  EXPECT_FALSE(IsPlainFile(std::string(300, 'a')));
}

TEST(FileSource, ReadsInBlocksAndRecords) {
  test::TempDir dir;
  std::string data;
  for (int i = 0; i < 40000; ++i) data.push_back(static_cast<char>(i % 251));
  test::write_file(dir / "in.bin", data);

  sfile_ptr f;
  sfile::Assign(f, (dir / "in.bin").string());
  sfile::Reset(f, 1);
  ASSERT_EQ(IOResult(), 0);
  EXPECT_EQ(sfile::FileSize(f), 40000);
  int end = 0;
  EXPECT_EQ(read_all(f, 16384, end), data);
  EXPECT_EQ(end, 0);
  EXPECT_EQ(sfile::FilePos(f), 40000);

  // Records of 7 bytes: counts are in records; the tail that is not a whole record is not counted.
  sfile::Seek(f, 0);
  std::vector<char> buf(7 * 6000);
  int32_t got = 0;
  sfile::Reset(f, 7);
  sfile::Seek(f, 0);
  sfile::BlockRead(f, buf.data(), 6000, got);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(got, 40000 / 7);

  uint32_t stamp = 0;
  sfile::GetFileDate(f, stamp);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_GE(stamp >> 25, 2020u - 1980u);  // the year field

  sfile::Seek(f, 39990);
  sfile::ReadExact(f, buf.data(), 20);
  EXPECT_EQ(IOResult(), -1);  // short read

  sfile::Close(f);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_FALSE(f);
}

TEST(FileSource, MissingAndUnreadableInputsFailWithResultTwo) {
  test::TempDir dir;
  sfile_ptr f;
  sfile::Assign(f, (dir / "missing.txt").string());
  sfile::Reset(f, 1);
  EXPECT_EQ(IOResult(), 2);

  sfile::Assign(f, dir.path().string());  // a folder
  sfile::Reset(f, 1);
  EXPECT_EQ(IOResult(), 2);

  sfile::Assign(f, "xyz://not-a-file");  // unknown scheme: a file of that whole name
  sfile::Reset(f, 1);
  EXPECT_EQ(IOResult(), 2);

  if (geteuid() != 0) {  // root reads files whatever their mode
    test::write_file(dir / "locked.txt", "secret");
    chmod((dir / "locked.txt").c_str(), 0);
    sfile::Assign(f, (dir / "locked.txt").string());
    sfile::Reset(f, 1);
    EXPECT_EQ(IOResult(), 2);
  }
}

TEST(FileSource, PendingResultBlocksEveryRoutineUntilRead) {
  sfile_ptr f;
  sfile::Assign(f, "/nonexistent/file");
  sfile::Reset(f, 1);  // posts 2, not read yet
  char buf[4];
  int32_t got = 99;
  sfile::BlockRead(f, buf, 4, got);
  EXPECT_EQ(got, 0);
  sfile::Reset(f, 1);
  sfile::Close(f);
  EXPECT_TRUE(f);  // Close did nothing
  EXPECT_EQ(IOResult(), 2);
  EXPECT_EQ(IOResult(), 0);  // reading cleared it
  sfile::Close(f);
  EXPECT_EQ(IOResult(), 0);
  sfile::Close(f);  // a null variable
  EXPECT_EQ(IOResult(), -1);
}

TEST(TargetSources, CannotBeReadAndCloseWithoutAJobPostsMinusOne) {
  sfile_ptr f;
  sfile::Assign(f, "PDF://out.pdf");
  sfile::Reset(f, 1);
  EXPECT_EQ(IOResult(), 2);
  sfile::Close(f);
  EXPECT_EQ(IOResult(), -1);
  EXPECT_FALSE(f);  // freed all the same

  int ended = 0;
  sfile::Assign(f, "TIF://out.tif");
  f->attached_job_end = [&] { return ++ended; };
  sfile::Close(f);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(ended, 1);
}

TEST(StandardInput, ReadsTheProcessInputAndUsesItUp) {
  int saved = dup(STDIN_FILENO);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  dup2(p[0], STDIN_FILENO);
  close(p[0]);
  std::string data(50000, 'x');
  data += "end";
  std::thread writer([&] {
    (void)!write(p[1], data.data(), data.size());
    close(p[1]);
  });

  sfile_ptr f;
  sfile::Assign(f, "-");
  ASSERT_EQ(f->kind, sk_stdin);
  sfile::Reset(f, 1);
  ASSERT_EQ(IOResult(), 0);
  int end = 0;
  EXPECT_EQ(read_all(f, 16384, end), data);
  EXPECT_EQ(end, 0);
  EXPECT_EQ(sfile::FileSize(f), 0);
  EXPECT_EQ(IOResult(), -1);  // no size for standard input
  sfile::Close(f);
  EXPECT_EQ(IOResult(), 0);
  writer.join();

  // Closed standard input reads as empty, and descriptor 0 is not reused.
  char c;
  EXPECT_EQ(read(STDIN_FILENO, &c, 1), 0);
  dup2(saved, STDIN_FILENO);
  close(saved);
}

TEST(NamedPipe, ServesAFifoUntilTheClientCloses) {
  test::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  std::string path = PipePathForName("Tessara_pipe");
  EXPECT_EQ(path, (dir / "tessara" / "Tessara_pipe").string());
  EXPECT_EQ(PipePathForName("../escape"), "");
  EXPECT_EQ(PipePathForName(".."), "");

  std::string data = "first part\n";
  std::thread client([&] {
    // Wait (bounded) for the server to make the FIFO, then write and close.
    for (int i = 0; i < 500 && !test::fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)!write(fd, data.data(), data.size());
    std::this_thread::sleep_for(20ms);
    (void)!write(fd, "second", 6);
    close(fd);
  });

  sfile_ptr f;
  sfile::Assign(f, "PIPE://");  // nothing after "://": the default pipe name
  sfile::Reset(f, 1);
  ASSERT_EQ(IOResult(), 0);
  int end = 0;
  EXPECT_EQ(read_all(f, 16384, end), data + "second");
  EXPECT_EQ(end, 109);  // the client closed its end
  sfile::Close(f);
  EXPECT_EQ(IOResult(), 0);
  client.join();
  EXPECT_FALSE(test::fs::exists(path));  // the FIFO goes with the source

  // A second server on a name that is taken fails.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  LogCapture log;
  sfile::Assign(f, "pipe://Tessara_pipe");
  sfile::Reset(f, 1);
  EXPECT_EQ(IOResult(), 2);
  EXPECT_EQ(log.lines.size(), 1u);
  unlink(path.c_str());
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(LaterSources, UrlsAndScansFailVisibly) {
  LogCapture log;
  sfile_ptr f;
  sfile::Assign(f, "https://user:secret@example.com/doc.txt");
  sfile::Reset(f, 1);
  EXPECT_EQ(IOResult(), 1);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("https://user:********@example.com/doc.txt"), std::string::npos) << log.lines[0];
  EXPECT_EQ(log.lines[0].find("secret"), std::string::npos);

  sfile::Assign(f, "SCAN://?pages=1");
  sfile::Reset(f, 1);
  EXPECT_EQ(IOResult(), 1);
  EXPECT_EQ(log.lines.size(), 2u);
  sfile::Close(f);
  EXPECT_EQ(IOResult(), 0);
}

TEST(PlainFiles, WriteThenReadBack) {
  test::TempDir dir;
  file_record out;
  FileAssign(out, (dir / "o.bin").string());
  FileRewrite(out, 1);
  ASSERT_EQ(IOResult(), 0);
  FileBlockWriteAll(out, "abcdef", 6);
  EXPECT_EQ(FilePosition(out), 6);
  TextFileClose(out);
  ASSERT_EQ(IOResult(), 0);

  file_record in;
  FileAssign(in, (dir / "o.bin").string());
  FileReset(in, 2);
  ASSERT_EQ(IOResult(), 0);
  EXPECT_EQ(FileSizeOf(in), 3);
  char buf[8];
  int32_t got = 0;
  FileBlockRead(in, buf, 4, got);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(std::string(buf, 6), "abcdef");

  file_record missing;
  FileAssign(missing, (dir / "none" / "x").string());
  FileReset(missing, 1);
  EXPECT_EQ(IOResult(), 2);
  FileBlockRead(missing, buf, 1, got);
  EXPECT_EQ(IOResult(), 103);  // not open
}

}  // namespace
}  // namespace tessara::input
