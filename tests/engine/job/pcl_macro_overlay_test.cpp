// PCL overlay files sent to a printer as macros: the filter's output byte
// for byte on a device that records its pass-through data, and the
// picture form on a device that takes none.
#include "engine/job/pcl_macro_overlay.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/job/emf_job.h"
#include "engine/job/zt_job.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

// An in-memory page device that takes pass-through data (or refuses it)
// and records it; PCL is not translated, as on a printer.
class recording_job final : public emf_mem_job {
 public:
  explicit recording_job(bool passes) : passes_(passes) { AlwaysTranslatePCL = false; }
  void InitJobSettings() override {
    emf_mem_job::InitJobSettings();
    TranslatePCL = false;
  }
  int Escape(gdi::Hdc dc, int escape, std::span<const uint8_t> in, gdi::Point* out) override {
    if (escape == 8 && in.size() >= 2 && in[0] == 19 && in[1] == 0) return passes_ ? 1 : 0;
    return emf_mem_job::Escape(dc, escape, in, out);
  }
  bool WriteRaw(std::string_view data) override {
    raw.append(data);
    ++writes;
    return true;
  }
  std::string raw;
  int writes = 0;

 private:
  bool passes_;
};

std::string readable(std::string s) {
  std::string out;
  for (char c : s) out += c == 27 ? std::string("~") : c == 12 ? std::string("<FF>") : std::string(1, c);
  return out;
}

class PclMacroOverlay : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string file(const std::string& name, const std::string& data) {
    const auto p = dir_.path() / name;
    test::write_file(p, data);
    return p.string();
  }
  // The raw data of one file loaded as macros from base 4000.
  std::string load(const std::string& data, std::int32_t& pages, bool permanent = false) {
    recording_job job(true);
    pcl_macro_loader loader(job);
    pages = -1;
    EXPECT_TRUE(loader.LoadPclMacroFile(file("f.pcl", data), permanent, pages, 4000));
    return readable(job.raw);
  }
};

TEST_F(PclMacroOverlay, EachPageOfTheFileBecomesAMacro) {
  std::int32_t pages = 0;
  EXPECT_EQ(load("A\fB\fC", pages),
            "~&f4001Y~&f0XA~&f1X~&f4001y9X~&f4002Y~&f0XB~&f1X~&f4002y9X~&f4003Y~&f0XC~&f1X~&f4003y9X");
  EXPECT_EQ(pages, 3);
  // A closing form feed opens a fourth, empty macro that is closed too.
  const std::string closed = load("A\fB\fC\f", pages);
  EXPECT_EQ(closed.substr(closed.find("~&f0XC")), "~&f0XC~&f1X~&f4003y9X~&f4004Y~&f0X~&f1X~&f4004y9X");
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(load("A", pages, true), "~&f4001Y~&f0XA~&f1X~&f4001y10X");
}

TEST_F(PclMacroOverlay, TheFilterDropsPageCommandsSplitsEscapesAndRepeatsSettings) {
  struct {
    const char* name;
    std::string data;
    const char* body;  // between the first "~&f0X" and the closing "~&f1X"
  } cases[] = {
      {"page commands", "\033&l1o2A\033&l6D\033&l2H\033EX", "X"},
      {"top margin repeated", "\033&l0EA\fB", "~&l0EA~&f1X~&f4001y9X~&f4002Y~&f0X~&l0EB"},
      {"combined escape split", "\033(s1p10v0s3b4148TA", "~(s1P~(s10V~(s0S~(s3B~(s4148TA"},
      // Overlay font ids are moved away from the job's; a page break
      // selects the font again.
      {"font id", "\033(19XA\fB", "~(16019XA~&f1X~&f4001y9X~&f4002Y~&f0X~(16019XB"},
      {"universal exit", "\033%-12345X@PJL ENTER LANGUAGE=PCL\r\n\033*t300RA", "~*t300RA"},
      {"media name", "\033&n6WdPlainA", "A"},
      // A terminal's colour codes print nothing and take no words; a
      // two-byte escape takes its own byte only.
      {"terminal codes", "\033[1mHeader\033[0m \033[38;5;208mPASSED\033[m", "Header PASSED"},
      {"two-byte escape", "\0339PASSED", "~9PASSED"},
      {"broken escape", "\033&l12\rA", "\rA"},
      // Blocks inside a combined escape follow their own commands; a form
      // feed in one is no page break.
      {"raster planes in one escape", "\033*b2v\033E1w\f0WZA", "~*b2V~E~*b1W<FF>~*b0WZA"},
  };
  for (const auto& c : cases) {
    std::int32_t pages = 0;
    const std::string raw = load(c.data, pages);
    const std::size_t from = raw.find("~&f0X") + 5;
    EXPECT_EQ(raw.substr(from, raw.rfind("~&f1X") - from), c.body) << c.name;
  }
}

TEST_F(PclMacroOverlay, RasterDataPassesUntouchedAcrossBlocks) {
  // 30 bytes of data holding ESC and form feeds, straddling the 2048-byte
  // block border; none of it is read as PCL.
  std::string row;
  for (int i = 0; i < 30; ++i) row += static_cast<char>(i % 3 == 0 ? 27 : i % 3 == 1 ? 12 : 'E');
  for (std::size_t at : {std::size_t{10}, std::size_t{2040}}) {
    std::string data(at, 'x');
    data += "\033*b30W" + row + "Z";
    recording_job job(true);
    pcl_macro_loader loader(job);
    std::int32_t pages = 0;
    ASSERT_TRUE(loader.LoadPclMacroFile(file("r.pcl", data), false, pages, 4000));
    EXPECT_NE(job.raw.find("\033*b30W" + row + "Z"), std::string::npos) << at;
    EXPECT_EQ(pages, 1) << at;
  }
}

TEST_F(PclMacroOverlay, ListsWithBlanksAndDevicesWithoutPassThrough) {
  const std::string form = file("form.pcl", "A\fB");
  {
    recording_job job(true);
    pcl_macro_loader loader(job);
    bool continued = false;
    std::int32_t count = 0;
    ASSERT_TRUE(loader.LoadPclMacroOverlayList("BLANK," + form + ",CONTINUE", false, continued, count, 4000));
    EXPECT_TRUE(continued);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(readable(job.raw).substr(0, 30), "~&f4001y8X~&f4002Y~&f0XA~&f1X~");
  }
  recording_job refusing(false);
  pcl_macro_loader loader(refusing);
  std::int32_t pages = 0;
  EXPECT_FALSE(loader.LoadPclMacroFile(form, false, pages, 4000));
  EXPECT_EQ(refusing.raw, "");
}

TEST_F(PclMacroOverlay, QueuedDataIsWrittenInPiecesBelow64KAtMarks) {
  recording_job job(true);
  pcl_macro_loader loader(job);
  const std::string text(40000, 't');
  ASSERT_TRUE(loader.QueueRaw(text, 3));  // a text run: the mark after it
  ASSERT_TRUE(loader.QueueRaw(std::string(30000, 'r'), 2));
  // The buffer would pass 65535 bytes: only the marked part goes.
  EXPECT_EQ(job.raw, text);
  ASSERT_TRUE(loader.QueueRaw(std::nullopt, 0));
  EXPECT_EQ(job.raw.size(), 70000u);
  EXPECT_EQ(loader.RawBuffer, "");
}

TEST_F(PclMacroOverlay, AJobEnablesThePagesMacroAtEveryPageEndOrDrawsPictures) {
  const std::string form = file("form.pcl", "FORMONE\fFORMTWO");
  const std::string text = file("t.txt", "p1\fp2\fp3\n");
  std::string log;
  SetJobLogHook([&](const std::string& line, bool) { log += line + "\n"; });
  for (bool passes : {true, false}) {
    recording_job job(passes);
    zt_job* const saved = CurrentJob;
    CurrentJob = &job;
    job.SetOverlays(form, true);
    ASSERT_TRUE(job.PrintTextFile(text));
    job.EndJob(false);
    CurrentJob = saved;
    EXPECT_EQ(job.Pages.size(), 3u);
    if (passes) {
      const std::string raw = readable(job.raw);
      // Both macros defined, then pages 1, 2, 1 of the form enabled.
      EXPECT_NE(raw.find("~&f4001Y~&f0XFORMONE~&f1X~&f4001y9X~&f4002Y~&f0XFORMTWO~&f1X~&f4002y9X"),
                std::string::npos) << raw;
      EXPECT_NE(raw.find("~&f4001y4X~&f4002y4X~&f4001y4X"), std::string::npos) << raw;
    } else {
      EXPECT_EQ(job.raw, "");
      EXPECT_NE(log.find("PCL overlay drawn as pictures: the printer takes no pass-through data: " + form),
                std::string::npos) << log;
      EXPECT_EQ(job.PageMetafileOverlay.pages.size(), 2u);
    }
  }
  SetJobLogHook({});
}

}  // namespace
}  // namespace tessara::job
