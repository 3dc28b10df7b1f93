// What a job received by the LPD server may reach, through the real server
// and the real engine: options that would mail, fax, fetch or read another
// file are not the client's to give, quoted or not; a job reads nothing of
// the work folder but its own files; a source name never takes the name of
// one of the engine's files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "tests/services/lpd_support.h"
#include "tests/support/http_server.h"

namespace tessara::test {
namespace {

// A loopback port that counts the connections made to it (a stand-in for
// a mail server that must never be contacted).
class CountingPort {
 public:
  CountingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          ++count_;
          ::close(c);
        }
      }
    });
  }
  ~CountingPort() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

class LpdReach : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(spool());
    fs::create_directories(bin());
    // A fax client that only records that it was called.
    write_file(bin() / "sendfax", "#!/bin/sh\necho called >> \"" + (bin() / "faxed").string() + "\"\n");
    ::chmod((bin() / "sendfax").c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  fs::path spool() const { return sb_.root() / "spool"; }
  fs::path bin() const { return sb_.root() / "bin"; }
  fs::path log_file() const { return sb_.work() / "engine.log"; }
  // The engine's log and the server's lines.
  std::string log() const {
    std::string text = fs::exists(log_file()) ? read_file(log_file()) : std::string();
    if (fs::exists(sb_.work() / "stderr.txt")) text += read_file(sb_.work() / "stderr.txt");
    return text;
  }
  size_t count(const std::string& text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  EngineSandbox sb_;
  std::string old_path_;
};

TEST_F(LpdReach, AReceivedJobReachesOnlyWhatTheServicesOwnerSetUp) {
  HttpServer http;
  http.route("/form.emf", {200, {}, "not a form"});
  CountingPort smtp;
  ASSERT_NE(smtp.port(), 0);
  const int port = reserved_port();
  // Every job prints to a PDF in the working folder; mail goes to the
  // counting port, faxes to the recording sendfax.
  sb_.write_settings("[General]\nlogging=1\ndebug=1\nlogname=" + log_file().string() +
                     "\n[Externals]\nparamstessara=/minimize /FPDF://./out.pdf\n[Email]\ndefaulttype=SMTP\n"
                     "[EmailSMTP]\nserver=127.0.0.1\nport=" +
                     std::to_string(smtp.port()) + "\nfromaddress=robot@example.test\n");
  write_file(sb_.config_dir() / "master.profile",
             "[Profile]\noutputdir=" + sb_.work().string() + "\n[Print]\npdf-compress=0\n");
  sb_.write_services("[General]\nLpd1=\n[Lpd1]\nType=2\nPort=" + std::to_string(port) + "\nQueues=office\nWorkDirectory=" +
                     spool().string() + "\n[_office]\nRealName=1\n");
  // Another client's file kept in the work folder, and a private file.
  write_file(spool() / "payroll.txt", "PAYROLL-SECRET");
  const std::string secret = (sb_.root() / "private.pcl").string();
  write_file(secret, "PRIVATE-OVERLAY");

  const std::string form = http.url("/form.emf");
  struct Cell {
    const char* what;
    std::string control_extra;  // lines after the print line
    std::string data;
    std::string logged;  // the refusal the log must hold
  } cells[] = {
      {"O email= plain", "Oemail=b@evil.test\n", "hello\n", "Option dropped from LPD job: email=b@evil.test"},
      {"O email= quoted", "O\"x,email=b@evil.test\"\n", "hello\n", "Option dropped from LPD job: x,email=b@evil.test"},
      {"O fax= plain", "Ofax=19005550002\n", "hello\n", "Option dropped from LPD job: fax=19005550002"},
      {"O fax= quoted", "O\"x,fax=19005550002\",duplex\n", "hello\n", "Option dropped from LPD job: x,fax=19005550002"},
      {"O overlay= file", "Ooverlay=" + secret + "\n", "hello\n", "Option dropped from LPD job: overlay=" + secret},
      {"O overlay= URL", "Ocopies=1\nOoverlay=" + form + "\n", "hello\n", "Option dropped from LPD job: overlay=" + form},
      {"O overlay= quoted URL", "O\"a,overlay=" + form + "\"\n", "hello\n", "Option dropped from LPD job: a,overlay=" + form},
      {"ATTACH of a sibling", "", "<ZTML><BODY><ATTACH SRC=\"payroll.txt\">hello</BODY>\n", "Debug: Command: "},
      {"ATTACH of the work folder's file", "", "<ZTML><BODY><ATTACH SRC=\"../payroll.txt\">hello</BODY>\n",
       "Attachment refused: "},
      {"N naming the engine's log", "Ntessara.log\n", "hello\n", "Source name tessara.log refused"},
      // A name that means settings to the engine is kept as that file alone.
      {"N naming the settings", "Ntessara.ini\n", "hello\n", "/_tessara.ini_"},
  };
  LpdServerProcess server(sb_, "Lpd1", port);
  int n = 100;
  for (const auto& c : cells) {
    SCOPED_TRACE(c.what);
    fs::remove(sb_.work() / "out.pdf");
    const size_t done = count("Debug: Lpd spawn completed");
    const std::string df = "dfA" + std::to_string(n++) + "client";
    ASSERT_TRUE(lpd_print(port, "office", "Hclient\nPalice\nJjob\nl" + df + "\n" + c.control_extra, {{df, c.data}}))
        << log();
    ASSERT_TRUE(eventually([&] { return count("Debug: Lpd spawn completed") > done; }, 60000ms)) << log();
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    // The job printed all the same, and nothing of what it asked for is in it.
    ASSERT_TRUE(fs::exists(sb_.work() / "out.pdf")) << log();
    const std::string pdf = read_file(sb_.work() / "out.pdf");
    EXPECT_EQ(pdf.find("/Type /EmbeddedFile"), std::string::npos);
    EXPECT_EQ(pdf.find("PAYROLL-SECRET"), std::string::npos);
    EXPECT_EQ(pdf.find("PRIVATE-OVERLAY"), std::string::npos);
  }
  // The options the engine was given hold no item that mails, faxes or
  // reads another file, however they were quoted.
  for (const std::string& line : text_lines(log())) {
    const size_t at = line.find("-options=");
    if (at == std::string::npos) continue;
    const std::string options = line.substr(at);
    for (const char* key : {"email=", "fax=", "overlay="}) EXPECT_EQ(options.find(key), std::string::npos) << line;
  }
  EXPECT_EQ(smtp.count(), 0) << log();
  EXPECT_FALSE(fs::exists(bin() / "faxed")) << log();
  EXPECT_TRUE(http.requests().empty()) << http.requests().front();
  EXPECT_EQ(read_file(spool() / "payroll.txt"), "PAYROLL-SECRET");
  // The engine's own log was never a job's file.
  EXPECT_FALSE(fs::exists(spool() / "tessara.log"));
}

}  // namespace
}  // namespace tessara::test
