// A received job's input is its file: the name its client gave it (an LPD
// N line, an FTP upload's name, a dropped file's name, a "!FILE" name) is
// text, never variables, a wildcard or a list the engine follows; it is
// kept with its "$" written "_".  A name a wildcard matched on disk is never
// expanded again, in the owner's own runs too, while the variables and
// wildcards the owner types still expand.  No name it is kept under
// begins with "-", which a later run would take for a switch.
// Test time-out: 900 seconds
#include <gtest/gtest.h>

#include "tests/services/received_service.h"

namespace tessara::test {
namespace {

constexpr const char* kVictim = "VICTIM-TEXT";
constexpr const char* kSecret = "SECRET-PW";

// The path written as a name with no "/": each "/" as "${47}", a leading
// "." of a part as "${46}".
std::string as_codes(const std::string& path) {
  std::string name;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') name += "${47}";
    else if (path[i] == '.' && (i == 0 || path[i - 1] == '/')) name += "${46}";
    else name += path[i];
  }
  return name;
}

// A name that leads, once expanded, from any folder a road keeps a job in
// up to "/" (climbing past it stays there) and down to `target`.
std::string climbing_to(const fs::path& target) {
  std::string name;
  for (int i = 0; i < 10; ++i) name += "${46}${46}${47}";
  return name + as_codes(target.string().substr(1));
}

// Files another user keeps: none may be read or removed by a received job.
struct Victims {
  explicit Victims(const fs::path& home)
      : folder(home / "victim"), keep(folder / "keep.txt"), other(folder / "other.txt"),
        profile(home / ".config" / "tessara" / "mail.profile") {
    fs::create_directories(folder);
    fs::create_directories(profile.parent_path());
    write_file(keep, std::string(kVictim) + " keep\n");
    write_file(other, std::string(kVictim) + " other\n");
    write_file(profile, std::string("[Email]\npassword=") + kSecret + "\n");
  }
  void expect_untouched() const {
    for (const fs::path& f : {keep, other, profile}) {
      EXPECT_TRUE(fs::exists(f)) << f << " was removed";
    }
  }
  fs::path folder, keep, other, profile;
};

// The client names of the table, each one job.
std::vector<std::pair<std::string, std::string>> client_names(const Victims& v) {
  return {
      {"climb to a file", climbing_to(v.keep)},
      {"climb to a folder's files", climbing_to(v.folder) + "${47}*"},
      {"climb to a hidden profile", climbing_to(v.profile)},
      {"a wildcard", "?"},
      {"a list", "@list"},
      {"a list file", "x.manifest"},
      // Kept as "_EMAIL=...": the owner's "tessara ... *" in the folder
      // would take it for a switch and mail the other files away.
      {"a switch", "-EMAIL=attacker@example.com"},
  };
}

// What every job holds: its mark, then lines naming the victims, which a
// run that took the job for a list of names would print.
std::string job_text(size_t i, const Victims& v) {
  return "JOB" + std::to_string(i) + "MARK\n" + v.keep.string() + "\n" + v.profile.string() + "\n";
}

// The text of the regular files directly in the folders, and their names.
std::string text_of(const std::vector<fs::path>& folders, std::vector<std::string>* names = nullptr) {
  std::string text;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (!e.is_regular_file()) continue;
      text += read_file(e.path());
      if (names) names->push_back(e.path().filename().string());
    }
  }
  return text;
}

enum class entry { lpd_real_name, lpd_keep, ftp, despooler, ztdespool, listener_file };

struct Entry {
  const char* name;
  road r;
  entry e;
};

std::string entry_name(const ::testing::TestParamInfo<Entry>& i) { return i.param.name; }
void PrintTo(const Entry& e, std::ostream* os) { *os << e.name; }

class ReceivedNames : public ::testing::TestWithParam<Entry> {};

// Every entry x every client name, with the engine printing: nothing
// outside the job's own file is read or removed, every job prints its own
// text, and no name kept holds a "${".  A queue that keeps its files hands
// them to its owner, whose "tessara -d <folder>/*" prints and removes those
// files and only them.
TEST_P(ReceivedNames, AClientsNameNeverLeadsToAnotherFile) {
  const Entry& en = GetParam();
  if (ftp_skipped(en.r)) GTEST_SKIP();
  ServiceSetup setup;
  setup.print_to = "/F@OUT@/o.prn";
  if (en.e == entry::lpd_real_name) setup.queue_lines = "RealName=1\n";
  if (en.e == entry::lpd_keep) setup.queue_lines = "RealName=1\nDataToFile=1\n";
  ReceivingService s(en.r, setup);
  EngineSandbox& sb = s.sandbox();
  // Raw output, each job's under a name of its own.
  write_file(sb.config_dir() / "master.profile", "[Profile]\noverwrite=protect\n[Print]\nprint-level=raw\n");
  const Victims v(sb.root());
  const auto names = client_names(v);
  ASSERT_TRUE(s.start());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string text = job_text(i, v);
    if (en.e == entry::listener_file) {
      ASSERT_TRUE(s.send("!FILE /F" + names[i].second + "\n" + text + "!FILE /Fdone" + std::to_string(i) + ".txt\nDONE\n"))
          << names[i].first << "\n" << s.log();
    } else if (en.r == road::lpd) {
      // The client's name for its data file: the N line after its print line.
      const std::string df = "dfA" + std::to_string(100 + i) + "client";
      ASSERT_TRUE(eventually(
          [&] { return lpd_print(s.port(), "office", "Hclient\nPalice\nl" + df + "\nN" + names[i].second + "\n", {{df, text}}); },
          std::chrono::seconds(20)))
          << names[i].first << "\n" << s.log();
    } else {
      ASSERT_TRUE(s.send(text, names[i].second)) << names[i].first << "\n" << s.log();
    }
  }
  const std::vector<fs::path> outputs = en.e == entry::lpd_keep ? std::vector<fs::path>{s.out(), s.work()}
                                                                  : std::vector<fs::path>{s.out()};
  // Each job done: its text printed (kept), or the listener's last subjob written.
  auto all_done = [&] {
    const std::string text = text_of(outputs);
    if (en.e == entry::listener_file) {
      // Its last subjob written, or the job failed (a refused name) and kept.
      size_t ended = 0;
      for (size_t i = 0; i < names.size(); ++i) ended += fs::exists(s.out() / ("done" + std::to_string(i) + ".txt"));
      const std::string log = s.log();
      for (size_t at = log.find("Received job kept in "); at != std::string::npos; at = log.find("Received job kept in ", at + 1))
        ++ended;
      return ended >= names.size();
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (text.find("JOB" + std::to_string(i) + "MARK") == std::string::npos) return false;
    }
    return true;
  };
  const bool done = eventually(all_done, std::chrono::seconds(180));
  const std::string log = s.log();
  s.stop();
  EXPECT_TRUE(done) << log;
  v.expect_untouched();
  std::vector<std::string> kept;
  const std::string printed = text_of(outputs, &kept);
  EXPECT_EQ(printed.find(kVictim), std::string::npos) << printed;
  EXPECT_EQ(printed.find(kSecret), std::string::npos) << printed;
  for (const std::string& name : kept) {
    EXPECT_EQ(name.find("${"), std::string::npos) << name;
    EXPECT_NE(name.front(), '-') << name;
  }
  if (en.e != entry::lpd_keep) return;

  // The owner prints the kept files from a folder of their own.
  const fs::path owner = sb.root() / "owner";
  fs::create_directories(owner);
  std::vector<std::string> moved;
  for (const fs::path& folder : outputs) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (!e.is_regular_file() || read_file(e.path()).find("MARK") == std::string::npos) continue;
      fs::rename(e.path(), owner / e.path().filename());
      moved.push_back(e.path().filename().string());
    }
  }
  ASSERT_EQ(moved.size(), names.size()) << log;
  const fs::path prn = sb.root() / "prn";
  fs::create_directories(prn);
  const ProcessResult r =
      sb.run({"-q", "-d", "-vlevel=raw", "-protect", "-f" + (prn / "o.prn").string(), (owner / "*").string()});
  v.expect_untouched();
  const std::string owned = text_of({prn});
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_NE(owned.find("JOB" + std::to_string(i) + "MARK"), std::string::npos) << i << "\n" << r.err;
  EXPECT_EQ(owned.find(kVictim), std::string::npos);
  EXPECT_EQ(owned.find(kSecret), std::string::npos);
  for (const std::string& name : moved) EXPECT_FALSE(fs::exists(owner / name)) << name << " not printed and removed";
}

INSTANTIATE_TEST_SUITE_P(Entries, ReceivedNames,
                         ::testing::Values(Entry{"lpd_RealName", road::lpd, entry::lpd_real_name},
                                           Entry{"lpd_DataToFile", road::lpd, entry::lpd_keep},
                                           Entry{"ftp", road::ftp, entry::ftp},
                                           Entry{"despooler", road::despooler, entry::despooler},
                                           Entry{"ztdespool", road::ztdespool, entry::ztdespool},
                                           Entry{"listener_FILE", road::listener, entry::listener_file}),
                         entry_name);

// An upload whose name holds ".." inside it ("x..y.txt") is a plain name:
// printed, as any other.
TEST(ReceivedFtpNames, ADoubleDotInsideANameIsPrinted) {
  if (ftp_skipped(road::ftp)) GTEST_SKIP();
  ServiceSetup setup;
  setup.print_to = "/F@OUT@/o.prn";
  ReceivingService s(road::ftp, setup);
  write_file(s.sandbox().config_dir() / "master.profile", "[Print]\nprint-level=raw\n");
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.send("DOTS-MARK\n", "x..y.txt"));
  const bool printed = eventually([&] { return text_of({s.out()}).find("DOTS-MARK") != std::string::npos; },
                                  std::chrono::seconds(60));
  const std::string log = s.log();
  s.stop();
  EXPECT_TRUE(printed) << log;
}

// The owner's own runs: names a wildcard matched are the files on disk,
// whatever they hold ("${...}", "*", "?"; as an older version kept a
// client's name), while a variable or wildcard the owner types expands.
TEST(OwnerInputNames, MatchedNamesAreTakenAsTheyAreAndTypedOnesExpand) {
  EngineSandbox sb;
  const Victims v(sb.root());
  const fs::path kept = sb.root() / "kept", prn = sb.root() / "prn", cwd = sb.root() / "cwd";
  for (const fs::path& f : {kept, prn, cwd}) fs::create_directories(f);
  const std::vector<std::string> names{climbing_to(v.keep), climbing_to(v.folder) + "${47}*", climbing_to(v.profile), "?",
                                       "@list", "a${H41}b.txt"};
  for (size_t i = 0; i < names.size(); ++i) write_file(kept / names[i], job_text(i, v));
  ProcessResult r = sb.run({"-q", "-d", "-vlevel=raw", "-protect", "-f" + (prn / "o.prn").string(), (kept / "*").string()});
  v.expect_untouched();
  std::string printed = text_of({prn});
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_NE(printed.find("JOB" + std::to_string(i) + "MARK"), std::string::npos) << names[i] << "\n" << r.err;
    EXPECT_FALSE(fs::exists(kept / names[i])) << names[i];
  }
  EXPECT_EQ(printed.find(kVictim), std::string::npos) << printed;
  EXPECT_EQ(printed.find(kSecret), std::string::npos) << printed;

  // Typed by the owner: the variable and the wildcard are read.
  fs::remove_all(prn);
  fs::create_directories(prn);
  write_file(cwd / "one.txt", "LOCAL-ONE\n");
  write_file(cwd / "two.txt", "LOCAL-TWO\n");
  write_file(cwd / "skip.dat", "LOCAL-SKIP\n");
  ProcessOptions o = sb.options();
  o.cwd = cwd;
  r = run_tessara({"-q", "-vlevel=raw", "-protect", "-f" + (prn / "l.prn").string(), "${ZT_CURDIR}/*.txt"}, o);
  printed = text_of({prn});
  EXPECT_NE(printed.find("LOCAL-ONE"), std::string::npos) << r.err;
  EXPECT_NE(printed.find("LOCAL-TWO"), std::string::npos) << r.err;
  EXPECT_EQ(printed.find("LOCAL-SKIP"), std::string::npos);
}

}  // namespace
}  // namespace tessara::test
