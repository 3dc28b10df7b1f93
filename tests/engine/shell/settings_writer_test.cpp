// Writing tessara.ini and profile files through the item tables, and reading
// them back with the engine's reader.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "engine/shell/config.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/settings.h"
#include "engine/shell/settings_writer.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "tests/engine/shell/config_sandbox.h"

namespace tessara::shell {
namespace {

using testing::ConfigSandbox;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every key=value of a table as the writer formats it.
Pairs format_all(std::span<const ini_item_type> items) {
  // Keys are prefixed with their section name, e.g. General/logmax, so the same key in two
  // sections stays apart once the pairs go into a map.
  Pairs out;
  for (const auto& item : items)
    for (auto& kv : FormatIniItem(item)) out.emplace_back(std::string(IniSectionNames[item.section]) + "/" + kv.first, kv.second);
  return out;
}

// Gives an item a value unlike its default (n makes values differ between
// items).
void set_non_default(const ini_item_type& item, int n) {
  // For n = 3 and the key logmax, the text is "v3 logmax".
  const std::string text = "v" + std::to_string(n) + " " + std::string(item.key);
  // Gives the integer default plus `add` plus n % 50, counting an unparsable default as 0. For
  // example, default "100", add 3 and n = 57 give 100 + 3 + 7 = 110.
  auto whole = [&](std::int64_t add) { return parse_integer(item.default_text).value_or(0) + add + n % 50; };
  switch (item.kind) {
    case ik_char: *std::get<char*>(item.target) = item.default_text == "Q" ? 'R' : 'Q'; break;
    case ik_int32:
    case ik_int32_hexdef: *std::get<std::int32_t*>(item.target) = static_cast<std::int32_t>(whole(3)); break;
    case ik_int16: *std::get<std::int16_t*>(item.target) = static_cast<std::int16_t>(whole(3)); break;
    case ik_uint16: *std::get<std::uint16_t*>(item.target) = static_cast<std::uint16_t>(whole(3)); break;
    case ik_uint16_array: {
      auto s = std::get<std::span<std::uint16_t>>(item.target);
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(whole(3 + static_cast<int>(i)));
      break;
    }
    case ik_byte:
    // The value stays within 1..7. For example, default 0 and n = 4 give (0 + 1 + 4) % 7 + 1 = 6.
    case ik_pcl_mode: *std::get<std::uint8_t*>(item.target) = static_cast<std::uint8_t>((whole(1)) % 7 + 1); break;
    // True only when the default parses to 0, so the value is the opposite of the default.
    case ik_boolean: *std::get<bool*>(item.target) = parse_integer(item.default_text).value_or(0) == 0; break;
    case ik_real: *std::get<double*>(item.target) = parse_real(item.default_text).value_or(0) + 1.25 + n; break;
    case ik_short_string:
    case ik_long_string: *std::get<std::string*>(item.target) = text; break;
    // The field holds the ScramblePassword form of the text.
    case ik_password: *std::get<std::string*>(item.target) = ScramblePassword("pw " + text); break;
    // The value starts with a NUL, 0x01 and 0xFE, bytes that a plain string key does not carry (a
    // NUL makes the write fail, as LineBreaksAreStoredAsBarsAndANulIsRefused shows).
    case ik_hex_string: *std::get<std::string*>(item.target) = std::string("\x00\x01\xfe", 3) + text; break;
    case ik_hex_block:
    case ik_byte_list: {
      auto s = std::get<std::span<std::uint8_t>>(item.target);
      // i * 7 % 255 + 1 lies in 1..255, so no byte is zero; for example, byte 3 is 22.
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 % 255 + 1);
      break;
    }
    case ik_zstring: {
      auto s = std::get<std::span<char>>(item.target);
      std::fill(s.begin(), s.end(), '\0');
      // After zero-filling, at most size - 1 bytes are copied, so the last byte stays a
      // terminating NUL.
      std::memcpy(s.data(), text.data(), std::min(text.size(), s.size() - 1));
      break;
    }
    case ik_point: *std::get<IniPoint*>(item.target) = {static_cast<std::int16_t>(n), -7}; break;
    case ik_rect: *std::get<IniRect*>(item.target) = {1, 2, static_cast<std::int16_t>(300 + n), 400}; break;
    case ik_record: *std::get<IniRecord*>(item.target) = {n, {1, 2, 3}, -n, text}; break;
    case ik_section_list: {
      auto* list = std::get<int_string_array*>(item.target);
      // Every existing entry changes and two entries are added, so the profile gains two keys,
      // which the size check in the round-trip test allows for.
      for (auto& e : *list) e.text += ",Liberation Mono";
      list->push_back({97, "Typeface " + text});
      list->push_back({1001, "Another"});
      break;
    }
    default: break;
  }
}

class SettingsWriter : public ::testing::Test {
 protected:
  // Clears the kiosk switch even when a test fails midway, so later tests can still write the
  // settings file.
  void TearDown() override { KioskSwitch = false; }
  std::string path(const std::string& name) const { return (sandbox_.root() / name).string(); }
  ConfigSandbox sandbox_;
};

TEST_F(SettingsWriter, EveryItemOfBothTablesReadsBackAndRewritesTheSameBytes) {
  struct Case {
    const char* name;
    const TIniArray& table;
  } cases[] = {{"tessara.ini", SettingsTable()}, {"round.profile", ProfileTable()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadIniTable("", c.table, false);
    const Pairs defaults = format_all(c.table);
    int n = 0;
    // n runs from 1, giving each item its own value.
    for (const auto& item : c.table) set_non_default(item, ++n);
    const Pairs written = format_all(c.table);
    // Every single key differs from its default, so a key the reader skips
    // shows (the typeface list gains two entries besides).
    const std::map<std::string, std::string> now(written.begin(), written.end());
    // The map would also shrink if two items formatted to the same section/key.
    EXPECT_EQ(now.size(), defaults.size() + (c.name == std::string("round.profile") ? 2 : 0));
    // at() throws when a key present at defaults is missing from the changed set.
    for (const auto& [key, value] : defaults) EXPECT_NE(now.at(key), value) << key;

    const std::string file = path(c.name);
    ASSERT_TRUE(WriteIniTable(file, c.table)) << SettingsWriteError();
    const std::string bytes = test::read_file(file);
    // Even in a profile, the writer puts [General] and IniVersion=3.0 first.
    EXPECT_TRUE(bytes.starts_with("[General]\nIniVersion=3.0\n")) << bytes.substr(0, 60);

    // Defaults are restored first, so every value seen after the next read came from the file and
    // not from the records' earlier state.
    ReadIniTable("", c.table, false);
    ReadIniTable(file, c.table, false);
    EXPECT_EQ(format_all(c.table), written);
    ASSERT_TRUE(WriteIniTable(file, c.table));
    // Writing the read-back values again must give the same bytes, so reading and writing undo
    // each other for every item.
    EXPECT_EQ(test::read_file(file), bytes);
    // A stored password is a file only its owner reads.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Restores defaults before the next table or test.
    ReadIniTable("", c.table, false);
  }
}

TEST_F(SettingsWriter, SectionsFollowTheTableAndFlaggedDefaultsAreLeftOut) {
  ReadIniTable("", ProfileTable(), false);
  const std::string file = path("p.profile");
  ASSERT_TRUE(WriteIniTable(file, ProfileTable()));
  // Sections come out in table order, and General leads even in a profile.
  const IniFile ini = IniFile::load(file);
  std::vector<std::string> sections;
  for (const auto& s : ini.sections()) sections.push_back(s.name);
  EXPECT_EQ(sections, (std::vector<std::string>{"General", "Profile", "Print", "Tessara", "ByType", "ByCustom", "Fax",
                                                "Email", "PCL"}));
  // These keys are absent from a file written at defaults, unlike the keys checked below.
  EXPECT_FALSE(ini.has_key("Print", "ptr-margin-x"));
  EXPECT_FALSE(ini.has_key("Print", "print-bidi-rtl"));
  EXPECT_FALSE(ini.has_key("Tessara", "zt-switch-to"));
  // A default written "$532" never equals its decimal text.
  EXPECT_EQ(ini.value("Print", "print-bidi-flags"), "1330");
  // This key is present even at its default, and its value is 400 characters long.
  EXPECT_EQ(ini.value("Print", "printer-devmode").value_or("").size(), 400u);
  // This key is present with an empty value rather than missing: value gives "" and not an empty
  // optional.
  EXPECT_EQ(ini.value("Print", "devmode-extra"), "");
  // Without a password the file needs no protection beyond the usual.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Once the margin is off its default, it is written.
  CurrentProfile.print.ptr_margin_x = 0.5;
  ASSERT_TRUE(WriteIniTable(file, ProfileTable()));
  EXPECT_EQ(IniFile::load(file).value("Print", "ptr-margin-x"), "0.5");

  ReadIniTable("", SettingsTable(), false);
  ASSERT_TRUE(WriteIniTable(path("s.ini"), SettingsTable()));
  sections.clear();
  const IniFile settings = IniFile::load(path("s.ini"));
  for (const auto& s : settings.sections()) sections.push_back(s.name);
  // The settings file holds the settings table's own sections, in this order, with no profile
  // section among them.
  EXPECT_EQ(sections, (std::vector<std::string>{"General", "Externals", "Fax", "Fax32", "FaxMapi", "FaxWinFaxPro", "Email",
                                                "EmailCDO", "EmailMapi", "EmailOutlook", "EmailSMTP"}));
  ReadIniTable("", ProfileTable(), false);
}

TEST_F(SettingsWriter, LineBreaksAreStoredAsBarsAndANulIsRefused) {
  ReadIniTable("", ProfileTable(), false);
  const std::string file = path("notes.profile");
  // CRLF and a bare LF each become a single '|'.
  CurrentProfile.fax.notes = "first line\r\nsecond\nthird";
  ASSERT_TRUE(WriteIniTable(file, ProfileTable()));
  EXPECT_EQ(IniFile::load(file).value("Fax", "notes"), "first line|second|third");
  const std::string before = test::read_file(file);

  // The explicit length of 11 keeps the NUL and the text after it, which would otherwise read as a
  // section header in the file.
  CurrentProfile.email.subject = std::string("bad\0[Print]", 11);
  EXPECT_FALSE(WriteIniTable(file, ProfileTable()));
  // The error names the item, and the earlier file keeps its bytes.
  EXPECT_NE(SettingsWriteError().find("Email subject"), std::string::npos) << SettingsWriteError();
  EXPECT_EQ(test::read_file(file), before);
  ReadIniTable("", ProfileTable(), false);
}

TEST_F(SettingsWriter, PasswordsAreStoredDifferentlyEachTimeAndReadBackEqual) {
  // Two scrambles of one password differ, yet both unscramble to it. The 6 characters become 10.
  const std::string a = ScramblePassword("s3cret"), b = ScramblePassword("s3cret");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(UnscramblePassword(a), "s3cret");
  EXPECT_EQ(UnscramblePassword(b), "s3cret");
  EXPECT_EQ(ScramblePassword(""), "");
  // A long password keeps its key within the short string.
  const std::string long_one(300, 'x');
  // 300 characters come back as only their first 251.
  EXPECT_EQ(UnscramblePassword(ScramblePassword(long_one)), long_one.substr(0, 251));
}

TEST_F(SettingsWriter, HistoryKeepsItsSizeAndSurvivesSavingTheSettings) {
  SettingsFile = path("tessara.ini");
  ReadIniTable("", SettingsTable(), false);
  std::string lines;
  // Of the 30 history lines, only the first 25 are kept, under keys 0 to 24.
  for (int i = 0; i < 30; ++i) lines += "/docs/file" + std::to_string(i) + ".txt\n";
  ASSERT_TRUE(WriteSettingsIni());
  ASSERT_TRUE(WriteHistory(lines));
  IniFile ini = IniFile::load(SettingsFile);
  EXPECT_EQ(ini.keys("History").size(), 25u);
  EXPECT_EQ(ini.value("History", "24"), "/docs/file24.txt");
  EXPECT_FALSE(ini.has_key("History", "25"));
  EXPECT_TRUE(ini.has_key("EmailSMTP", "password"));  // the rest of the file stays

  // The blank second line still uses index 1, so the keys are 0, 2, 3 and 4.
  ASSERT_TRUE(WriteHistory("/a b.txt\n\n/c,d.txt\n/plain.txt\n/say \"hi\".txt"));
  ini = IniFile::load(SettingsFile);
  EXPECT_EQ(ini.keys("History"), (std::vector<std::string>{"0", "2", "3", "4"}));
  const std::string history = ReadHistory();
  // ReadHistory joins entries with commas and quotes any entry holding a space, comma or quote,
  // doubling the inner quotes; /plain.txt stays bare.
  EXPECT_EQ(history, "\"/a b.txt\",\"/c,d.txt\",/plain.txt,\"/say \"\"hi\"\".txt\"");

  // Saving the settings while the program runs keeps the history.
  ProgramDefaults.general.logmax = 1234;
  // Rewriting the settings from the records must keep the History section that WriteHistory
  // stored.
  ASSERT_TRUE(WriteSettingsIni());
  EXPECT_EQ(ReadHistory(), history);
  EXPECT_EQ(IniFile::load(SettingsFile).value("General", "logmax"), "1234");
}

TEST_F(SettingsWriter, KioskModeLeavesTheSettingsFileAlone) {
  SettingsFile = path("tessara.ini");
  ReadIniTable("", SettingsTable(), false);
  ASSERT_TRUE(WriteSettingsIni());
  const std::string before = test::read_file(SettingsFile);
  ProgramDefaults.general.logmax = 99;
  // With either the kiosk switch or the kiosk setting on, WriteSettingsIni reports success yet
  // writes nothing, so logmax 99 never reaches the file.
  KioskSwitch = true;
  EXPECT_TRUE(WriteSettingsIni());
  KioskSwitch = false;
  ProgramDefaults.general.kiosk = 1;
  EXPECT_TRUE(WriteSettingsIni());
  EXPECT_EQ(test::read_file(SettingsFile), before);
  ReadIniTable("", SettingsTable(), false);
}

TEST_F(SettingsWriter, ProfilesAreSavedInTheDataFolderAndRemoved) {
  ReadIniTable("", ProfileTable(), false);
  CurrentProfile.fax.to = "555 0100";
  // The profile is saved as UserDataFolder + name + ".profile".
  ASSERT_TRUE(SaveProfile("office"));
  const std::string file = UserDataFolder + "office.profile";
  EXPECT_EQ(IniFile::load(file).value("Fax", "to"), "555 0100");
  // An empty name is accepted and reports success. Removing a file that is already gone reports
  // failure.
  EXPECT_TRUE(RemoveProfile(""));
  EXPECT_TRUE(RemoveProfile("office"));
  EXPECT_FALSE(path_exists(file));
  EXPECT_FALSE(RemoveProfile("office"));
  ReadIniTable("", ProfileTable(), false);
}

// A settings file on a full file system: the write fails, the old file stays
// whole and the failure is said.  Needs a private mount namespace (root).
TEST_F(SettingsWriter, AFailedWriteKeepsTheOldFileAndSaysSo) {
  // A new mount namespace with / made private keeps the tmpfs mount from showing outside this
  // process.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs a private mount namespace to mount a small tmpfs";
  const std::string folder = path("small");
  std::filesystem::create_directories(folder);
  // 64 KiB is small enough to fill quickly.
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  SettingsFile = folder + "/tessara.ini";
  ReadIniTable("", SettingsTable(), false);
  ASSERT_TRUE(WriteSettingsIni());
  const std::string before = test::read_file(SettingsFile);
  {
    std::ofstream fill(folder + "/fill", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes 4 KiB blocks until a write or flush fails, leaving no free space.
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  ProgramDefaults.general.logmax = 777;
  EXPECT_FALSE(WriteSettingsIni());
  EXPECT_NE(SettingsWriteError().find("Unable to write " + SettingsFile), std::string::npos) << SettingsWriteError();
  // The old file keeps its bytes and no temporary file is left beside it: only fill and
  // tessara.ini remain.
  EXPECT_EQ(test::read_file(SettingsFile), before);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fill", "tessara.ini"}));
  ::umount(folder.c_str());
  // Defaults are restored for later tests.
  ReadIniTable("", SettingsTable(), false);
}

}  // namespace
}  // namespace tessara::shell
