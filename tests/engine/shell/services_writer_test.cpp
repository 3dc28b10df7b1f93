// Writing services and LPD queues into ztservices.ini.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/shell/config.h"
#include "engine/shell/ini_file.h"
#include "engine/shell/services_file.h"
#include "engine/shell/services_writer.h"
#include "tests/engine/shell/config_sandbox.h"

namespace tessara::shell {
namespace {

using testing::ConfigSandbox;

// Each test gets its own sandboxed ztservices.ini, and ServicesFile is pointed at it before any
// writer call.
class ServicesWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (sandbox_.root() / "ztservices.ini").string();
    ServicesFile = path_;
  }
  // CurrentService and the queue record are globals, so they are reset here to keep one test's
  // values out of the next.
  void TearDown() override {
    CurrentService = ServiceRecord{};
    ClearQueueRecord();
  }
  std::string file() const { return test::read_file(path_); }
  ConfigSandbox sandbox_;
  std::string path_;
};

TEST_F(ServicesWriter, AServiceIsWrittenOnlyOnceListed) {
  test::write_file(path_, "[General]\nOther=Other one\n");
  const std::string before = file();
  CurrentService.Name = "Lpd1";
  // The name is not listed in [General] yet, so the write fails, leaves the file byte for byte as
  // it was, and clears the record.
  EXPECT_FALSE(WriteServiceRecord("Lpd1"));
  EXPECT_EQ(file(), before);
  EXPECT_EQ(CurrentService.Name, "");

  EXPECT_TRUE(AddServiceName("Lpd1"));
  // Adding a name already listed returns false.
  EXPECT_FALSE(AddServiceName("Lpd1"));
  CurrentService.GeneralValue = "LPD one";
  CurrentService.Type = service_lpd;
  CurrentService.Port = 5515;
  // Socket and ReadSocket are set to non-zero values, but the file is expected to hold 0 for both.
  CurrentService.Socket = 7;
  CurrentService.ReadSocket = 8;
  CurrentService.RunAsPassword = "scrambled";
  // The password bytes 0x01 and 0xAB are written as the uppercase hex "01AB", then read back to
  // the same two bytes.
  CurrentService.FtpPassword = std::string("\x01\xAB", 2);
  // A newline-separated list is written comma-separated, and only the entry with a space is
  // quoted.
  CurrentService.Directory = "/in\n/my jobs";
  ASSERT_TRUE(WriteServiceRecord("Lpd1"));
  const IniFile ini = IniFile::load(path_);
  EXPECT_EQ(ini.value("General", "Lpd1"), "LPD one");
  EXPECT_EQ(ini.value("Lpd1", "Type"), "2");
  EXPECT_EQ(ini.value("Lpd1", "Port"), "5515");
  EXPECT_EQ(ini.value("Lpd1", "Socket"), "0");
  EXPECT_EQ(ini.value("Lpd1", "ReadSocket"), "0");
  EXPECT_EQ(ini.value("Lpd1", "FtpPassword"), "01AB");
  EXPECT_EQ(ini.value("Lpd1", "Directory"), "/in,\"/my jobs\"");
  EXPECT_FALSE(ini.has_key("Lpd1", "RunAsPassword"));
  const std::vector<std::string> keys = ini.keys("Lpd1");
  // The table's keys in order, but for the password, which is not kept.
  ASSERT_GE(keys.size(), 36u);
  EXPECT_EQ(keys.front(), "Description");
  EXPECT_EQ(keys[9], "Port");
  EXPECT_EQ(keys[35], "LPDInterval");
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The file holds passwords, so it must end up readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read back as written.
  CurrentService = ServiceRecord{};
  ASSERT_TRUE(ReadServiceRecord("Lpd1"));
  EXPECT_EQ(CurrentService.FtpPassword, std::string("\x01\xAB", 2));
  // Lpd1 comes first even though Other was listed first in the file.
  EXPECT_EQ(ListServiceNames(), "Lpd1,Other");

  EXPECT_TRUE(RemoveServiceRecord("Lpd1"));
  // A second remove finds nothing and returns false.
  EXPECT_FALSE(RemoveServiceRecord("Lpd1"));
  EXPECT_EQ(ListServiceNames(), "Other");
  EXPECT_EQ(IniFile::load(path_).find_section("Lpd1"), nullptr);
}

// A reader thread rereads the file in a loop while the main thread rewrites it 1000 times; every
// read must be one complete version.
TEST_F(ServicesWriter, AReaderNeverSeesATornFile) {
  ASSERT_TRUE(AddServiceName("Lpd1"));
  ASSERT_TRUE(WriteServiceRecord("Lpd1"));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = test::read_file(path_);
      ++reads;
      // Every version of the file ends with the service's last key.
      if (text.find("SnmpPort=") == std::string::npos) ++torn;
    }
  });
  for (int i = 0; i < 1000; ++i) {
    // With i % 7 * 300 the description runs 0, 300, … up to 1800 characters and back to 0, so the
    // file keeps growing and shrinking between writes.
    CurrentService.Description = std::string(static_cast<size_t>(i % 7) * 300, 'x');
    ASSERT_TRUE(WriteServiceRecord("Lpd1"));
  }
  done = true;
  reader.join();
  // Makes sure the reader actually raced the writes instead of passing vacuously.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load();
}

TEST_F(ServicesWriter, QueueSections) {
  test::write_file(path_,
                   "[General]\nLpd1=\n[Lpd1]\nImagePath=/usr/bin/ztlpd\nType=2\n"
                   "[Queues]\n_Main=\nOffice=\nLpd1=\n[_Main]\nSpawn=/bin/cat %1\nPrinter=P1\n[Office]\nPrinter=P2\n");
  // The listed names lose their leading underscore ("_Main" becomes Main), and Lpd1 is listed as a
  // queue too.
  EXPECT_EQ(ListQueueNames(), "Lpd1,Main,Office");
  // Main already exists, so it cannot be added again.
  EXPECT_FALSE(AddQueueRecord("Main"));

  // Reading a queue without a Spawn carries none over from the last one.
  ASSERT_TRUE(ReadQueueSettings("Main"));
  EXPECT_EQ(CurrentQueue.Spawn, "/bin/cat %1");
  ASSERT_TRUE(ReadQueueSettings("Office"));
  EXPECT_EQ(CurrentQueue.Printer, "P2");
  EXPECT_EQ(CurrentQueue.Spawn, "");
  EXPECT_FALSE(ReadQueueSettings("nosuch"));

  // A legacy entry moves to its underscored section.
  CurrentQueue.Owner = "alice";
  ASSERT_TRUE(WriteQueueRecord("Office"));
  IniFile ini = IniFile::load(path_);
  EXPECT_FALSE(ini.has_key("Queues", "Office"));
  EXPECT_TRUE(ini.has_key("Queues", "_Office"));
  EXPECT_EQ(ini.value("_Office", "Printer"), "P2");
  EXPECT_EQ(ini.value("_Office", "Owner"), "alice");

  // A queue new to the file keeps the values it was given.
  ClearQueueRecord();
  CurrentQueue.Printer = "NewPrinter";
  CurrentQueue.DataToFile = true;
  ASSERT_TRUE(WriteQueueRecord("Fresh"));
  ini = IniFile::load(path_);
  EXPECT_EQ(ini.value("_Fresh", "Printer"), "NewPrinter");
  EXPECT_EQ(ini.value("_Fresh", "DataToFile"), "1");
  EXPECT_EQ(ini.value("_Fresh", "RealName"), "0");

  // Removing a queue of a service's name keeps the service's section.
  ASSERT_TRUE(RemoveQueueRecord("Lpd1"));
  ASSERT_TRUE(RemoveQueueRecord("Main"));
  ini = IniFile::load(path_);
  EXPECT_EQ(ini.value("Lpd1", "Type"), "2");
  EXPECT_EQ(ini.find_section("_Main"), nullptr);
  // Both the _Main section and its entry in [Queues] go.
  EXPECT_FALSE(ini.has_key("Queues", "_Main"));
}

}  // namespace
}  // namespace tessara::shell
