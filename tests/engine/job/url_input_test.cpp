// Inputs read from URLs through the engine: a text served plain, as gzip
// and as deflate prints the same; a missing page and a redirect to a local
// file fail with exit 1 and no output; a picture over HTTP prints as the
// same picture does from a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/engine/job/file_input_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

namespace fs = test::fs;

class UrlInput : public FileInputRun {
 protected:
  UrlInput() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      opts_.unset_env.push_back(v);
  }
  test::ProcessResult print(const std::string& pdf, const std::string& url) {
    return test::run_tessara({"/FPDF://./" + pdf, url}, opts_);
  }
  std::string text_of(const std::string& pdf) {
    return test::run_process({"pdftotext", "-layout", (dir_ / "cwd" / pdf).string(), "-"}).out;
  }
  // "width height" of each image pdfimages lists.
  std::vector<std::string> image_sizes(const std::string& pdf) {
    auto list = test::run_process({"pdfimages", "-list", (dir_ / "cwd" / pdf).string()}).out;
    std::vector<std::string> sizes;
    std::istringstream lines(list);
    std::string line;
    for (int n = 0; std::getline(lines, line); ++n) {
      if (n < 2) continue;
      std::istringstream f(line);
      std::string page, num, type, w, h;
      f >> page >> num >> type >> w >> h;
      sizes.push_back(w + " " + h);
    }
    return sizes;
  }
  test::HttpServer server_;
};

TEST_F(UrlInput, PlainGzipAndDeflateBodiesPrintTheSameText) {
  if (!test::have_program("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  std::string text;
  for (int i = 1; i <= 150; ++i) text += "Quarterly line " + std::to_string(i) + ": totals carried forward\n";
  server_.route("/r.txt", {200, {{"Content-Type", "text/plain"}}, text});
  server_.route("/g.txt", {200, {{"Content-Encoding", "gzip"}}, test::gzip_bytes(text)});
  server_.route("/d.txt", {200, {{"Content-Encoding", "deflate"}}, test::zlib_bytes(text)});
  std::string first;
  for (const char* name : {"r", "g", "d"}) {
    auto r = print(std::string(name) + ".pdf", server_.url("/" + std::string(name) + ".txt"));
    ASSERT_EQ(r.exit_code, 0) << name << "\n" << r.err;
    std::string got = text_of(std::string(name) + ".pdf");
    EXPECT_NE(got.find("Quarterly line 150: totals carried forward"), std::string::npos) << name;
    if (first.empty())
      first = got;
    else
      EXPECT_EQ(got, first) << name;
  }
}

TEST_F(UrlInput, MissingPagesAndLocalRedirectsFailWithoutOutput) {
  server_.route("/local", {302, {{"Location", "file:///etc/hostname"}}, ""});
  // A body that stops half-way is a failed job too, not half a document.
  std::string long_text(200000, 'x');
  for (std::size_t i = 80; i < long_text.size(); i += 81) long_text[i] = '\n';
  server_.route("/cut.txt", {200, {}, long_text, 100000});
  struct Case {
    const char* path;
    std::vector<int> exits;
    const char* reason;
  } cases[] = {
      {"/missing.txt", {1}, "the server answered 404"},
      {"/local", {1}, "Unable to open URL"},
      {"/cut.txt", {1, 4, 98}, "bytes remaining"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string pdf = "f" + std::to_string(++n) + ".pdf";
    auto r = print(pdf, server_.url(c.path));
    EXPECT_NE(std::find(c.exits.begin(), c.exits.end(), r.exit_code), c.exits.end())
        << c.path << " exit " << r.exit_code << "\n" << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.path << "\n" << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "cwd" / pdf)) << c.path;
  }
}

TEST_F(UrlInput, PicturesOverHttpPrintAtTheirSize) {
  TESSARA_NEEDS_CORPUS();
  if (!test::have_program("pdfimages")) GTEST_SKIP() << "pdfimages is not installed";
  const fs::path corpus = test::shared_dir() / "corpus";
  struct Case {
    fs::path file;
    const char* size;
  } cases[] = {
      {corpus / "jpeg" / "testorig.jpg", "227 149"},
      {corpus / "png" / "pngsuite" / "basn2c08.png", "32 32"},
      {corpus / "gif" / "animated-red-blue.gif", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A query after the name does not hide the picture's kind.
    std::string name = "/pic" + std::to_string(++n) + c.file.extension().string() + "?v=2";
    server_.route(name, {200, {}, test::read_file(c.file)});
    auto local = test::run_tessara({"/FPDF://./local.pdf", c.file.string()}, opts_);
    ASSERT_EQ(local.exit_code, 0) << c.file << "\n" << local.err;
    auto remote = print("remote.pdf", server_.url(name));
    ASSERT_EQ(remote.exit_code, 0) << c.file << "\n" << remote.err;
    auto sizes = image_sizes("remote.pdf");
    ASSERT_EQ(sizes.size(), 1u) << c.file;
    EXPECT_EQ(sizes, image_sizes("local.pdf")) << c.file;
    if (*c.size) {
      EXPECT_EQ(sizes[0], c.size) << c.file;
    }
  }
}

// A JPEG whose transfer breaks off is a failed input, with or without a
// picture's name (a URL is a stream either way); the same bytes sent as a
// whole (shorter) file still print what they hold, as a file cut short on
// disk does.  An empty body is no picture.
TEST_F(UrlInput, AJpegTransferThatBreaksOffFails) {
  TESSARA_NEEDS_CORPUS();
  const std::string jpeg = test::read_file(test::shared_dir() / "corpus" / "jpeg" / "testorig.jpg");
  server_.route("/broken.jpg", {200, {}, jpeg, jpeg.size() * 2 / 3});
  server_.route("/broken", {200, {}, jpeg, jpeg.size() * 2 / 3});
  server_.route("/short.jpg", {200, {}, jpeg.substr(0, jpeg.size() * 2 / 3)});
  server_.route("/empty.jpg", {200, {}, ""});
  auto broken = print("broken.pdf", server_.url("/broken.jpg"));
  EXPECT_NE(broken.exit_code, 0) << broken.err;
  EXPECT_NE(broken.err.find("bytes remaining"), std::string::npos) << broken.err;
  EXPECT_FALSE(fs::exists(dir_ / "cwd" / "broken.pdf"));
  // Where the transfer breaks (in the first block read or a later one)
  // says which failure's code the run ends with; a failure it is.
  auto unnamed = print("unnamed.pdf", server_.url("/broken"));
  EXPECT_NE(unnamed.exit_code, 0) << unnamed.err;
  EXPECT_NE(unnamed.err.find("bytes remaining"), std::string::npos) << unnamed.err;
  EXPECT_FALSE(fs::exists(dir_ / "cwd" / "unnamed.pdf"));
  auto short_file = print("short.pdf", server_.url("/short.jpg"));
  EXPECT_EQ(short_file.exit_code, 0) << short_file.err;
  auto empty = print("empty.pdf", server_.url("/empty.jpg"));
  EXPECT_EQ(empty.exit_code, 4) << empty.err;
  EXPECT_NE(empty.err.find("Empty input file"), std::string::npos) << empty.err;
}

// A markup picture may come from a URL.
TEST_F(UrlInput, MarkupPicturesComeFromUrls) {
  TESSARA_NEEDS_CORPUS();
  if (!test::have_program("pdfimages")) GTEST_SKIP() << "pdfimages is not installed";
  server_.route("/logo.png",
                {200, {}, test::read_file(test::shared_dir() / "corpus" / "png" / "pngsuite" / "basn2c08.png")});
  test::write_file(dir_ / "cwd" / "doc.ztml",
                   "<ZTML><BODY>\r\n<IMG SRC=\"" + server_.url("/logo.png") + "\" Y=2in>after\r\n");
  auto r = test::run_tessara({"/FPDF://./z.pdf", (dir_ / "cwd" / "doc.ztml").string()}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(image_sizes("z.pdf"), std::vector<std::string>{"32 32"});
}

}  // namespace
}  // namespace tessara::job
