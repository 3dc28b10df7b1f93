// The item tables against an independent transcription of the settings and
// profile vocabulary (tests/fixtures/shell/settings_tables.tsv).
#include <gtest/gtest.h>

#include <sstream>

#include "engine/shell/settings.h"
#include "tests/support/test_support.h"

namespace tessara::shell {
namespace {

struct Row {
  std::string section, key;
  int kind = 0, flag = 0;
  std::string default_text;
};

// Keeps only lines whose first cell equals `table`, in file order, because expect_table_matches
// pairs rows with items by index. Blank lines and lines starting with '#' are skipped.
std::vector<Row> fixture_rows(const std::string& table) {
  std::istringstream in(test::read_file(test::fixture_dir() / "shell" / "settings_tables.tsv"));
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    std::size_t pos = 0;
    for (int i = 0; i < 5; ++i) {
      std::size_t tab = line.find('\t', pos);
      cells.push_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    // The sixth cell is the rest of the line, so a default text that itself holds a tab stays
    // whole.
    cells.push_back(line.substr(pos));
    if (cells[0] != table) continue;
    // std::stoi throws on a kind or flag cell that is not a number, which ends the test with an
    // uncaught exception.
    rows.push_back(Row{cells[1], cells[2], std::stoi(cells[3]), std::stoi(cells[4]), cells[5]});
  }
  return rows;
}

void expect_table_matches(const TIniArray& table, const std::vector<Row>& rows) {
  // Sizes are compared first, so the indexed loop below stays inside both the table and the rows.
  ASSERT_EQ(table.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + " " + rows[i].section + "/" + rows[i].key);
    const auto& item = table[i];
    // Guards the lookup in IniSectionNames on the next line.
    ASSERT_LT(item.section, kIniSectionCount);
    EXPECT_EQ(IniSectionNames[item.section], rows[i].section);
    EXPECT_EQ(item.key, rows[i].key);
    EXPECT_EQ(item.kind, rows[i].kind);
    EXPECT_EQ(item.flag, rows[i].flag);
    EXPECT_EQ(item.default_text, rows[i].default_text);
    // Besides matching the fixture, each item must also pass ini_target_fits.
    EXPECT_TRUE(ini_target_fits(item));
  }
}

TEST(SettingsTables, SettingsTableMatchesEveryRow) {
  // The row count is pinned, so a fixture that loses or gains rows fails here and not only as a
  // size mismatch against the table.
  auto rows = fixture_rows("settings");
  // With printerconnecttimeout, printertimeout and the job limits.
  ASSERT_EQ(rows.size(), 121u);
  expect_table_matches(SettingsTable(), rows);
}

TEST(SettingsTables, ProfileTableMatchesEveryRow) {
  auto rows = fixture_rows("profile");
  ASSERT_EQ(rows.size(), 148u);  // the specified rows, markup-env, markup-base and pdf-encryption
  expect_table_matches(ProfileTable(), rows);
}

TEST(SettingsTables, SectionNamesByIndex) {
  EXPECT_EQ(IniSectionNames[0], "Main");
  EXPECT_EQ(IniSectionNames[12], "Profile");
  EXPECT_EQ(IniSectionNames[24], "General");
  EXPECT_EQ(IniSectionNames[26], "PCL");
}

// Every item of both tables fills its own field: reading a file that sets
// each key to a value unlike its default changes exactly that item.
TEST(SettingsTables, EveryItemHasItsOwnField) {
  for (const TIniArray* table : {&SettingsTable(), &ProfileTable()}) {
    // Reading the empty path puts every item back to its default, as DefaultsReachTheRecords
    // checks. before then holds each item's formatted pairs at their defaults, by index.
    ReadIniTable("", *table, false);
    std::vector<std::vector<std::pair<std::string, std::string>>> before;
    for (const auto& item : *table) before.push_back(FormatIniItem(item));
    for (std::size_t i = 0; i < table->size(); ++i) {
      const auto& item = (*table)[i];
      // Defaults are restored before each item, so the previous item's change is not counted as a
      // change of this one.
      ReadIniTable("", *table, false);
      std::string value;
      switch (item.kind) {
        // Booleans flip their default, strings become 'x' plus the key, and every other kind gets
        // a fixed text in its own form.
        case ik_boolean: value = item.default_text == "1" ? "0" : "1"; break;
        case ik_short_string:
        case ik_long_string: value = "x" + std::string(item.key); break;
        case ik_password:
        case ik_hex_string:
        case ik_hex_block: value = "4142"; break;
        case ik_point: value = "7,9"; break;
        case ik_section_list: value = "999=Other,auto"; break;
        default: value = "77"; break;
      }
      // A one-item span lets SetTableKey match only this item, so any other item that changes must
      // share its target field.
      ASSERT_EQ(SetTableKey(std::span(&item, 1), item.key, value), SetKeyResult::set) << item.key;
      for (std::size_t j = 0; j < table->size(); ++j) {
        if (j == i) {
          EXPECT_NE(FormatIniItem((*table)[j]), before[j]) << item.key;
        } else {
          EXPECT_EQ(FormatIniItem((*table)[j]), before[j]) << item.key << " also changed " << (*table)[j].key;
        }
      }
    }
  }
  // Defaults are restored, so later tests do not see the last item's value.
  ReadIniTable("", SettingsTable(), false);
  ReadIniTable("", ProfileTable(), false);
}

TEST(SettingsTables, DefaultsReachTheRecords) {
  ReadIniTable("", SettingsTable(), false);
  ReadIniTable("", ProfileTable(), false);
  EXPECT_EQ(ProgramDefaults.externals.paramstessara, "/minimize ");
  EXPECT_EQ(ProgramDefaults.general.lookaheadbufsize, 16384);
  EXPECT_TRUE(ProgramDefaults.general.allowbangs);
  EXPECT_EQ(ProgramDefaults.email_smtp.sslport, 465);
  EXPECT_EQ(CurrentProfile.print.print_bidi_flags, 0x532);
  EXPECT_EQ(CurrentProfile.tessara.preview_org, (IniPoint{-32768, -32768}));
  EXPECT_DOUBLE_EQ(CurrentProfile.tessara.pclbang_right, -1.0);
  EXPECT_DOUBLE_EQ(CurrentProfile.pcl.vmi, 8.0);
  ASSERT_EQ(CurrentProfile.pcl.pcl_typeface.size(), 18u);
  // This is the third entry of the 18-entry typeface list: a number paired with its text.
  EXPECT_EQ(CurrentProfile.pcl.pcl_typeface[2], (int_string{5, "CG Times,Times New Roman,auto"}));
  EXPECT_EQ(CurrentProfile.pcl.pcl_typeface.back(), (int_string{2632, "MingLiu,auto"}));
}

}  // namespace
}  // namespace tessara::shell
