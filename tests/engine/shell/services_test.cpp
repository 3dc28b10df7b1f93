// Reading one service from ztservices.ini.
#include <gtest/gtest.h>

#include "engine/shell/config.h"
#include "engine/shell/services_file.h"
#include "engine/shell/settings.h"
#include "tests/engine/shell/config_sandbox.h"
#include "tests/support/test_support.h"

namespace tessara::shell {
namespace {

using testing::ConfigSandbox;

TEST(Services, ListedServiceWithoutSectionTakesTheMissingValues) {
  ConfigSandbox box;
  test::write_file(ServicesFile, "[General]\nbare=\n");
  // The bare record takes Debug from this setting and ImagePath from this program, as the
  // expectations below check.
  ProgramDefaults.general.debug = true;
  ProgramDefaults.externals.objservices = "svchost-prog";
  ClearServiceRecord();
  // Set after the clear so the read can be seen to leave RunAsUser alone when the service has no
  // section.
  CurrentService.RunAsUser = "before";
  ASSERT_TRUE(ReadServiceRecord("bare"));
  const auto& s = CurrentService;
  EXPECT_EQ(s.Name, "bare");
  EXPECT_EQ(s.Type, 0);
  EXPECT_TRUE(s.Debug);  // follows the setting
  EXPECT_EQ(s.ImagePath, "svchost-prog");
  EXPECT_EQ(s.RunAsUser, "before");
  // With no section, the four Ftp flags come out true and FtpActivelyCheck false.
  EXPECT_TRUE(s.FtpPassive && s.FtpBinary && s.FtpIndex && s.FtpTryDelete);
  EXPECT_FALSE(s.FtpActivelyCheck);
  EXPECT_EQ(s.Directory, "");
}

TEST(Services, ReadsEveryKindOfValue) {
  ConfigSandbox box;
  const auto work = box.root() / "work";
  std::filesystem::create_directories(work);
  const auto profiles = box.root() / "profiles";
  std::filesystem::create_directories(profiles);
  test::write_file(profiles / "svc.profile", "[Print]\nprint-name=Service Printer\n");
  // Profile=svc below is looked up in this folder, which is how CurrentProfile ends up with the
  // printer name from svc.profile.
  ProgramDefaults.general.defaultprofiledir = profiles.string();
  // The section is written "[printer feed]" while [General] lists "Printer Feed", so the lookup
  // has to ignore case for the read to succeed.
  test::write_file(ServicesFile,
                   "[General]\nPrinter Feed=x\nother=\n"
                   "[printer feed]\n"
                   "Type=1\nPort=9101\nDebug=0\nCollisions=2\nNoHostCheck=1\n"
                   "Directory=\"/in/a b\",/in/c,\"/in/d,e\"\n"
                   "FtpPassword=414243\nFtpPassive=0\nListenInterval=notanumber\n"
                   "WorkDirectory=" + work.string() + "\n"
                   "Profile=svc\nRules=allow 10.0.0.0/8,deny all\n");
  ASSERT_TRUE(ReadServiceRecord("Printer Feed"));
  const auto& s = CurrentService;
  EXPECT_EQ(s.GeneralValue, "x");
  EXPECT_EQ(s.Type, service_listen);
  EXPECT_EQ(s.Port, 9101);
  EXPECT_FALSE(s.Debug);
  EXPECT_EQ(s.Collisions, 2);
  EXPECT_TRUE(s.NoHostCheck);
  // Quotes keep a space or a comma inside one folder; the list comes back joined by newlines, so
  // "/in/d,e" stays one entry.
  EXPECT_EQ(s.Directory, "/in/a b\n/in/c\n/in/d,e");
  EXPECT_EQ(s.FtpPassword, "ABC");
  EXPECT_FALSE(s.FtpPassive);
  // A value that is not a number reads as 0.
  EXPECT_EQ(s.ListenInterval, 0);
  EXPECT_EQ(s.Rules, "allow 10.0.0.0/8,deny all");
  // The work folder is the service's output folder, no longer the
  // temporary folder: the engine's own work files stay out of reach of the
  // outputs of received jobs.
  EXPECT_EQ(s.WorkDirectory, work.string());
  EXPECT_EQ(ServiceOutputFolder(), work.string() + "/");
  EXPECT_NE(TempFolder, work.string() + "/");
  EXPECT_EQ(CurrentProfile.print.print_name, "Service Printer");
}

TEST(Services, UnknownServiceOrMissingFile) {
  ConfigSandbox box;
  CurrentService.Name = "old";
  // With no services file the read fails and also empties the record, so "old" does not survive.
  EXPECT_FALSE(ReadServiceRecord("nosvc"));
  EXPECT_EQ(CurrentService.Name, "");
  test::write_file(ServicesFile, "[General]\nsvc=\n[nosvc]\nType=2\n");
  // A section alone is not enough: the name must be listed in [General].
  EXPECT_FALSE(ReadServiceRecord("nosvc"));
  EXPECT_FALSE(ReadServiceRecord(""));
}

}  // namespace
}  // namespace tessara::shell
