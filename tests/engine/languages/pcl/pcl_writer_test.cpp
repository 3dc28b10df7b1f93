#include "engine/languages/pcl/pcl_writer.h"
#include "engine/languages/pcl/pcl_parser.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessara::pcl;

namespace {

struct recording_sink : pcl_markup_sink {
  bool write(std::string_view z) override {
    out += z;
    return true;
  }
  std::string out;
};

struct fixture {
  pcl_type s = MakeDefaultPclState({});
  recording_sink sink;
  pcl_writer w{sink, s};
  fixture() {
    ApplyPclPageSize(s);
    w.legacy_state = 1;
  }
};

}  // namespace

TEST(PclWriter, MarkersWaitForThePageAndCarryTheFullPosition) {
  fixture f;
  SetCursorX(f.s, false, 3, &f.w);
  SetCursorX(f.s, true, 1, &f.w);
  EXPECT_EQ(f.sink.out, "");  // nothing on the page yet
  f.w.MarkPageUsed();
  EXPECT_EQ(f.sink.out, "\x1a<GOTO x=306pt>\x1a<GOTO y=45pt align=base>");
  f.sink.out.clear();
  SetCursorX(f.s, true, -10, &f.w);  // left of 0: absolute to the page's edge
  SetCursorY(f.s, true, 1.0 / 3, &f.w);
  EXPECT_EQ(f.sink.out, "\x1a<GOTO x=18pt>\x1a<GOTO y=+24pt>");
}

TEST(PclWriter, TabsLineFeedsAndPageEnds) {
  fixture f;
  f.s.page_used = 1;
  f.s.cursor_x = 1.3;  // column 13 moves 3 columns, to 16
  ASSERT_TRUE(f.w.ControlCode('\t'));
  EXPECT_NEAR(f.s.cursor_x, 1.6, 1e-9);
  ASSERT_TRUE(f.w.ControlCode('\t'));
  EXPECT_NEAR(f.s.cursor_x, 2.4, 1e-9);
  f.s.cursor_x = 0;
  f.sink.out.clear();
  ASSERT_TRUE(f.w.ControlCode('\t'));
  EXPECT_EQ(f.sink.out, "\x1a<GOTO x=+57.6pt>");

  // 60 lines fit from the default top; the 61st LF becomes a form feed.
  fixture g;
  g.s.page_used = 1;
  EnsureCursorY(g.s);
  for (int i = 0; i < 59; ++i) ASSERT_TRUE(g.w.ControlCode('\n'));
  EXPECT_EQ(g.w.page_number, 1);
  EXPECT_NEAR(g.s.cursor_y, (0.75 + 59) / 6, 1e-9);
  ASSERT_TRUE(g.w.ControlCode('\n'));
  EXPECT_EQ(g.w.page_number, 2);
  EXPECT_EQ(g.s.page_used, 0);
  EXPECT_NEAR(g.s.cursor_y, 0.75 / 6, 1e-9);
}

TEST(PclWriter, LineTerminationAddsEachCodeOnce) {
  fixture f;
  f.s.page_used = 1;
  f.s.line_termination = 3;
  f.s.cursor_x = 2;
  EnsureCursorY(f.s);
  const double y = f.s.cursor_y;
  ASSERT_TRUE(f.w.ControlCode('\n'));
  EXPECT_EQ(f.s.cursor_x, 0);
  EXPECT_NEAR(f.s.cursor_y, y + 1.0 / 6, 1e-9);
  ASSERT_TRUE(f.w.ControlCode('\r'));
  EXPECT_NEAR(f.s.cursor_y, y + 2.0 / 6, 1e-9);
}

TEST(PclWriter, PageTagsAreBracketedAndStreamNamesStayInert) {
  fixture f;
  ASSERT_TRUE(f.w.MediaNameData("\x64\"><ATTACH SRC=\"secret.txt\">\x1a"));
  EXPECT_EQ(f.sink.out, "\x1a</legacy><pagesize media=\"ATTACH SRC=secret.txt\"><legacy>");
  EXPECT_EQ(f.w.legacy_state, 1);
  f.sink.out.clear();
  f.s.left_margin = 1;
  f.s.page_used = 1;
  ASSERT_TRUE(f.w.ApplyMargins());
  EXPECT_EQ(f.sink.out, "\x1a</legacy><BODY topmargin=0.5in LEFTMARGIN=1.25in><GOTO x=90pt><legacy>");
  f.w.defining_macro = 1;  // a macro being recorded writes nothing
  f.sink.out.clear();
  ASSERT_TRUE(f.w.ApplyMargins());
  EXPECT_EQ(f.sink.out, "");
}

TEST(PclWriter, ParsedCursorCommandsBecomeMarkers) {
  // After "Hello", ESC&a2160h1440V goes 3 inches right of the margin (216 pt
  // plus the 18 pt offset) and 2 inches below the top of the text area.
  struct marking_parser : pcl_parser {
    using pcl_parser::pcl_parser;
    bool OutputText(std::string_view) override {
      current.page_used = 1;
      return true;
    }
  };
  recording_sink sink;
  marking_parser p(MakeDefaultPclState({}));
  pcl_writer w(sink, p.current);
  w.legacy_state = 1;
  p.marks = &w;
  ASSERT_TRUE(p.Feed("\x1b&a1440V"));
  EXPECT_EQ(sink.out, "");  // nothing on the page yet
  ASSERT_TRUE(p.Feed("Hello\x1b&a2160h1440V"));
  EXPECT_EQ(sink.out, "\x1a<GOTO x=234pt>\x1a<GOTO y=180pt align=base>");
}
