// A received job's input is its file: the name its client gave it (an LPD
// N line, an FTP upload's name, a dropped file's name, a "!FILE" name) is
// text, never variables, a wildcard or a list the engine follows; it is
// kept with its "$" written "_".  A name a wildcard matched on disk is never
// expanded again, in the owner's own runs too, while the variables and
// wildcards the owner types still expand.  No name it is kept under
// begins with "-", which a later run would take for a switch; none is a
// list, settings, a wildcard or a variable to the owner's own run over the
// folder, while the owner's own lists and profiles keep their meaning; and
// no file kept for the owner (a capture, DataToFile) replaces one of theirs.
// Test time-out: 900 seconds
// Each test runs in its own sandbox: its own engine, services and servers;
// nothing of a test stays in this process for the next.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>

#include "engine/shell/util.h"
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

// How a stranger's file comes to lie in the owner's output folder under a
// name its client chose.
enum class keeping { lpd_real_name, listener_file, ftp, ztdespool, lpd_capture };

struct Keeping {
  const char* name;
  road r;
  keeping k;
};

std::string keeping_name(const ::testing::TestParamInfo<Keeping>& i) { return i.param.name; }
void PrintTo(const Keeping& k, std::ostream* os) { *os << k.name; }

// A client's name and whether the road can carry it (the listener's
// "!FILE /F" line and an LPD data file's subcommand end a name at a blank).
struct ClientName {
  const char* what;
  std::string name;
  bool ordinary;  // a name that keeps itself
  bool blank;
};

std::vector<ClientName> meaning_names(const Victims& v) {
  return {
      {"a manifest", "x.manifest", false, false},
      {"a manilink", "l.manilink", false, false},
      // A list named by "@" and its file.
      {"a list's file", "l", true, false},
      {"a list", "@l", false, false},
      {"a switch", "-EMAIL=attacker@example.com", false, false},
      // The owner's run loads "txt.profile" beside a ".txt" it prints
      // (useextprofiles).
      {"a profile by extension", "txt.profile", false, false},
      {"settings", "t.ini", false, false},
      {"variables", climbing_to(v.keep), false, false},
      {"a wildcard", "*", false, false},
      {"a one-letter wildcard", "a?.txt", false, false},
      // A meaning beside a work file's name, a control character, an index.
      {"a manifest named as a work file", "ztlpd-y.manifest", false, false},
      {"a manilink named as a work file", "ztftp-k.manilink", false, false},
      {"a manifest with a C1 character", "\xC2\x85z.manifest", false, false},
      {"a list of an index", "@x.idx", false, false},
      // The owner's run loads "ztlpd-x.profile" for "a.ztlpd-x".
      {"a profile named as a work file", "ztlpd-x.profile", false, false},
      {"its extension's file", "a.ztlpd-x", true, false},
      {"a long manifest", std::string(245, 'm') + ".manifest", false, false},
      {"plain", "report.txt", true, false},
      {"with a blank", "invoice 2024.txt", true, true},
      {"another extension", "data.prn", true, false},
      {"UTF-8", "\xC3\x9Cmlaut.txt", true, false},
      {"a percent sign", "50%off.txt", true, false},
      {"brackets", "a[1].txt", true, false},
  };
}

// The regular files directly in a folder that hold a job's mark.
std::vector<std::string> marked_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file() && read_file(e.path()).find("MARK") != std::string::npos)
      names.push_back(e.path().filename().string());
  return names;
}

class OwnersRunOverKeptNames : public ::testing::TestWithParam<Keeping> {};

// Every way a stranger's file is kept under its client's name x every form
// of name the engine gives a meaning: the owner's own
// "cd <folder> && tessara -q -d -vlevel=raw -f../prn/o.prn *" there prints
// and removes the stranger's files and nothing else: no list is followed to
// another file, no switch taken, no profile loaded.  Ordinary names are
// kept as they are.
TEST_P(OwnersRunOverKeptNames, TouchesOnlyTheStrangersFiles) {
  const Keeping& kp = GetParam();
  if (ftp_skipped(kp.r)) GTEST_SKIP();
  ServiceSetup setup;
  switch (kp.k) {
    case keeping::lpd_real_name: setup.queue_lines = "RealName=1\nDataToFile=1\n"; break;
    case keeping::listener_file: setup.print_to = "/F@OUT@/o.prn"; break;
    case keeping::ftp:
    case keeping::ztdespool: setup.service_lines = "DataToFile=1\n"; break;
    case keeping::lpd_capture: break;
  }
  ReceivingService s(kp.r, setup);
  EngineSandbox& sb = s.sandbox();
  write_file(sb.config_dir() / "master.profile", "[Profile]\noverwrite=protect\n[Print]\nprint-level=raw\n");
  const Victims v(sb.root());
  std::vector<ClientName> names = meaning_names(v);
  const bool blank_ends_name = kp.k == keeping::listener_file || kp.k == keeping::lpd_capture;
  std::erase_if(names, [&](const ClientName& n) { return n.blank && blank_ends_name; });
  // A captured file's name is its data file's, which the LPD subcommand
  // line carries: a long one is longer than that line may be.
  if (kp.k == keeping::lpd_capture) std::erase_if(names, [](const ClientName& n) { return n.name.size() > 200; });
  // The FTP despooler leaves a name with a control character on the server;
  // the output gate refuses a received job's file named with one.
  if (kp.k == keeping::ftp || kp.k == keeping::listener_file)
    std::erase_if(names, [](const ClientName& n) { return n.name.find("\xC2\x85") != std::string::npos; });
  ASSERT_TRUE(s.start());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string text = job_text(i, v);
    const std::string& name = names[i].name;
    bool sent = false;
    switch (kp.k) {
      case keeping::listener_file:
        sent = s.send("!FILE /F" + name + "\n" + text + "!FILE /Fdone" + std::to_string(i) + ".txt\nDONE" +
                      std::to_string(i) + "MARK\n");
        break;
      case keeping::lpd_real_name: {
        const std::string df = "dfA" + std::to_string(100 + i) + "client";
        sent = eventually(
            [&] { return lpd_print(s.port(), "office", "Hclient\nPalice\nl" + df + "\nN" + name + "\n", {{df, text}}); },
            std::chrono::seconds(20));
        break;
      }
      case keeping::lpd_capture:
        ASSERT_TRUE(s.arm_capture()) << s.log();
        sent = lpd_print(s.port(), "office", "Hclient\nPalice\nl" + name + "\n", {{name, text}});
        break;
      case keeping::ftp:
      case keeping::ztdespool: sent = s.send(text, name); break;
    }
    ASSERT_TRUE(sent) << names[i].what << "\n" << s.log();
  }
  // Every job's file is kept.
  const std::vector<fs::path> folders{s.out(), s.work()};
  auto all_kept = [&] {
    std::string text;
    for (const fs::path& f : folders)
      for (const std::string& n : marked_files(f)) text += read_file(f / n);
    for (size_t i = 0; i < names.size(); ++i)
      if (text.find("JOB" + std::to_string(i) + "MARK") == std::string::npos) return false;
    // And the feeder is done with each (removed where its client left it).
    if (kp.k == keeping::ftp || kp.k == keeping::ztdespool) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(kp.k == keeping::ftp ? s.site() : s.drop(), ec))
        if (e.is_regular_file()) return false;
    }
    return true;
  };
  const bool kept = eventually(all_kept, std::chrono::seconds(180));
  const std::string log = s.log();
  s.stop();
  ASSERT_TRUE(kept) << log;
  v.expect_untouched();

  // Ordinary names are the files' names.
  for (const ClientName& n : names) {
    if (!n.ordinary) continue;
    bool found = false;
    for (const fs::path& f : folders) found = found || fs::is_regular_file(f / n.name);
    EXPECT_TRUE(found) << n.name << "\n" << log;
  }

  // The owner, with profiles chosen by extension, runs over each folder.
  const fs::path ini = sb.config_dir() / "tessara.ini";
  write_file(ini, shell::replace_all(read_file(ini), "[General]\n", "[General]\nuseextprofiles=1\n"));
  const fs::path prn = sb.root() / "prn", owner_log = sb.root() / "owner.log";
  fs::create_directories(prn);
  std::vector<fs::path> strangers;
  for (const fs::path& folder : folders) {
    std::vector<std::string> all;  // as the shell's "*": no hidden name, sorted
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.is_regular_file() && e.path().filename().string().front() != '.') all.push_back(e.path().filename().string());
    if (marked_files(folder).empty()) continue;
    std::sort(all.begin(), all.end());
    for (const std::string& n : all) {
      strangers.push_back(folder / n);
      // Whatever the engine reads a kept name as, it is not that.
      EXPECT_NE(n.front(), '-') << n;
      EXPECT_NE(n.front(), '@') << n;
      for (const char* ext : {".manifest", ".manilink", ".profile", ".ini"}) EXPECT_FALSE(n.ends_with(ext)) << n;
      EXPECT_EQ(n.find_first_of("*?"), std::string::npos) << n;
      EXPECT_EQ(n.find("${"), std::string::npos) << n;
    }
    std::vector<std::string> args{"-q", "-d", "-vlevel=raw", "-protect", "-debug", "-log=" + owner_log.string(),
                                  "-f" + (prn / "o.prn").string()};
    args.insert(args.end(), all.begin(), all.end());
    ProcessOptions o = sb.options();
    o.cwd = folder;
    const ProcessResult r = run_tessara(args, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  v.expect_untouched();
  EXPECT_EQ(read_file(v.keep), std::string(kVictim) + " keep\n");
  const std::string printed = text_of({prn});
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_NE(printed.find("JOB" + std::to_string(i) + "MARK"), std::string::npos) << names[i].what;
  EXPECT_EQ(printed.find(kVictim), std::string::npos) << printed;
  EXPECT_EQ(printed.find(kSecret), std::string::npos) << printed;
  for (const fs::path& f : strangers) EXPECT_FALSE(fs::exists(f)) << f << " not printed and removed";
  const std::string owner_text = fs::exists(owner_log) ? read_file(owner_log) : std::string();
  EXPECT_EQ(owner_text.find("Profile loaded"), std::string::npos) << owner_text;
}

INSTANTIATE_TEST_SUITE_P(Keepings, OwnersRunOverKeptNames,
                         ::testing::Values(Keeping{"lpd_RealName_DataToFile", road::lpd, keeping::lpd_real_name},
                                           Keeping{"listener_FILE", road::listener, keeping::listener_file},
                                           Keeping{"ftp_DataToFile", road::ftp, keeping::ftp},
                                           Keeping{"ztdespool_DataToFile", road::ztdespool, keeping::ztdespool},
                                           Keeping{"lpd_capture", road::lpd, keeping::lpd_capture}),
                         keeping_name);

// The owner's own lists and profiles, typed in their own folder, keep their
// meaning: a manifest, a manilink and an "@" list print the files they
// list, and a profile named on the command line is loaded.
TEST(OwnerInputNames, TheOwnersListsAndProfilesKeepTheirMeaning) {
  EngineSandbox sb;
  const fs::path cwd = sb.root() / "cwd", prn = sb.root() / "prn";
  for (const fs::path& f : {cwd, prn}) fs::create_directories(f);
  write_file(cwd / "a.txt", "OWN-A\n");
  write_file(cwd / "b.txt", "OWN-B\n");
  write_file(cwd / "c.txt", "OWN-C\n");
  write_file(cwd / "own.manifest", (cwd / "a.txt").string() + "\n");
  write_file(cwd / "own.manilink", (cwd / "b.txt").string() + "\n");
  write_file(cwd / "lst", (cwd / "c.txt").string() + "\n");
  write_file(sb.config_dir() / "rawout.profile", "[Print]\nprint-level=raw\n");
  ProcessOptions o = sb.options();
  o.cwd = cwd;
  const ProcessResult r =
      run_tessara({"-q", "-profile=rawout", "-protect", "-f" + (prn / "o.prn").string(), "own.manifest", "own.manilink", "@lst"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Raw output, as the profile says: each file's text as it is.
  std::vector<std::string> outputs;
  const std::string printed = text_of({prn}, &outputs);
  for (const char* text : {"OWN-A\n", "OWN-B\n", "OWN-C\n"}) {
    const bool whole = std::any_of(outputs.begin(), outputs.end(), [&](const std::string& n) { return read_file(prn / n) == text; });
    EXPECT_TRUE(whole) << text << " in " << printed << "\n" << r.err;
  }
}

// A stranger's line led by the bytes a host system puts before a command (a
// form feed, a byte-order mark, blanks, a carriage return) is a command to
// the received run as to every later one: the received run writes none as
// text, so the owner's own run over the output folder obeys nothing of the
// stranger's even with no mark left on its files, while the owner's own
// file led by the same bytes runs its command.  A received "!PDF /F" (and
// "/FTIF://") name with a meaning is kept as "_name_", as "!FILE /F" keeps
// one, and the job succeeds.
class ReceivedCommandLines : public ::testing::TestWithParam<Entry> {};

TEST_P(ReceivedCommandLines, AreCommandsToEveryLaterRunToo) {
  const Entry& en = GetParam();
  ServiceSetup setup;
  setup.print_to = "/F@OUT@/o.prn";
  ReceivingService s(en.r, setup);
  EngineSandbox& sb = s.sandbox();
  write_file(sb.config_dir() / "master.profile", "[Profile]\noverwrite=protect\n[Print]\nprint-level=raw\n");
  const std::vector<std::string> forms{"\f", "\xEF\xBB\xBF", " ", "\t", "\r", std::string(1, '\0'), "\r\n\f "};
  const fs::path home = sb.root();
  auto key = [&](size_t i) { return home / ("key" + std::to_string(i)); };
  ASSERT_TRUE(s.start());
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string n = std::to_string(i);
    // As the body's first line: the first subjob has no data, and the job
    // fails (kept); in its middle, the body ends before it.
    ASSERT_TRUE(s.send("!FILE /Fr" + n + ".txt\n" + forms[i] + "!FILE /F" + key(i).string() + "\nssh-ed25519 AAAA" + n +
                           " stranger@example.net\n!PDF /Fpage" + n + ".pdf\nhonest page\n",
                       "first" + n + ".txt"))
        << s.log();
    ASSERT_TRUE(s.send("!FILE /Fm" + n + ".txt\nhello" + n + "\n" + forms[i] + "!FILE /Fdone" + n + ".txt\nDONE" + n + "\n",
                       "middle" + n + ".txt"))
        << s.log();
  }
  ASSERT_TRUE(s.send("!PDF /Fp.manifest\nhonest page\n", "pdfjob.txt")) << s.log();
  ASSERT_TRUE(s.send("!PDF /FTIF://t.manifest\ntiff page\n", "tifjob.txt")) << s.log();
  const fs::path pdf = s.out() / "_p.manifest_", tif = s.out() / "_t.manifest_";
  auto count = [&](const std::string& text) {
    const std::string log = s.log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Every job ended, kept or complete.
  auto all_done = [&] {
    return count("Received job kept in ") + count("Job with bang commands complete") >= 2 * forms.size() + 2;
  };
  const bool done = eventually(all_done, std::chrono::seconds(120));
  const std::string log = s.log();
  s.stop();
  ASSERT_TRUE(done) << log;
  EXPECT_EQ(count("Received job kept in "), forms.size()) << log;
  EXPECT_NE(run_process({"pdftotext", pdf.string(), "-"}).out.find("honest page"), std::string::npos) << log;
  EXPECT_EQ(run_process({"tiffinfo", tif.string()}).exit_code, 0) << log;
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_FALSE(fs::exists(key(i))) << i << "\n" << log;
    EXPECT_EQ(read_file(s.out() / ("m" + n + ".txt")), "hello" + n + "\n" + forms[i].substr(0, forms[i].rfind('\n') + 1));
  }

  // The owner's own run over the folder, every file's mark taken off, with
  // a file of the owner's own led by a form feed.
  const fs::path own = home / "own.txt", prn = sb.root() / "prn";
  fs::create_directories(prn);
  write_file(s.out() / "mine.txt", "\f!FILE /F" + own.string() + "\nOWN\n");
  std::vector<std::string> args{"-q", "-d", "-vlevel=raw", "-protect", "-f" + (prn / "o.prn").string()};
  std::vector<std::string> all;
  for (const auto& e : fs::directory_iterator(s.out())) {
    if (!e.is_regular_file()) continue;
    ::removexattr(e.path().c_str(), "user.tessara.received");
    all.push_back(e.path().filename().string());
  }
  std::sort(all.begin(), all.end());
  args.insert(args.end(), all.begin(), all.end());
  ProcessOptions o = sb.options();
  o.cwd = s.out();
  const ProcessResult r = run_tessara(args, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (size_t i = 0; i < forms.size(); ++i) EXPECT_FALSE(fs::exists(key(i))) << i << "\n" << r.err;
  EXPECT_EQ(fs::exists(own) ? read_file(own) : std::string(), "OWN\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Entries, ReceivedCommandLines,
                         ::testing::Values(Entry{"listener", road::listener, entry::listener_file},
                                           Entry{"ztdespool", road::ztdespool, entry::ztdespool}),
                         entry_name);

// A file kept for the owner (an armed capture, DataToFile) never replaces
// one of the owner's of the same name in the output folder: it takes a
// numbered name, and both are kept.
enum class capture_by { armed, data_to_file };

struct CaptureRoad {
  const char* name;
  road r;
  capture_by by;
};

std::string capture_road_name(const ::testing::TestParamInfo<CaptureRoad>& i) { return i.param.name; }
void PrintTo(const CaptureRoad& c, std::ostream* os) { *os << c.name; }

class KeptFiles : public ::testing::TestWithParam<CaptureRoad> {};

TEST_P(KeptFiles, NeverReplaceTheOwnersFile) {
  const CaptureRoad& c = GetParam();
  if (ftp_skipped(c.r)) GTEST_SKIP();
  ServiceSetup setup;
  if (c.by == capture_by::data_to_file) {
    if (c.r == road::lpd)
      setup.queue_lines = "RealName=1\nDataToFile=1\n";
    else
      setup.service_lines = "DataToFile=1\n";
  }
  ReceivingService s(c.r, setup);
  // The listener's capture file has the service's name for it; the others
  // the client's.
  const bool listener = c.r == road::listener || c.r == road::ztlisten;
  const std::string name = listener ? "ztlistenfile" : "victim.txt";
  for (const fs::path& f : {s.out(), s.work()}) write_file(f / name, "OWNER\n");
  ASSERT_TRUE(s.start());
  if (c.by == capture_by::armed) {
    ASSERT_TRUE(s.arm_capture()) << s.log();
  }
  const std::string data = "STRANGER-DATA\n";
  bool sent = false;
  if (c.r == road::lpd && c.by == capture_by::armed)
    sent = lpd_print(s.port(), "office", "Hclient\nPalice\nl" + name + "\n", {{name, data}});
  else if (c.r == road::lpd)
    sent = s.send_lpd("N" + name + "\n", data);
  else
    sent = s.send(data, name);
  ASSERT_TRUE(sent) << s.log();
  fs::path kept;
  auto find_kept = [&] {
    for (const fs::path& f : {s.out(), s.work()}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(f, ec))
        if (e.is_regular_file() && read_file(e.path()) == data) kept = e.path();
    }
    return !kept.empty();
  };
  const bool found = eventually(find_kept, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string log = s.log();
  s.stop();
  ASSERT_TRUE(found) << log;
  for (const fs::path& f : {s.out(), s.work()}) EXPECT_EQ(read_file(f / name), "OWNER\n") << f << "\n" << log;
  EXPECT_NE(kept.filename().string(), name);
  if (c.r == road::lpd && c.by == capture_by::armed) {
    // Said under its own name.
    EXPECT_NE(log.find("Captured data to file " + kept.string()), std::string::npos) << log;
    EXPECT_NE(log.find("Output file name is " + kept.string()), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, KeptFiles,
                         ::testing::Values(CaptureRoad{"lpd_capture", road::lpd, capture_by::armed},
                                           CaptureRoad{"ztlisten_capture", road::ztlisten, capture_by::armed},
                                           CaptureRoad{"ftp_capture", road::ftp, capture_by::armed},
                                           CaptureRoad{"lpd_DataToFile", road::lpd, capture_by::data_to_file},
                                           CaptureRoad{"ztlisten_DataToFile", road::ztlisten, capture_by::data_to_file},
                                           CaptureRoad{"ztdespool_DataToFile", road::ztdespool, capture_by::data_to_file},
                                           CaptureRoad{"ftp_DataToFile", road::ftp, capture_by::data_to_file}),
                         capture_road_name);

}  // namespace
}  // namespace tessara::test
