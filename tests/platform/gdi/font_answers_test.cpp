// fontconfig's answers kept between runs: read back while nothing they came
// from changed, dropped when something did.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/gdi/font_answers.h"
#include "platform/gdi/font_registry.h"
#include "tests/support/test_support.h"

namespace tessara::gdi {
namespace {

using tessara::test::read_file;
using tessara::test::TempDir;
namespace fs = std::filesystem;

// A home and cache folder of the test's own; a "later run" is reset().
class FontAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CACHE_HOME", "FC_LANG"})
      if (const char* s = std::getenv(v)) saved_[v] = s;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::unsetenv("FC_LANG");
    font_answers::reset();
  }
  void TearDown() override {
    for (const char* v : {"HOME", "XDG_CACHE_HOME", "FC_LANG"}) {
      auto it = saved_.find(v);
      if (it == saved_.end())
        ::unsetenv(v);
      else
        ::setenv(v, it->second.c_str(), 1);
    }
    font_answers::reset();
  }
  std::string stored_text() {
    for (const auto& e : fs::directory_iterator(home_ / "cache" / "tessara"))
      if (e.path().filename().string().rfind("font-answers-", 0) == 0) {
        std::string text = read_file(e.path());
        if (text.rfind("tessara font answers", 0) == 0) return text;
      }
    return {};
  }

  TempDir home_;
  std::map<std::string, std::string> saved_;
};

TEST_F(FontAnswers, ReadByALaterRunWhileNothingChanged) {
  font_answers::keep("k1", "=first");
  font_answers::keep("k2", "-");
  font_answers::keep("tab\tkey", "=x");
  font_answers::keep("k3", "line\nbreak");
  font_answers::reset();
  EXPECT_EQ(font_answers::find("k1"), "=first");
  EXPECT_EQ(font_answers::find("k2"), "-");
  EXPECT_EQ(font_answers::find("tab\tkey"), std::nullopt);
  EXPECT_EQ(font_answers::find("k3"), std::nullopt);
  EXPECT_EQ(font_answers::find("k4"), std::nullopt);
}

TEST_F(FontAnswers, DroppedByANewFontFolderAndKeptApartPerLanguage) {
  font_answers::keep("k", "=before");
  // A user's font folder that did not exist when the answer was taken.
  fs::create_directories(home_ / ".local" / "share" / "fonts");
  font_answers::reset();
  EXPECT_EQ(font_answers::find("k"), std::nullopt);

  font_answers::keep("k", "=after");
  ::setenv("FC_LANG", "de", 1);
  font_answers::reset();
  EXPECT_EQ(font_answers::find("k"), std::nullopt);
  font_answers::keep("k", "=german");
  ::unsetenv("FC_LANG");
  font_answers::reset();
  EXPECT_EQ(font_answers::find("k"), "=after");
}

TEST_F(FontAnswers, ADamagedFileIsIgnored) {
  font_answers::keep("k", "=kept");
  std::string text = stored_text();
  ASSERT_NE(text.find("\na\tk\t=kept\n"), std::string::npos);
  for (const auto& e : fs::directory_iterator(home_ / "cache" / "tessara"))
    tessara::test::write_file(e.path(), text.substr(0, text.size() / 2) + "\nbogus line\n");
  font_answers::reset();
  EXPECT_EQ(font_answers::find("k"), std::nullopt);
}

TEST_F(FontAnswers, FilesOfOtherSettingsAreBoundedOldestFirst) {
  const fs::path dir = home_ / "cache" / "tessara";
  fs::create_directories(dir);
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 40; ++i) {
    const fs::path f = dir / ("font-answers-old" + std::to_string(i));
    tessara::test::write_file(f, "x");
    fs::last_write_time(f, now - std::chrono::hours(1000 - i));
  }
  tessara::test::write_file(dir / "unrelated", "x");
  fs::last_write_time(dir / "unrelated", now - std::chrono::hours(2000));
  font_answers::keep("k", "=new");
  EXPECT_NE(stored_text().find("=new"), std::string::npos);
  std::size_t answers = 0;
  for (const auto& e : fs::directory_iterator(dir))
    answers += e.path().filename().string().rfind("font-answers-", 0) == 0;
  EXPECT_EQ(answers, 32u);
  EXPECT_FALSE(fs::exists(dir / "font-answers-old0"));  // the oldest went
  EXPECT_TRUE(fs::exists(dir / "font-answers-old39"));
  EXPECT_TRUE(fs::exists(dir / "unrelated"));
}

TEST_F(FontAnswers, FaceMatchesAndCharacterSearchesAreKept) {
  LogFont lf;
  lf.face_name = "Tessara Answer Probe";
  auto m = match_face(lf);
  ASSERT_TRUE(m);
  auto family = find_family_for_char(U'\u4E2D', PitchOrder::proportional_first, {});
  ASSERT_TRUE(family);
  const std::string text = stored_text();
  EXPECT_NE(text.find("tessara answer probe"), std::string::npos);
  EXPECT_NE(text.find("=" + m->path + '\x1f'), std::string::npos);
  EXPECT_NE(text.find("\t=" + *family + "\n"), std::string::npos);
  // What fontconfig read is recorded, so a later change drops the answers.
  EXPECT_NE(text.find("\np\t"), std::string::npos);
}

}  // namespace
}  // namespace tessara::gdi
