#include "engine/languages/pcl/pcl_converter.h"
#include "tests/engine/languages/pcl/recording_sink.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessara::pcl;

namespace {

using test::recording_sink;

// The text after the document header's LEGACY tag.
std::string body(const std::string& ztml) {
  const auto at = ztml.find("<LEGACY>");
  return at == std::string::npos ? std::string() : ztml.substr(at + 8);
}

}  // namespace

TEST(PclConverter, FirstTextCarriesTheWholePositionAndTagsAreTriggered) {
  recording_sink sink;
  pcl_converter c(sink, {});
  ASSERT_TRUE(c.Convert("\x1b" "EHi\x1b&a+10C!\x1b&l1O"));
  // No paper in the stream: the header names the one the page is laid out on.
  EXPECT_EQ(sink.out.rfind("<ZTML><PAGESIZE PAPER=1 ORIENTATION=PORTRAIT LINESPACING=12pt>", 0), 0u) << sink.out;
  EXPECT_NE(sink.out.find("<FONT FACE=\"Courier,CourierPS,Courier New,auto\" POINTSIZE=12 PITCH=7.2pt"),
            std::string::npos)
      << sink.out;
  // ESC E resets the font after the header: the body starts with a fresh
  // FONT tag, then the text with its markers.
  const std::string b = body(sink.out);
  EXPECT_EQ(b.rfind("\x1a</FONT>\x1a<FONT FACE=", 0), 0u) << b;
  EXPECT_EQ(b.substr(b.find("Rotation=0>") + 11),
            "\x1a<GOTO x=18pt>\x1a<GOTO y=45pt align=base>Hi\x1a<GOTO x=+72pt>!"
            // The orientation ends the page, then its tags stand outside LEGACY.
            "\f\x1a</legacy><pagesize orientation=landscape><legacy>"
            "\x1a</legacy><BODY topmargin=0.5in LEFTMARGIN=0.2in><legacy>");
}

TEST(PclConverter, AFailedWriteOrARefusedDialogStopsTheConversionNotTheProcess) {
  recording_sink sink;
  pcl_converter_hooks hooks;
  int asked = 0;
  hooks.choose_printer = [&] {
    ++asked;
    return false;
  };
  pcl_converter c(sink, {}, hooks);
  c.ask_for_printer = true;
  EXPECT_FALSE(c.Convert("\x1b" "EHi"));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(sink.out, "");
  EXPECT_FALSE(c.Convert("more"));  // stays stopped

  recording_sink failing;
  failing.fail = true;
  pcl_converter d(failing, {});
  EXPECT_FALSE(d.Convert("\x1b" "EHi"));
}

TEST(PclConverter, NestedConversionSwapsTheWholeStateAndBackUnchanged) {
  recording_sink outer_sink, inner_sink;
  pcl_converter outer(outer_sink, {});
  // Landscape, a secondary font shifted in, a macro stored and an escape
  // cut in the middle.
  ASSERT_TRUE(outer.Convert("\x1b" "E\x1b&l1O\x1b)10U\x0e\x1b&f3y0XM\x1b&f1XA\x1b&a1"));
  const std::string pending = outer.pending;
  ASSERT_FALSE(pending.empty());

  pcl_converter nested(inner_sink, {});
  outer.SwapState(nested);
  // `outer` now runs a fresh conversion of its own.
  EXPECT_TRUE(outer.pending.empty());
  EXPECT_EQ(outer.current.orientation, 0);
  EXPECT_EQ(outer.FindMacro(3), nullptr);
  ASSERT_TRUE(outer.Convert("\x1b" "EOverlay\f"));
  outer.SwapState(nested);

  EXPECT_EQ(outer.pending, pending);
  EXPECT_EQ(outer.current.orientation, 1);
  EXPECT_EQ(outer.current.active_slot, 1);
  ASSERT_NE(outer.FindMacro(3), nullptr);
  const std::size_t before = outer_sink.out.size();
  ASSERT_TRUE(outer.Convert("0HB"));  // completes ESC&a10H: 1 pt right of the landscape edge
  EXPECT_EQ(outer_sink.out.substr(before), "\x1a<GOTO x=15.4pt>B");
  // The nested pages went to the outer sink (the writer stays with its
  // converter), never to the fresh one's.
  EXPECT_NE(outer_sink.out.find("Overlay"), std::string::npos);
  EXPECT_EQ(inner_sink.out, "");
}
