// The MERGE= and CONVERT= post steps through the real program: fax TIFFs
// merged into one file, PDF pages turned into TIFF pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

// A 1-bit uncompressed fax page of 64 x 32 pixels whose n-th row is black.
std::string fax_tiff(int n) {
  std::string t = "II*";
  t.push_back('\0');
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) t.push_back(char((v >> (8 * i)) & 255));
  };
  put(8, 4);
  const int entries = 11;
  const uint32_t after_ifd = 8 + 2 + entries * 12 + 4, resolution = after_ifd, pixels = after_ifd + 16;
  put(entries, 2);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put(tag, 2);
    put(type, 2);
    put(count, 4);
    put(value, 4);
  };
  entry(256, 3, 1, 64);
  entry(257, 3, 1, 32);
  entry(258, 3, 1, 1);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 0);  // white is zero
  entry(273, 4, 1, pixels);
  entry(278, 3, 1, 32);
  entry(279, 4, 1, 8 * 32);
  entry(282, 5, 1, resolution);
  entry(283, 5, 1, resolution + 8);
  entry(296, 3, 1, 2);
  put(0, 4);
  for (uint32_t v : {204u, 1u, 196u, 1u}) put(v, 4);
  for (int row = 0; row < 32; ++row) t += std::string(8, row == n % 32 ? '\xff' : '\0');
  return t;
}

int directories(const fs::path& tif) {
  const auto r = run_process({"tiffinfo", tif.string()});
  int n = 0;
  for (size_t at = 0; (at = r.out.find("TIFF Directory", at)) != std::string::npos; ++at) ++n;
  return n;
}

class PostSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"tiffinfo", "pdftoppm"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // The TIFF files left below the temporary folder.
  std::vector<std::string> tiffs_in_temp() const {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(box / "tmp"))
      if (e.path().extension() == ".tif") left.push_back(e.path().string());
    return left;
  }
  EngineSandbox box;
};

TEST_F(PostSteps, TifMergeJoinsTwoHundredFaxFilesIntoOne) {
  std::vector<std::string> args = {"-q", "/MERGE=TIFMERGE", "/FTIF://./merged.tif"};
  for (int i = 0; i < 200; ++i) {
    const std::string name = "fax" + std::to_string(1000 + i) + ".tif";
    write_file(box.work() / name, fax_tiff(i));
    args.push_back(name);
  }
  const auto r = box.run(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(directories(box.work() / "merged.tif"), 200);
}

// A TIFF is merged whatever the case of its ".tif" or ".tiff": the inputs
// become the one file at the output's name, and no numbered file beside it.
TEST_F(PostSteps, TifMergeTakesTiffNamesInEveryCase) {
  const std::vector<std::vector<std::string>> rows = {
      {"x1.tiff", "x2.TIFF"}, {"a.tif", "b.Tiff"}, {"c.TIF", "d.tiff", "e.tif"}};
  for (const auto& inputs : rows) {
    SCOPED_TRACE(inputs.front() + " " + inputs.back());
    std::vector<std::string> args = {"-q", "/MERGE=TIFMERGE", "/FTIF://./out.tif"};
    for (size_t i = 0; i < inputs.size(); ++i) {
      write_file(box.work() / inputs[i], fax_tiff(int(i)));
      args.push_back(inputs[i]);
    }
    write_file(box.work() / "out.tif", "an earlier file");
    const auto r = box.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(directories(box.work() / "out.tif"), int(inputs.size()));
    EXPECT_FALSE(fs::exists(box.work() / "out0001.tif"));
    fs::remove(box.work() / "out0001.tif");
  }
}

// The merged copy in the temporary folder goes when the run ends, whether
// the run succeeded or not: merged jobs do not pile up there.
TEST_F(PostSteps, TifMergeLeavesNoCopyInTheTemporaryFolder) {
  for (int i = 0; i < 3; ++i) write_file(box.work() / ("f" + std::to_string(i) + ".tif"), fax_tiff(i));
  for (const char* target : {"/FTIF://./m.tif", "/FTIF://./m.tif", "/FTIF://./no/such/folder/m.tif"}) {
    SCOPED_TRACE(target);
    box.run({"-q", "/MERGE=TIFMERGE", target, "f0.tif", "f1.tif", "f2.tif"});
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(box / "tmp"))
      if (e.path().filename().string().starts_with("ZtMerge")) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
  EXPECT_EQ(directories(box.work() / "m.tif"), 3);
}

// The fax files made of inputs that are no TIFF are the run's own: none is
// left beside an input, in its folder or another, whatever the run's form.
TEST_F(PostSteps, TifMergeLeavesNoFaxFileBesideItsInputs) {
  fs::create_directories(box.work() / "in");
  write_file(box.work() / "in/two.txt", "first\fsecond\n");
  write_file(box.work() / "one.txt", "only\n");
  write_file(box.work() / "fax.tif", fax_tiff(3));
  ASSERT_EQ(box.run({"-q", "/FPDF://./in/doc.pdf", "one.txt"}).exit_code, 0);
  struct Row {
    std::vector<std::string> args;
    int pages;
  };
  const Row rows[] = {
      {{"/MERGE=TIFMERGE", "in/two.txt"}, 2},
      {{"/MERGE=TIFMERGE", "in/two.txt", "one.txt"}, 3},
      {{"/MERGE=TIFMERGE", "fax.tif", "in/two.txt"}, 3},
      // Two inputs of one name in one run keep their pages apart.
      {{"/MERGE=TIFMERGE", "one.txt", "in/../one.txt"}, 2},
      {{"/MERGE=TIFMERGE", "/CONVERT=PDF2TIF", "in/doc.pdf", "in/two.txt"}, 3},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"-q", "/FTIF://./out/m.tif"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(args[2] + " " + args.back());
    fs::remove_all(box.work() / "out");
    fs::create_directories(box.work() / "out");
    const auto r = box.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(directories(box.work() / "out/m.tif"), row.pages);
    for (const char* left : {"one.tif", "in/two.tif", "in/doc.tif", "fax0001.tif", "one0001.tif"})
      EXPECT_FALSE(fs::exists(box.work() / left)) << left;
    std::vector<std::string> beside;
    for (const auto& e : fs::recursive_directory_iterator(box.work()))
      if (e.path().extension() == ".tif" && e.path() != box.work() / "fax.tif" && e.path() != box.work() / "out/m.tif")
        beside.push_back(e.path().string());
    EXPECT_EQ(beside, std::vector<std::string>{});
    EXPECT_EQ(tiffs_in_temp(), std::vector<std::string>{});
  }
}

TEST_F(PostSteps, Pdf2TifTurnsEachPageIntoATiffPage) {
  write_file(box.work() / "three.txt", "first\fsecond\fthird\n");
  ASSERT_EQ(box.run({"-q", "/FPDF://./three.pdf", "three.txt"}).exit_code, 0);
  // Converted and merged: one TIFF of three pages.
  auto r = box.run({"-q", "/CONVERT=PDF2TIF", "/MERGE=TIFMERGE", "/FTIF://./three.tif", "three.pdf"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(directories(box.work() / "three.tif"), 3);
  // Converted alone: one file per page, named by the page.
  const std::string log = (box / "convert.log").string();
  r = box.run({"-q", "-debug", "-LOG=" + log, "/CONVERT=PDF2TIF", "/FTIF://./p1.tif,TIF://./p2.tif,TIF://./p3.tif",
               "three.pdf"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string text = read_file(log);
  EXPECT_NE(text.find("ConvertPdf2Tif created 3 files for three, files are"), std::string::npos) << text;
  EXPECT_NE(text.find("three_Page_3.tif"), std::string::npos) << text;
  for (const char* page : {"p1.tif", "p2.tif", "p3.tif"}) EXPECT_EQ(directories(box.work() / page), 1) << page;
  // The converted pages were the run's own.
  EXPECT_EQ(tiffs_in_temp(), std::vector<std::string>{});
  // Nor is the folder they were drawn in.
  for (const auto& e : fs::recursive_directory_iterator(box / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("poststep")) << e.path();
}

// The conversion takes a PDF by what it holds: a PDF under another name is
// turned into its pages, a text named ".pdf" is printed as the text it is.
TEST_F(PostSteps, Pdf2TifTakesAPdfByWhatItHolds) {
  write_file(box.work() / "three.txt", "first\fsecond\fthird\n");
  ASSERT_EQ(box.run({"-q", "/FPDF://./three.pdf", "three.txt"}).exit_code, 0);
  fs::copy_file(box.work() / "three.pdf", box.work() / "three.dat");
  write_file(box.work() / "memo.pdf", "Just a memo\n");
  for (const auto& [name, pages] : {std::pair<std::string, int>{"three.dat", 3}, {"memo.pdf", 1}}) {
    SCOPED_TRACE(name);
    fs::remove(box.work() / "out.tif");
    const auto r = box.run({"-q", "/CONVERT=PDF2TIF", "/MERGE=TIFMERGE", "/FTIF://./out.tif", name});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(directories(box.work() / "out.tif"), pages);
  }
}

TEST_F(PostSteps, Pdf2TifPutsEveryPageOfAPdfIntoTheOneTiffNamed) {
  write_file(box.work() / "six.txt", "page 1\fpage 2\fpage 3\fpage 4\fpage 5\fpage 6\n");
  ASSERT_EQ(box.run({"-q", "/FPDF://./six.pdf", "six.txt"}).exit_code, 0);
  // One output named for one PDF of six pages: all six go into it, and the
  // helper programs say nothing on a quiet console.
  // Run after run, the converted pages go with their run.
  for (int round = 0; round < 2; ++round) {
    fs::remove(box.work() / "p.tif");
    const auto r = box.run({"-q", "/CONVERT=PDF2TIF", "/FTIF://./p.tif", "six.pdf"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(directories(box.work() / "p.tif"), 6);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tiffs_in_temp(), std::vector<std::string>{});
  }
}

// PostScript printed to a file named ".pdf" is distilled into the PDF its
// name promises; the copy Ghostscript reads is the run's own, so a ".ps"
// file of the same name beside the output stays as it was.
TEST_F(PostSteps, PostScriptToAPdfNameLeavesTheFilesBesideIt) {
  if (!have_program("gs") || !have_program("pdftotext")) GTEST_SKIP() << "Ghostscript or poppler missing";
  write_file(box.work() / "report.ps", "KEEP ME\n");
  write_file(box.work() / "in.ps", "%!PS\n/Times-Roman findfont 12 scalefont setfont\n72 720 moveto (Distilled) show\nshowpage\n");
  const auto r = box.run({"-q", "-vlevel=raw", "-f./report.pdf", "in.ps"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(run_process({"pdftotext", (box.work() / "report.pdf").string(), "-"}).out.find("Distilled"), std::string::npos);
  EXPECT_EQ(read_file(box.work() / "report.ps"), "KEEP ME\n");
  for (const auto& e : fs::recursive_directory_iterator(box / "tmp"))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

}  // namespace
}  // namespace tessara::test
