// The run layout's drawing calls, seen through a recording context: what
// text or glyphs go to the device, in which order, at which x.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/job/zt_job.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/dc_text.h"

namespace tessara::job {
namespace {

struct text_call {
  int32_t x, y;
  uint32_t options;
  std::u16string text;
  std::string face;
  std::vector<int32_t> dx;
};

class recording_dc : public gdi::Dc {
 public:
  explicit recording_dc(std::vector<text_call>* calls)
      : gdi::Dc(gdi::DcKind::info, gdi::device_for_page(8500, 11000, 300, 300, gdi::PixelFormat::mono1)),
        calls_(calls) {}
  bool ext_text_out_w(int32_t x, int32_t y, uint32_t options, const gdi::Rect*, std::u16string_view text,
                      std::span<const int32_t> dx) override {
    auto font = gdi::selected_font(*this);
    calls_->push_back({x, y, options, std::u16string(text), font ? font->face_name() : "",
                       std::vector<int32_t>(dx.begin(), dx.end())});
    return true;
  }
  bool text_out_w(int32_t x, int32_t y, std::u16string_view text) override {
    return ext_text_out_w(x, y, 0, nullptr, text, {});
  }
  // The NOT FOUND mark is a box: recorded as a call of its own.
  bool rectangle(int32_t l, int32_t t, int32_t, int32_t) override {
    calls_->push_back({l, t, 0, u"[box]", "", {}});
    return true;
  }

 private:
  std::vector<text_call>* calls_;
};

class recording_job : public zt_job {
 public:
  recording_job() {
    DC = gdi::register_dc(std::make_unique<recording_dc>(&calls));
    OpenState = 1;
    PageNumber = 1;
  }
  ~recording_job() override { gdi::delete_dc(DC); }
  int StartPage(gdi::Hdc) override { return 1; }
  int EndPage(gdi::Hdc) override { return 1; }
  int EndDoc(gdi::Hdc) override { return 1; }
  bool DeleteDC(gdi::Hdc) override { return true; }
  std::vector<text_call> calls;
};

// The characters drawn on the first line, left to right.
std::u16string shown_left_to_right(std::vector<text_call> calls) {
  if (calls.empty()) return {};
  const int32_t y = calls[0].y;
  std::erase_if(calls, [&](const text_call& c) { return c.y > y + 20; });
  std::stable_sort(calls.begin(), calls.end(), [](const text_call& a, const text_call& b) { return a.x < b.x; });
  std::u16string out;
  for (const auto& c : calls) out += c.text;
  return out;
}

// A job's Settings are the process's parameters: what a test sets there is
// put back, so that the next test starts from the same parameters.
class RunLayout : public ::testing::Test {
 protected:
  void TearDown() override { shell::CommandParameters = saved_; }

 private:
  shell::parameter_type saved_ = shell::CommandParameters;
};

TEST_F(RunLayout, LinesWithRightToLeftTextFollowTheBidirectionalOrder) {
  // shin lamed vav final-mem ("shalom"), ayin vav lamed final-mem ("olam").
  const std::string shalom = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", olam = "\xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D";
  const std::u16string v_shalom = u"\u05DD\u05D5\u05DC\u05E9", v_olam = u"\u05DD\u05DC\u05D5\u05E2";
  struct {
    std::string text;
    bool rtl_paragraph;
    std::u16string shown;
  } cases[] = {
      // A right-to-left run inside a left-to-right line: its words swap.
      {"abc " + shalom + " " + olam + " def", false, u"abc " + v_olam + u" " + v_shalom + u" def"},
      // A pure Hebrew line: its first word is the rightmost.
      {shalom + " " + olam, false, v_olam + u" " + v_shalom},
      // A right-to-left paragraph keeps the spaces between its runs.
      {"abc " + shalom + " def", true, u"def " + v_shalom + u" abc"},
  };
  for (const auto& c : cases) {
    recording_job job;
    job.Settings.right_to_left = c.rtl_paragraph;
    ASSERT_TRUE(job.WriteData(c.text + "\n", 3, 0, true));
    ASSERT_EQ(job.CloseJob(false, false), -1);
    ASSERT_FALSE(job.calls.empty());
    for (const auto& call : job.calls) EXPECT_FALSE(call.options & gdi::eto::glyph_index);
    EXPECT_EQ(shown_left_to_right(job.calls), c.shown) << c.text;
  }
}

TEST_F(RunLayout, ChopDrawsWhatFitsAndConsumesTheWholeRun) {
  recording_job job;
  ASSERT_TRUE(job.EnsureOpen());
  job.Pitch = 6;  // 25 dots a cell at 300 dpi
  job.FontPointSize = 10;
  job.PageMetrics.dpi_x = job.PageMetrics.dpi_y = 300;
  ASSERT_TRUE(job.CreateTextFont());
  const std::u16string long_run(5000, u'x');
  struct {
    std::u16string run;
    std::u16string drawn;
  } cases[] = {
      {u"ABCDEFGHIJKLMNOPQRSTUVWXYZ", u"ABCDEFGHIJKL"},
      {u"ABCDEFGHIJKLM", u"ABCDEFGHIJKL"},
      {long_run, long_run.substr(0, 12)},
      // Pieces split by the NOT FOUND mark: the line still ends at the bound.
      {u"ABCDE\U0010FFFDFGHIJKLMNOPQRS", u"ABCDE[box]FGHIJK"},
  };
  for (const auto& c : cases) {
    job.calls.clear();
    job.CurrentX = 0;
    job.ColumnNumber = job.TabColumn = 1;
    EXPECT_EQ(job.DrawTextRun(c.run, 0, 301, 3, 0), int32_t(c.run.size()));
    std::u16string drawn;
    for (const auto& call : job.calls) drawn += call.text;
    EXPECT_EQ(drawn, c.drawn);
  }
}

// A device that cannot place characters (as a PDF page) still gets the
// Hebrew letters in display order.
class no_placement_job : public recording_job {
 public:
  uint32_t GetCharacterPlacementW(gdi::Hdc, std::u16string_view, int32_t, gdi::CharacterPlacement&,
                                  uint32_t) override {
    return 0;
  }
};

TEST_F(RunLayout, WithoutCharacterPlacementHebrewComesInDisplayOrder) {
  no_placement_job job;
  ASSERT_TRUE(job.WriteData("abc \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D (1)\n", 3, 0, true));
  ASSERT_EQ(job.CloseJob(false, false), -1);
  ASSERT_EQ(job.calls.size(), 1u);
  EXPECT_FALSE(job.calls[0].options & gdi::eto::glyph_index);
  // The number after the Hebrew word belongs to its right-to-left run.
  EXPECT_EQ(job.calls[0].text, u"abc (1) \u05DD\u05D5\u05DC\u05E9");
}

TEST_F(RunLayout, FixedPitchColumnsAndVisibleStandInsForUnknownCharacters) {
  recording_job job;
  // Two lines: plain text, then a character no installed face holds
  // between two letters.
  ASSERT_TRUE(job.WriteData("ABCDEFGH\nX\xF4\x8F\xBF\xBDY\n", 3, 0, true));
  ASSERT_EQ(job.CloseJob(false, false), -1);
  ASSERT_GE(job.calls.size(), 4u);
  EXPECT_EQ(job.calls[0].text, u"ABCDEFGH");
  EXPECT_EQ(job.calls[1].text, u"X");
  EXPECT_EQ(job.calls[2].text, u"[box]");  // the NOT FOUND mark, never a silent gap
  EXPECT_EQ(job.calls[3].text, u"Y");
  // Each column is one cell of the fixed pitch; the mark stands inside its
  // cell.
  const int32_t cell = (job.calls[3].x - job.calls[1].x) / 2;
  EXPECT_GT(cell, 0);
  EXPECT_GT(job.calls[2].x, job.calls[1].x + cell - 1);
  EXPECT_LT(job.calls[2].x, job.calls[3].x);
  EXPECT_GT(job.calls[1].y, job.calls[0].y);
}

TEST_F(RunLayout, FixedPitchCharactersLandOnTheColumnGridWithoutDrift) {
  recording_job job;
  ASSERT_TRUE(job.EnsureOpen());
  job.Pitch = 5.5;  // 22.9166... dots a cell at 300 dpi: every edge is rounded
  job.FontPointSize = 10;
  job.PageMetrics.dpi_x = job.PageMetrics.dpi_y = 300;
  ASSERT_TRUE(job.CreateTextFont());
  const double cell = 5.5 * 300 / 72;
  auto grid = [&](int column) { return NearestInt((column - 1) * cell); };
  // Lines that start at the first column and further in, long enough for
  // rounding to drift if the cells were summed.
  for (const int column : {1, 7, 40}) {
    std::u16string line;
    for (int i = 0; i < 70; ++i) line.push_back(char16_t(u'!' + (i * 7) % 90));
    job.calls.clear();
    job.ColumnNumber = job.TabColumn = column;
    job.CurrentX = grid(column);
    EXPECT_EQ(job.DrawTextRun(line, 0, 100000, 1, 0), int32_t(line.size()));
    std::u16string drawn;
    int k = 0;
    for (const auto& call : job.calls) {
      drawn += call.text;
      ASSERT_EQ(call.dx.size(), call.text.size());
      int32_t x = call.x;
      for (const int32_t advance : call.dx) {
        EXPECT_EQ(x, grid(column + k)) << "column " << column << ", character " << k;
        x += advance;
        ++k;
      }
      EXPECT_EQ(x, grid(column + k)) << "end of the call, column " << column;
    }
    EXPECT_EQ(drawn, line);
    EXPECT_EQ(job.CurrentX, grid(column + k));
    EXPECT_EQ(job.ColumnNumber, column + k);
  }
}

}  // namespace
}  // namespace tessara::job
