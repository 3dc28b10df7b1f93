#include "engine/input/pjl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessara::pcl;

namespace {

struct pjl_result {
  bool in_pjl = true;
  std::string rest;
  pjl_settings_type settings;
  std::vector<std::string> log;
};

pjl_result run(std::string_view input) {
  pjl_result r;
  ProcessPjlLine(input, r.in_pjl, r.rest, r.settings, [&](const std::string& t) { r.log.push_back(t); });
  return r;
}

}  // namespace

TEST(Pjl, LinesAreTakenOrWaitedFor) {
  struct row { const char* input; bool in_pjl; const char* rest; const char* language; const char* copies; };
  for (const row& r : {
           row{"@PJL ENTER LANGUAGE=PCL\r\n\r\nX", false, "X", "PCL", ""},
           row{"@PJL ENTER LANGUAGE = PCLXL\n", false, "", "PCLXL", ""},
           row{"@PJL SET QTY=3\r\n@PJL", true, "@PJL", "", "3"},
           row{"@PJL SET QTY = 3\n", true, "", "", "3"},
           row{"@PJL COMMENT hello\n@", true, "@", "", ""},
           row{"@PJL\r\nX", true, "X", "", ""},
           row{"@PJL SET QTY=3", true, "@PJL SET QTY=3", "", ""},  // waits for its line feed
           row{"@PJ", true, "@PJ", "", ""},
           row{"", true, "", "", ""},
           row{"\x1b" "E", false, "\x1b" "E", "", ""},
       }) {
    const pjl_result got = run(r.input);
    EXPECT_EQ(got.in_pjl, r.in_pjl) << r.input;
    EXPECT_EQ(got.rest, r.rest) << r.input;
    EXPECT_EQ(got.settings.language, r.language) << r.input;
    EXPECT_EQ(got.settings.copies, r.copies) << r.input;
    EXPECT_TRUE(got.log.empty()) << r.input;
  }
}

TEST(Pjl, WrongPrefixEndsPjlModeWithAnError) {
  const pjl_result lower = run("@pjl enter language=pcl\n");
  EXPECT_FALSE(lower.in_pjl);
  EXPECT_EQ(lower.rest, "@pjl enter language=pcl\n");
  EXPECT_EQ(lower.log, std::vector<std::string>{"PJL error: @pjl"});
  // Text that can never become "@PJL" does not wait for a fourth byte.
  EXPECT_FALSE(run("Hi").in_pjl);
}

TEST(Pjl, OverlongLineIsPassedOverNotHeld) {
  const pjl_result r = run("@PJL COMMENT " + std::string(kMaxPjlLine * 2, 'x'));
  EXPECT_TRUE(r.in_pjl);
  EXPECT_EQ(r.rest.size(), kMaxPjlLine * 2 + 13 - kMaxPjlLine);
}

TEST(Pjl, OnlyANamedForeignLanguageStops) {
  EXPECT_EQ(ClassifyPjlLanguage(""), pjl_language::keep);
  EXPECT_EQ(ClassifyPjlLanguage("pcl"), pjl_language::pcl);
  EXPECT_EQ(ClassifyPjlLanguage("PCLXL"), pjl_language::pclxl);
  EXPECT_EQ(ClassifyPjlLanguage("hpgl2"), pjl_language::hpgl);
  EXPECT_EQ(ClassifyPjlLanguage("POSTSCRIPT"), pjl_language::other);
}

TEST(Pjl, TokensSplitAtBlanksAndEquals) {
  std::string_view line = "  SET QTY=3\r\n";
  std::vector<std::string> tokens;
  for (std::string t = NextPjlToken(line); !t.empty(); t = NextPjlToken(line)) {
    tokens.push_back(t);
    if (line.starts_with("\r")) break;
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"SET", "QTY", "=", "3"}));
}
