// TIFF files merged without decoding: the pages of the merged file decode to
// the inputs' pages (strips, tiles, big-endian files, EXIF directories),
// damaged or unfit inputs leave no file and say why, and a target that is
// also an input survives a refused merge.
#include <gtest/gtest.h>

#include "engine/input/image/dib_load.h"
#include "engine/input/image/tiff_merge.h"
#include "tests/support/test_support.h"

namespace tessara::image {
namespace {

namespace fs = test::fs;

fs::path tiffs() { return test::shared_dir() / "corpus" / "tiff"; }

std::vector<Dib> pages_of(const fs::path& file) {
  std::string data = test::read_file(file);
  return ReadImageFileDibs(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

struct merge_run {
  bool ok;
  std::string log;
};

merge_run merge(const fs::path& target, const std::vector<fs::path>& inputs) {
  std::string names;
  for (const auto& p : inputs) names += p.string() + "\n";
  merge_run r{};
  r.ok = MergeTifs(target.string(), names, [&](const std::string& line) { r.log += line + "\n"; });
  return r;
}

TEST(TiffMerge, MergedPagesDecodeToTheInputs) {
  TESSARA_NEEDS_CORPUS();
  test::TempDir dir;
  struct Case {
    std::vector<const char*> inputs;
  } cases[] = {
      {{"G4.TIF", "G4S.TIF"}},                                 // big-endian fax pages
      {{"testfax4.tiff", "quad-tile.jpg.tiff"}},               // JPEG tiles
      {{"test_two_ifds.tif", "rgb8-lzw-pc.tif", "bitonal.tif"}},  // chains, EXIF, three files
      {{"gray8-lzw-mac.tif", "strike.tif"}},                   // EXIF in a big-endian file
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<fs::path> inputs;
    std::vector<Dib> expected;
    for (const char* name : c.inputs) {
      inputs.push_back(tiffs() / name);
      for (auto& page : pages_of(inputs.back())) expected.push_back(std::move(page));
    }
    const fs::path target = dir / ("m" + std::to_string(++n) + ".tif");
    auto r = merge(target, inputs);
    ASSERT_TRUE(r.ok) << c.inputs[0] << "\n" << r.log;
    EXPECT_NE(r.log.find("Debug:  MergeTifs files ["), std::string::npos) << r.log;
    auto merged = pages_of(target);
    ASSERT_EQ(merged.size(), expected.size()) << c.inputs[0] << ": " << LastImageError();
    for (std::size_t i = 0; i < merged.size(); ++i) EXPECT_TRUE(merged[i] == expected[i]) << c.inputs[0] << " page " << i;
    // Byte for byte: the inputs follow one another unchanged but for offsets.
    EXPECT_EQ(fs::file_size(target), [&] {
      std::uintmax_t total = 0;
      for (const auto& p : inputs) total += fs::file_size(p);
      return total;
    }());
  }
  // tiffcmp, where installed, finds each page equal to its input.
  if (test::have_program("tiffcmp") && test::have_program("tiffsplit")) {
    auto split = test::run_process({"tiffsplit", (dir / "m1.tif").string(), (dir / "part").string()});
    ASSERT_EQ(split.exit_code, 0) << split.err;
    EXPECT_EQ(test::run_process({"tiffcmp", (tiffs() / "G4.TIF").string(), (dir / "partaaa.tif").string()}).exit_code, 0);
    EXPECT_EQ(test::run_process({"tiffcmp", (tiffs() / "G4S.TIF").string(), (dir / "partaab.tif").string()}).exit_code, 0);
  }
}

TEST(TiffMerge, UnfitInputsLeaveNoFileAndSayWhy) {
  TESSARA_NEEDS_CORPUS();
  test::TempDir dir;
  test::write_file(dir / "junk.tif", "This is not a picture at all, only some text.\n");
  std::string cut = test::read_file(tiffs() / "testfax4.tiff");
  test::write_file(dir / "cut.tif", cut.substr(0, cut.size() / 2));
  std::string big = "II\x2b";
  big += std::string("\0\x08\0\0\0\0\0\0\0\0\0\0\0", 13);
  test::write_file(dir / "bigtiff.tif", big);
  const fs::path le = tiffs() / "testfax4.tiff";
  struct Case {
    fs::path second;
    const char* reason;
  } cases[] = {
      {dir / "junk.tif", "not a TIFF file"},
      {dir / "cut.tif", "outside the file"},
      {dir / "bigtiff.tif", "BigTIFF"},
      {tiffs() / "G4.TIF", "byte order"},
      {tiffs() / "test_ifd_loop_to_self.tif", "loops"},
      {tiffs() / "test_ifd_loop_to_first.tif", "loops"},
      {tiffs() / "test_ifd_loop_subifd.tif", "loops"},
  };
  for (const auto& c : cases) {
    const fs::path target = dir / "out.tif";
    auto r = merge(target, {le, c.second});
    EXPECT_FALSE(r.ok) << c.second;
    EXPECT_NE(r.log.find("MergeTifs refused " + c.second.string() + ": "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(c.reason), std::string::npos) << c.second << "\n" << r.log;
    EXPECT_FALSE(fs::exists(target)) << c.second;
  }
  // The Part's own refusals.
  EXPECT_NE(merge(dir / "o.tif", {le}).log.find("must have more than 1 file name"), std::string::npos);
  EXPECT_NE(merge(dir / "o.tif", {le, dir / "none.tif"}).log.find("does not exist"), std::string::npos);
  EXPECT_NE(merge({}, {le, le}).log.find("no file to merge into"), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

TEST(TiffMerge, ATargetThatIsAnInputIsNeverLost) {
  TESSARA_NEEDS_CORPUS();
  test::TempDir dir;
  const fs::path a = dir / "a.TIF";
  fs::copy_file(tiffs() / "testfax4.tiff", a);
  const std::string before = test::read_file(a);
  // Refused: the input stays as it was.  (An upper-case extension is
  // written as ".tif", so name the input as the merge will.)
  const fs::path target = dir / "a.tif";
  fs::rename(a, target);
  EXPECT_FALSE(merge(target, {target, tiffs() / "test_ifd_loop_to_self.tif"}).ok);
  EXPECT_EQ(test::read_file(target), before);
  // Merged into itself: both pages.
  auto r = merge(dir / "a.TIF", {target, tiffs() / "bitonal.tif"});
  ASSERT_TRUE(r.ok) << r.log;
  EXPECT_EQ(pages_of(target).size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "a.TIF"));
}

}  // namespace
}  // namespace tessara::image
