// The run layout's drawing calls, seen through a recording context: what
// text or glyphs go to the device, in which order, at which x.
#include <gtest/gtest.h>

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
};

class recording_dc : public gdi::Dc {
 public:
  explicit recording_dc(std::vector<text_call>* calls)
      : gdi::Dc(gdi::DcKind::info, gdi::device_for_page(8500, 11000, 300, 300, gdi::PixelFormat::mono1)),
        calls_(calls) {}
  bool ext_text_out_w(int32_t x, int32_t y, uint32_t options, const gdi::Rect*, std::u16string_view text,
                      std::span<const int32_t>) override {
    auto font = gdi::selected_font(*this);
    calls_->push_back({x, y, options, std::u16string(text), font ? font->face_name() : ""});
    return true;
  }
  bool text_out_w(int32_t x, int32_t y, std::u16string_view text) override {
    return ext_text_out_w(x, y, 0, nullptr, text, {});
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

TEST(RunLayout, AHebrewWordIsDrawnAsGlyphsInVisualOrder) {
  recording_job job;
  // "abc shalom": the Hebrew letters shin, lamed, vav, final mem.
  ASSERT_TRUE(job.WriteData("abc \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\n", 3, 0, true));
  ASSERT_EQ(job.CloseJob(false, false), -1);
  ASSERT_EQ(job.calls.size(), 1u);
  const text_call& call = job.calls[0];
  EXPECT_TRUE(call.options & gdi::eto::glyph_index);
  // Glyph ids of the letters in the face that drew them.
  gdi::LogFont lf;
  lf.height = -50;
  lf.face_name = call.face;
  auto font = gdi::Font::create(lf, 300, 300);
  ASSERT_TRUE(font);
  const std::u16string visual = u"abc \u05DD\u05D5\u05DC\u05E9";  // left to right
  ASSERT_EQ(call.text.size(), visual.size());
  for (size_t i = 0; i < visual.size(); ++i)
    EXPECT_EQ(call.text[i], font->glyph_index(visual[i])) << i;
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

TEST(RunLayout, WithoutCharacterPlacementHebrewComesInDisplayOrder) {
  no_placement_job job;
  ASSERT_TRUE(job.WriteData("abc \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D (1)\n", 3, 0, true));
  ASSERT_EQ(job.CloseJob(false, false), -1);
  ASSERT_EQ(job.calls.size(), 1u);
  EXPECT_FALSE(job.calls[0].options & gdi::eto::glyph_index);
  // The number after the Hebrew word belongs to its right-to-left run.
  EXPECT_EQ(job.calls[0].text, u"abc (1) \u05DD\u05D5\u05DC\u05E9");
}

TEST(RunLayout, FixedPitchColumnsAndVisibleStandInsForUnknownCharacters) {
  recording_job job;
  // Two lines: plain text, then a character no installed face holds
  // between two letters.
  ASSERT_TRUE(job.WriteData("ABCDEFGH\nX\xF4\x8F\xBF\xBDY\n", 3, 0, true));
  ASSERT_EQ(job.CloseJob(false, false), -1);
  ASSERT_GE(job.calls.size(), 4u);
  EXPECT_EQ(job.calls[0].text, u"ABCDEFGH");
  EXPECT_EQ(job.calls[1].text, u"X");
  EXPECT_EQ(job.calls[2].text, u"\u00BF");  // never a silent gap
  EXPECT_EQ(job.calls[3].text, u"Y");
  // Each column is one cell of the fixed pitch.
  const int32_t cell = job.calls[2].x - job.calls[1].x;
  EXPECT_GT(cell, 0);
  EXPECT_EQ(job.calls[3].x - job.calls[2].x, cell);
  EXPECT_GT(job.calls[1].y, job.calls[0].y);
}

}  // namespace
}  // namespace tessara::job
