// The URL reader: bodies plain, gzip and deflate read back the same in any
// block size; error statuses, credentials, redirects to local files, and
// bodies cut short or damaged are failures with a reason, never data that
// looks complete.  The server is a loopback one started by the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/input/inet_file.h"
#include "engine/input/sfile.h"
#include "engine/input/zlib_decomp.h"
#include "tests/support/ftp_server.h"
#include "tests/support/http_server.h"

namespace tessara::input {
namespace {

using test::HttpServer;

std::string sample_text() {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "Line " + std::to_string(i) + " of the sample, with some words to squeeze.\n";
  return text;
}

// Everything a decoder gives for `input` fed `piece` bytes at a time.
std::string inflate_in_pieces(zlib_decomp& d, const std::string& input, std::size_t piece) {
  std::string out;
  char buf[700];
  for (std::size_t at = 0; at < input.size(); at += piece) {
    d.Decompress(input.data() + at, std::min(piece, input.size() - at));
    for (std::size_t n = 1; n > 0;) {
      d.ReadOut(buf, sizeof buf, n);
      out.append(buf, n);
    }
  }
  return out;
}

TEST(ZlibDecomp, EveryWrapperAndPieceSizeGivesTheSameBytes) {
  const std::string text = sample_text();
  struct Case {
    const char* what;
    std::string data;
    zlib_decomp::wrapper w;
  } cases[] = {
      {"gzip", test::gzip_bytes(text), zlib_decomp::wrapper::gzip},
      {"zlib", test::zlib_bytes(text), zlib_decomp::wrapper::deflate},
      {"raw", test::raw_deflate_bytes(text), zlib_decomp::wrapper::deflate},
  };
  for (const auto& c : cases)
    for (std::size_t piece : {std::size_t(1), std::size_t(7), c.data.size()}) {
      zlib_decomp d(c.w);
      // Bytes after the end of the stream produce nothing.
      EXPECT_EQ(inflate_in_pieces(d, c.data + "trailing junk", piece), text) << c.what << " piece " << piece;
      EXPECT_TRUE(d.finished()) << c.what;
      EXPECT_FALSE(d.failed()) << c.what;
    }
}

TEST(ZlibDecomp, EmptyStoredBlockIsSkipped) {
  // A stored block of length 0 (a sync flush), then a final fixed block of "A".
  const std::string data = std::string("\x00\x00\x00\xff\xff", 5) + std::string("\x73\x04\x00", 3);
  zlib_decomp d(zlib_decomp::wrapper::deflate);
  EXPECT_EQ(inflate_in_pieces(d, data, 1), "A");
  EXPECT_TRUE(d.finished());
}

TEST(ZlibDecomp, DamagedAndShortStreamsAreNotComplete) {
  const std::string text = sample_text();
  std::string damaged = test::gzip_bytes(text);
  for (std::size_t i = 20; i < 60; ++i) damaged[i] = char(damaged[i] ^ 0x5A);
  zlib_decomp bad(zlib_decomp::wrapper::gzip);
  inflate_in_pieces(bad, damaged, 100);
  EXPECT_TRUE(bad.failed());
  EXPECT_FALSE(bad.finished());

  // A checksum that does not match the data is damage too.
  std::string wrong_sum = test::gzip_bytes(text);
  wrong_sum[wrong_sum.size() - 6] ^= 1;
  zlib_decomp sum(zlib_decomp::wrapper::gzip);
  inflate_in_pieces(sum, wrong_sum, 100);
  EXPECT_TRUE(sum.failed());

  std::string gz = test::gzip_bytes(text);
  zlib_decomp cut(zlib_decomp::wrapper::gzip);
  std::string out = inflate_in_pieces(cut, gz.substr(0, gz.size() / 2), 100);
  EXPECT_FALSE(cut.finished());
  EXPECT_FALSE(cut.failed());
  EXPECT_LT(out.size(), text.size());
}

// Captures the sources' log lines for one test.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    SetSourceLogHook([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogCapture() { SetSourceLogHook(nullptr); }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Reads a URL through sfile in blocks; the first non-zero I/O result ends it.
std::string read_url(const std::string& url, int32_t block, int& open_code, int& end_code) {
  sfile_ptr f;
  sfile::Assign(f, url);
  sfile::Reset(f, 1);
  open_code = IOResult();
  end_code = 0;
  std::string out;
  if (open_code != 0) return out;
  std::vector<char> buf(block);
  for (;;) {
    int32_t got = 0;
    sfile::BlockRead(f, buf.data(), block, got);
    end_code = IOResult();
    if (end_code != 0 || got == 0) break;
    out.append(buf.data(), got);
  }
  sfile::Close(f);
  IOResult();
  return out;
}

TEST(UrlReader, PlainGzipAndDeflateBodiesReadTheSame) {
  const std::string text = sample_text();
  HttpServer server;
  server.route("/plain", {200, {{"Content-Type", "text/plain"}}, text});
  server.route("/gzip", {200, {{"Content-Encoding", "gzip"}}, test::gzip_bytes(text)});
  server.route("/deflate", {200, {{"Content-Encoding", "deflate"}}, test::zlib_bytes(text)});
  server.route("/rawdeflate", {200, {{"Content-Encoding", "Deflate"}}, test::raw_deflate_bytes(text)});
  for (const char* path : {"/plain", "/gzip", "/deflate", "/rawdeflate"})
    for (int32_t block : {1, 333, 65536}) {
      if (block == 1 && std::string(path) != "/gzip") continue;
      int open_code = -9, end_code = -9;
      EXPECT_EQ(read_url(server.url(path), block, open_code, end_code), text) << path << " block " << block;
      EXPECT_EQ(open_code, 0) << path;
      EXPECT_EQ(end_code, 0) << path;
    }
  auto heads = server.requests();
  ASSERT_FALSE(heads.empty());
  EXPECT_NE(heads.front().find("Accept-Encoding: gzip, deflate"), std::string::npos) << heads.front();
}

TEST(UrlReader, FailuresAreReportedWithTheirCode) {
  const std::string text = sample_text();
  std::string damaged = test::gzip_bytes(text);
  for (std::size_t i = 200; i < 260; ++i) damaged[i] = char(damaged[i] ^ 0x33);
  std::string gz = test::gzip_bytes(text);
  HttpServer server;
  server.route("/secret", {401, {}, "who are you"});
  server.route("/tofile", {302, {{"Location", "file:///etc/hostname"}}, ""});
  server.route("/cut", {200, {}, text, 1000});
  server.route("/cutgzip", {200, {{"Content-Encoding", "gzip"}}, gz.substr(0, gz.size() / 2)});
  server.route("/badgzip", {200, {{"Content-Encoding", "gzip"}}, damaged});
  server.route("/brotli", {200, {{"Content-Encoding", "br"}}, "\x1b\x03"});
  struct Case {
    const char* path;
    int open_code;      // the code of Reset
    bool read_fails;    // opening or a later read fails; never a clean end
    const char* reason; // in the log line
  } cases[] = {
      {"/missing", 1, false, "the server answered 404"},
      {"/secret", io_url_credentials, false, "user name and password"},
      {"/tofile", 1, false, "file"},
      {"/brotli", 1, false, "\"br\""},
      {"/cut", 0, true, "bytes remaining"},
      {"/cutgzip", 0, true, "ends early"},
      {"/badgzip", 0, true, "damaged compressed data"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    int open_code = -9, end_code = -9;
    std::string got = read_url(server.url(c.path), 4096, open_code, end_code);
    if (c.read_fails) {
      EXPECT_TRUE(open_code != 0 || end_code != 0) << c.path;
      EXPECT_LT(got.size(), text.size()) << c.path;
    } else {
      EXPECT_EQ(open_code, c.open_code) << c.path;
    }
    EXPECT_NE(log.all().find(c.reason), std::string::npos) << c.path << ": " << log.all();
  }
  // The redirect's target was never read.
  for (const auto& head : server.requests()) EXPECT_EQ(head.find("hostname"), std::string::npos);
}

TEST(UrlReader, RedirectsToHttpAreFollowed) {
  HttpServer server;
  server.route("/old", {302, {{"Location", "/new"}}, ""});
  server.route("/new", {200, {}, "moved here\n"});
  int open_code = -9, end_code = -9;
  EXPECT_EQ(read_url(server.url("/old"), 100, open_code, end_code), "moved here\n");
  EXPECT_EQ(open_code, 0);
}

TEST(UrlReader, PasswordsStayOutOfLogLines) {
  HttpServer server;
  LogCapture log;
  int open_code = -9, end_code = -9;
  read_url("http://reader:Sesame42@127.0.0.1:" + std::to_string(server.port()) + "/missing", 10, open_code, end_code);
  EXPECT_EQ(open_code, 1);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.all().find("Sesame42"), std::string::npos) << log.all();
  EXPECT_NE(log.all().find("reader:********@"), std::string::npos) << log.all();
}

TEST(UrlReader, PositionMovesForwardOnly) {
  HttpServer server;
  server.route("/t", {200, {{"Content-Encoding", "gzip"}}, test::gzip_bytes("0123456789abcdefghij")});
  inet_file f;
  f.Assign(server.url("/t"));
  f.Reset(1);
  ASSERT_EQ(IOResult(), 0);
  char buf[14];
  f.BlockRead(buf, 14, nullptr);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(f.FilePos(), 14);
  f.Seek(0);
  EXPECT_EQ(IOResult(), 1);
  f.Seek(16);
  EXPECT_EQ(IOResult(), 0);
  int32_t got = 0;
  f.BlockRead(buf, 10, &got);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(std::string(buf, got), "ghij");
  // Exactly 10 wanted, none left.
  f.BlockRead(buf, 10, nullptr);
  EXPECT_EQ(IOResult(), 1);
  EXPECT_EQ(f.info().encoding, 3);
}

TEST(UrlReader, FtpFilesReadWithTheirTime) {
  test::FtpServer server;
  const std::string text = sample_text();
  server.file("/pub/my report.txt", text, "20240229123456");
  inet_file f;
  f.Assign(server.url("/pub/my report.txt"));
  f.Reset(1);
  ASSERT_EQ(IOResult(), 0) << f.error();
  std::string got;
  char buf[5000];
  for (int32_t n = 1; n > 0;) {
    f.BlockRead(buf, sizeof buf, &n);
    ASSERT_EQ(IOResult(), 0) << f.error();
    got.append(buf, std::size_t(n));
  }
  EXPECT_EQ(got, text);
  EXPECT_EQ(f.info().last_modified, 1709210096);  // 2024-02-29 12:34:56 UTC
  EXPECT_EQ(f.info().content_length, int64_t(text.size()));
  f.Close();  // the server serves one client at a time

  LogCapture log;
  int open_code = -9, end_code = -9;
  read_url(server.url("/pub/none.txt"), 100, open_code, end_code);
  EXPECT_EQ(open_code, 1);
  EXPECT_NE(log.all().find("Unable to open URL"), std::string::npos) << log.all();
}

}  // namespace
}  // namespace tessara::input
