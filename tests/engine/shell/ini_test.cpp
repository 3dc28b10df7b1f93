// Reading ini files through item tables: every kind round-trips through its
// text form, only-present reading, whole-section lists, setting by name.
#include <gtest/gtest.h>

#include "engine/shell/ini_file.h"
#include "engine/shell/settings.h"
#include "tests/support/test_support.h"

namespace tessara::shell {
namespace {

// One field of every kind.
struct AllKinds {
  char c = 0;
  std::int32_t i32 = 0, i32h = 0;
  std::int16_t i16 = 0;
  std::uint16_t u16 = 0;
  std::array<std::uint16_t, 3> arr{};
  std::string sstr, pass, hexs, lstr;
  std::uint8_t byte = 0, mode = 0;
  bool flag = false;
  double real = 0;
  std::array<std::uint8_t, 8> block{}, blist{};
  IniPoint pt;
  IniRect rc;
  std::array<char, 6> z{};
  IniRecord rec;
  int_string_array list;
};

TIniArray all_kinds_table(AllKinds& r) {
  auto item = [](std::string_view key, IniItemKind kind, IniTarget t, std::string_view def, std::int32_t size = 0) {
    return ini_item_type{sec_Main, 0, key, static_cast<std::uint8_t>(kind), t, size, def};
  };
  return {
      item("c", ik_char, &r.c, "q"),
      item("i32", ik_int32, &r.i32, "5"),
      item("i16", ik_int16, &r.i16, "6"),
      item("i32h", ik_int32_hexdef, &r.i32h, "$532"),
      item("u16", ik_uint16, &r.u16, "7"),
      item("arr", ik_uint16_array, std::span<std::uint16_t>(r.arr), "8", 6),
      item("sstr", ik_short_string, &r.sstr, "short"),
      item("byte", ik_byte, &r.byte, "9"),
      item("flag", ik_boolean, &r.flag, "1"),
      item("mode", ik_pcl_mode, &r.mode, "2"),
      item("real", ik_real, &r.real, "3"),
      item("block", ik_hex_block, std::span<std::uint8_t>(r.block), "", 8),
      item("pass", ik_password, &r.pass, "", 256),
      item("blist", ik_byte_list, std::span<std::uint8_t>(r.blist), "1,2", 8),
      item("pt", ik_point, &r.pt, "-32768"),
      item("rc", ik_rect, &r.rc, "4"),
      item("z", ik_zstring, std::span<char>(r.z), "zz", 6),
      item("rec", ik_record, &r.rec, "t,1,2,3,4,5"),
      item("hexs", ik_hex_string, &r.hexs, ""),
      item("lstr", ik_long_string, &r.lstr, "long"),
      item("list-", ik_section_list, &r.list, "1=one|2=two"),
  };
}

std::string write_ini(const TIniArray& table) {
  IniFile ini;
  for (const auto& item : table)
    for (const auto& [k, v] : FormatIniItem(item)) ini.set(IniSectionNames[item.section], k, v);
  return ini.text();
}

TEST(IniTable, MissingFileGivesEveryDefault) {
  AllKinds r;
  auto table = all_kinds_table(r);
  ASSERT_TRUE(ReadIniTable("/nonexistent/none.ini", table, false));
  EXPECT_EQ(r.c, 'q');
  EXPECT_EQ(r.i32, 5);
  EXPECT_EQ(r.i16, 6);
  EXPECT_EQ(r.i32h, 0x532);
  EXPECT_EQ(r.arr, (std::array<std::uint16_t, 3>{8, 8, 8}));
  EXPECT_EQ(r.sstr, "short");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.mode, 2);
  EXPECT_DOUBLE_EQ(r.real, 3);
  EXPECT_EQ(r.blist[0], 1);
  EXPECT_EQ(r.blist[1], 2);
  EXPECT_EQ(r.pt, (IniPoint{-32768, -32768}));
  EXPECT_EQ(r.rc, (IniRect{4, 4, 4, 4}));
  EXPECT_STREQ(r.z.data(), "zz");
  EXPECT_EQ(r.rec, (IniRecord{1, {2, 3, 4}, 5, "t"}));
  EXPECT_EQ(r.list, (int_string_array{{1, "one"}, {2, "two"}}));
}

TEST(IniTable, EveryKindRoundTrips) {
  test::TempDir dir;
  AllKinds r;
  auto table = all_kinds_table(r);
  r.c = 'Z';
  r.i32 = -2147483647 - 1;
  r.i16 = -32768;
  r.i32h = 0x7FFFFFFF;
  r.u16 = 65535;
  r.arr = {1, 65535, 3};
  r.sstr = "a b=c;d";
  r.byte = 255;
  r.flag = false;
  r.mode = 1;
  r.real = -1.25e-7;
  r.block = {0, 0xFF, 0x10, 1, 0, 0, 0, 0xAB};
  r.pass = std::string("p\0\xff w", 5);
  r.blist = {10, 200, 3, 0, 0, 0, 0, 0};
  r.pt = {-5, 32767};
  r.rc = {-1, -2, 300, 400};
  r.z = {'a', 'b', 'c', 'd', 'e', 0};
  r.rec = {-7, {0, 128, 255}, 123456, "text"};
  r.hexs = std::string("\x00\x01\xfe", 3);
  r.lstr = std::string(1000, 'L') + " with = and ; in it";
  r.list = {{3, "three"}, {-1, "minus,auto"}};
  const AllKinds want = r;
  test::write_file(dir / "all.ini", write_ini(table));

  r = AllKinds{};
  ASSERT_TRUE(ReadIniTable((dir / "all.ini").string(), table, false));
  EXPECT_EQ(r.c, want.c);
  EXPECT_EQ(r.i32, want.i32);
  EXPECT_EQ(r.i16, want.i16);
  EXPECT_EQ(r.i32h, want.i32h);
  EXPECT_EQ(r.u16, want.u16);
  EXPECT_EQ(r.arr, want.arr);
  EXPECT_EQ(r.sstr, want.sstr);
  EXPECT_EQ(r.byte, want.byte);
  EXPECT_EQ(r.flag, want.flag);
  EXPECT_EQ(r.mode, want.mode);
  EXPECT_DOUBLE_EQ(r.real, want.real);
  EXPECT_EQ(r.block, want.block);
  EXPECT_EQ(r.pass, want.pass);
  EXPECT_EQ(r.blist, want.blist);
  EXPECT_EQ(r.pt, want.pt);
  EXPECT_EQ(r.rc, want.rc);
  EXPECT_STREQ(r.z.data(), "abcde");
  EXPECT_EQ(r.rec, want.rec);
  EXPECT_EQ(r.hexs, want.hexs);
  EXPECT_EQ(r.lstr, want.lstr);
  // The defaults 1 and 2 stay, 3 and -1 are appended.
  EXPECT_EQ(r.list, (int_string_array{{1, "one"}, {2, "two"}, {3, "three"}, {-1, "minus,auto"}}));
}

TEST(IniTable, BadTextsAreBoundedOrDefaulted) {
  test::TempDir dir;
  AllKinds r;
  auto table = all_kinds_table(r);
  test::write_file(dir / "bad.ini",
                   "[Main]\n"
                   "i32=12abc\n"            // no number: default
                   "i16=$7F\n"              // hexadecimal accepted
                   "u16=0x10\n"
                   "real=x\n"
                   "flag=maybe\n"
                   "block=0102030405060708090A0B0C\n"  // longer than the block: cut
                   "pass=414\n"             // odd length: last digit ignored
                   "z=toolongvalue\n"       // cut to 5 characters + terminator
                   "sstr=" + std::string(300, 's') + "\n");
  ReadIniTable((dir / "bad.ini").string(), table, false);
  EXPECT_EQ(r.i32, 5);
  EXPECT_EQ(r.i16, 0x7F);
  EXPECT_EQ(r.u16, 16);
  EXPECT_DOUBLE_EQ(r.real, 3);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.block, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(r.pass, "A");
  EXPECT_STREQ(r.z.data(), "toolo");
  EXPECT_EQ(r.sstr.size(), 255u);
}

TEST(IniTable, OnlyPresentTouchesOnlyKeysInTheFile) {
  test::TempDir dir;
  AllKinds r;
  auto table = all_kinds_table(r);
  test::write_file(dir / "empty.ini", "");
  r.i32 = 42;
  r.pt = {1, 2};
  ReadIniTable((dir / "empty.ini").string(), table, true);
  EXPECT_EQ(r.i32, 42);
  EXPECT_EQ(r.c, 0);

  // A point needs both of its keys; the keys match without regard to case.
  test::write_file(dir / "some.ini", "[MAIN]\nI32=7\npt_x=9\nrc_left=1\nrc_right=2\nrc_top=3\nrc_bottom=4\n");
  ReadIniTable((dir / "some.ini").string(), table, true);
  EXPECT_EQ(r.i32, 7);
  EXPECT_EQ(r.pt, (IniPoint{1, 2}));
  EXPECT_EQ(r.rc, (IniRect{1, 3, 2, 4}));
  EXPECT_EQ(r.sstr, "");
}

TEST(IniTable, PclTypefaceListMerges) {
  test::TempDir dir;
  test::write_file(dir / "p.profile",
                   "[PCL]\npcl-typeface-5=Arial,auto\nPCL-TYPEFACE-99=Extra,auto=ignored\n");
  ReadIniTable((dir / "p.profile").string(), ProfileTable(), false);
  const auto& list = CurrentProfile.pcl.pcl_typeface;
  ASSERT_EQ(list.size(), 19u);
  EXPECT_EQ(list[0], (int_string{0, "LinePrinter,Courier,CourierPS,Courier New,auto"}));
  EXPECT_EQ(list[1].number, 3);
  EXPECT_EQ(list[2], (int_string{5, "Arial,auto"}));
  EXPECT_EQ(list[3].number, 6);
  EXPECT_EQ(list.back(), (int_string{99, "Extra,auto"}));
  ReadIniTable("", ProfileTable(), false);
}

TEST(SetKey, SameKeyInSeveralSections) {
  ReadIniTable("", SettingsTable(), false);
  ReadIniTable("", ProfileTable(), false);
  EXPECT_EQ(SetDefaultsKey("FROM", "Ann"), SetKeyResult::set);
  for (const std::string* f : {&ProgramDefaults.fax32.from, &ProgramDefaults.fax_mapi.from,
                               &ProgramDefaults.fax_winfaxpro.from, &ProgramDefaults.email_cdo.from,
                               &ProgramDefaults.email_mapi.from, &ProgramDefaults.email_outlook.from,
                               &ProgramDefaults.email_smtp.from})
    EXPECT_EQ(*f, "Ann");
  EXPECT_EQ(SetProfileKey("from", "\xEF\xBB\xBF  Bob"), SetKeyResult::set);
  EXPECT_EQ(CurrentProfile.fax.from, "Bob");
  EXPECT_EQ(CurrentProfile.email.from, "Bob");
  EXPECT_EQ(SetProfileKey("nosuchkey", "1"), SetKeyResult::not_found);
}

TEST(SetKey, BooleansByName) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {{"0", false}, {"", false}, {"00", false}, {"1", true}, {"2", true}, {"on", true}, {" 0", false}};
  for (const auto& c : cases) {
    ProgramDefaults.general.quiet = !c.want;
    EXPECT_EQ(SetDefaultsKey("quiet", c.value), SetKeyResult::set);
    EXPECT_EQ(ProgramDefaults.general.quiet, c.want) << "value '" << c.value << "'";
  }
}

TEST(SetKey, NumbersByName) {
  ReadIniTable("", ProfileTable(), false);
  EXPECT_EQ(SetProfileKey("pscopies", "3"), SetKeyResult::set);
  EXPECT_EQ(CurrentProfile.profile.pscopies, 3);
  EXPECT_EQ(SetProfileKey("print-bidi-flags", "$10"), SetKeyResult::set);
  EXPECT_EQ(CurrentProfile.print.print_bidi_flags, 16);
  EXPECT_EQ(SetProfileKey("VMI", "7.5"), SetKeyResult::set);
  EXPECT_DOUBLE_EQ(CurrentProfile.pcl.vmi, 7.5);
  // Not a number: reported, nothing changed.
  for (const char* bad : {"three", "", "3x", "99999999999999999999"}) {
    EXPECT_EQ(SetProfileKey("pscopies", bad), SetKeyResult::bad_value) << bad;
    EXPECT_EQ(CurrentProfile.profile.pscopies, 3);
  }
  EXPECT_EQ(SetProfileKey("port", "x"), SetKeyResult::bad_value);
  EXPECT_EQ(SetProfileKey("printfont-height", "tall"), SetKeyResult::bad_value);
  EXPECT_EQ(SetProfileKey("preview-org", "10,20"), SetKeyResult::set);
  EXPECT_EQ(CurrentProfile.tessara.preview_org, (IniPoint{10, 20}));
  EXPECT_EQ(SetProfileKey("preview-org", "10"), SetKeyResult::bad_value);
  ReadIniTable("", ProfileTable(), false);
}

TEST(SetKey, TextKindsByName) {
  AllKinds r;
  auto table = all_kinds_table(r);
  EXPECT_EQ(SetTableKey(table, "sstr", std::string(400, 'x')), SetKeyResult::set);
  EXPECT_EQ(r.sstr.size(), 255u);
  EXPECT_EQ(SetTableKey(table, "block", "FF01"), SetKeyResult::set);
  EXPECT_EQ(r.block[0], 0xFF);
  EXPECT_EQ(r.block[1], 1);
  EXPECT_EQ(SetTableKey(table, "c", ""), SetKeyResult::set);
  EXPECT_EQ(r.c, 0);
  EXPECT_EQ(SetTableKey(table, "c", "xy"), SetKeyResult::set);
  EXPECT_EQ(r.c, 'x');
  EXPECT_EQ(SetTableKey(table, "arr", "4"), SetKeyResult::set);
  EXPECT_EQ(r.arr, (std::array<std::uint16_t, 3>{4, 4, 4}));
}

}  // namespace
}  // namespace tessara::shell
