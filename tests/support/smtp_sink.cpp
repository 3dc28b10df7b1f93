/*
 * Runs a Python SMTP server as a child that stores each message it takes as numbered msg-N.eml and
 * msg-N.env files in a temporary folder, and turns those files back into received_mail values. The
 * constructor starts the server and reads the port it prints. count() and messages() read the
 * folder afterwards, and the destructor stops the server and deletes the folder. parse_mail splits
 * headers from body and walks multipart bodies recursively, decoding base64 and quoted-printable
 * parts.
 */
#include "tests/support/smtp_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/support/test_support.h"

extern char** environ;

namespace tessara::test {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Headers and body of one entity; headers in lower case, unfolded.
void split_entity(const std::string& text, std::map<std::string, std::string>& headers, std::string& body) {
  std::size_t end = text.find("\r\n\r\n");
  // Headers end at the first empty line. When there is none, the whole text is headers and the
  // body is empty, because body_at then equals text.size().
  std::size_t body_at = end == std::string::npos ? text.size() : end + 4;
  if (end == std::string::npos) end = text.size();
  std::istringstream in(text.substr(0, end));
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line starting with a space or tab continues the previous header and is appended after one
    // space. Such a line before any header is dropped.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !name.empty()) {
      headers[name] += " " + trim(line);
      continue;
    }
    auto colon = line.find(':');
    // Lines without a colon are skipped, and a header name seen twice keeps only its last value.
    if (colon == std::string::npos) continue;
    name = lower(line.substr(0, colon));
    headers[name] = trim(line.substr(colon + 1));
  }
  body = text.substr(std::min(body_at, text.size()));
}

std::string parameter(const std::string& header, const std::string& key) {
  std::string l = lower(header);
  // Searching the lower-case copy makes the key case-insensitive, and its offsets fit the original
  // because lower() keeps the length. For example, with key filename and the header attachment;
  // filename="a b.pdf", the quoted branch returns a b.pdf; a backslash inside quotes takes the
  // next character literally.
  auto at = l.find(key + "=");
  if (at == std::string::npos) return {};
  std::size_t v = at + key.size() + 1;
  if (v < header.size() && header[v] == '"') {
    std::string out;
    for (std::size_t i = v + 1; i < header.size() && header[i] != '"'; ++i) {
      if (header[i] == '\\' && i + 1 < header.size()) ++i;
      out += header[i];
    }
    return out;
  }
  auto end = header.find(';', v);
  return trim(header.substr(v, end == std::string::npos ? std::string::npos : end - v));
}

std::string decode_base64(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  // Each alphabet character adds six bits, and once eight or more are held the top eight come out
  // as a byte. Four characters make three bytes: after the second the count is 12 (one byte, 4
  // left), after the third 10 (one byte, 2 left), after the fourth 8 (one byte, 0 left). Padding
  // and line breaks are skipped.
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    buffer = buffer << 6 | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string decode_qp(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // An equals sign before CRLF is a soft line break, and all three characters vanish.
      if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
        i += 2;
        continue;
      }
      // Two hex digits after the sign give one byte, so =41 yields byte 0x41. Any other equals
      // sign is copied as it is.
      if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string decode_body(const std::map<std::string, std::string>& headers, const std::string& body) {
  auto it = headers.find("content-transfer-encoding");
  std::string enc = it == headers.end() ? "" : lower(it->second);
  if (enc == "base64") return decode_base64(body);
  if (enc == "quoted-printable") return decode_qp(body);
  return body;
}

void take_entity(received_mail& mail, const std::string& text) {
  std::map<std::string, std::string> headers;
  std::string body;
  split_entity(text, headers, body);
  // An entity without Content-Type counts as text/plain. bare is its media type without
  // parameters, in lower case.
  std::string type = headers.count("content-type") ? headers["content-type"] : "text/plain";
  std::string bare = lower(trim(type.substr(0, type.find(';'))));
  if (bare.starts_with("multipart/")) {
    const std::string boundary = "--" + parameter(type, "boundary");
    std::size_t at = body.find(boundary);
    while (at != std::string::npos) {
      std::size_t start = body.find("\r\n", at);
      // A boundary followed by two hyphens is the closing delimiter and ends the walk. Otherwise
      // the part starts after the line break that ends the boundary line.
      if (start == std::string::npos || body.compare(at + boundary.size(), 2, "--") == 0) break;
      start += 2;
      // A part ends at the CRLF before the next boundary, since that CRLF belongs to the
      // delimiter. at then moves onto that boundary for the next round, and nested multiparts
      // recurse with their own boundary.
      std::size_t next = body.find("\r\n" + boundary, start);
      if (next == std::string::npos) break;
      take_entity(mail, body.substr(start, next - start));
      at = next + 2;
    }
    return;
  }
  std::string disposition = headers.count("content-disposition") ? headers["content-disposition"] : "";
  // Parts marked attachment are kept with their filename and media type. Of the other parts, only
  // the first text/ part becomes the mail's text.
  if (lower(disposition).starts_with("attachment")) {
    std::string name = parameter(disposition, "filename");
    mail.attachments.push_back({name, bare, decode_body(headers, body)});
  } else if (mail.text_type.empty() && bare.starts_with("text/")) {
    mail.text_type = bare;
    mail.text = decode_body(headers, body);
  }
}

}  // namespace

received_mail parse_mail(const std::string& raw) {
  received_mail mail;
  mail.raw = raw;
  std::string body;
  // The top-level headers are filled here; take_entity then parses the same raw text again for its
  // parts.
  split_entity(raw, mail.headers, body);
  take_entity(mail, raw);
  return mail;
}

SmtpSink::SmtpSink(const options& o) {
  char tmpl[] = "/tmp/tessara-smtp-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    why_ = "no temporary folder";
    return;
  }
  folder_ = tmpl;
  std::vector<std::string> args{"/usr/bin/python3", (source_dir() / "tests/support/smtp_sink.py").string(),
                                folder_.string()};
  if (!o.smtps_cert.empty()) args.insert(args.end(), {"--smtps", o.smtps_cert.string(), o.smtps_key.string()});
  if (!o.starttls_cert.empty())
    args.insert(args.end(), {"--starttls", o.starttls_cert.string(), o.starttls_key.string()});
  if (!o.login_user.empty()) args.insert(args.end(), {"--login", o.login_user, o.login_password});
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child keeps only the write end, as its stdout. The parent closes its copy after spawning,
  // so a server that dies gives end of file instead of a read that waits.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    why_ = "python3 could not be started";
    return;
  }
  std::string said;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 seconds, polling every 200 ms, for the first complete line. End of file or a
  // read error stops the wait early.
  while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, std::size_t(n));
  }
  ::close(out[0]);
  // Only text starting with PORT and a space sets the port; otherwise port_ stays 0 and why_ gives
  // the reason.
  if (said.starts_with("PORT ")) port_ = std::atoi(said.c_str() + 5);
  if (port_ == 0) why_ = "the SMTP sink did not start (is python3-aiosmtpd installed?)";
}

SmtpSink::~SmtpSink() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // SIGTERM gets up to five seconds, checked every 100 ms, before SIGKILL and a blocking wait.
    for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(100000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

std::size_t SmtpSink::count() const {
  std::size_t n = 0;
  while (fs::exists(folder_ / ("msg-" + std::to_string(n + 1) + ".eml"))) ++n;
  return n;
}

std::vector<received_mail> SmtpSink::messages(std::size_t from) const {
  std::vector<received_mail> out;
  // from is a count of messages to skip, so from 2 starts at msg-3.eml. Each .env line starting
  // from sets the sender, and each line starting to adds a recipient.
  for (std::size_t n = from + 1;; ++n) {
    fs::path eml = folder_ / ("msg-" + std::to_string(n) + ".eml");
    if (!fs::exists(eml)) break;
    received_mail m = parse_mail(read_file(eml));
    std::istringstream env(read_file(folder_ / ("msg-" + std::to_string(n) + ".env")));
    std::string line;
    while (std::getline(env, line)) {
      if (line.starts_with("from ")) m.envelope_from = line.substr(5);
      if (line.starts_with("to ")) m.envelope_to.push_back(line.substr(3));
    }
    out.push_back(std::move(m));
  }
  return out;
}

bool make_test_ca(const fs::path& d) {
  auto ok = [](const std::vector<std::string>& argv) { return run_process(argv).exit_code == 0; };
  write_file(d / "server.ext",
             "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  // The three openssl steps run in order, and && stops at the first failure: a self-signed CA,
  // then a key and request for localhost, then the server certificate signed by the CA with
  // server.ext's names and usage, each valid for two days.
  return ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (d / "ca.key").string(), "-out",
             (d / "ca.pem").string(), "-days", "2", "-subj", "/CN=Tessara Test CA"}) &&
         ok({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", (d / "server.key").string(), "-out",
             (d / "server.csr").string(), "-subj", "/CN=localhost"}) &&
         ok({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(), "-CAkey",
             (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.pem").string(), "-days", "2",
             "-extfile", (d / "server.ext").string()});
}

void make_fake_sendmail(const fs::path& folder, int exit_code) {
  const fs::path script = folder / "sendmail";
  // The script empties args.txt, appends each argument on its own line, copies standard input into
  // message.eml, and with a nonzero code prints an error line to standard error before exiting
  // with that code.
  write_file(script, "#!/bin/sh\n: > \"" + (folder / "args.txt").string() + "\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                         (folder / "args.txt").string() + "\"; done\ncat > \"" + (folder / "message.eml").string() +
                         "\"\n" + (exit_code ? "echo 'fake sendmail: unknown user' >&2\n" : "") + "exit " +
                         std::to_string(exit_code) + "\n");
  ::chmod(script.c_str(), 0755);
}

}  // namespace tessara::test
