/*
 * Builds the full message text that SMTP and sendmail take. build_message writes the headers and
 * then the body as one quoted-printable text part; with attached files it puts that part and one
 * base64 part per file into a multipart/mixed body. Non-ASCII header texts become encoded words
 * and non-ASCII file names RFC 2231 parameters. Each is labelled utf-8 when its bytes are valid
 * UTF-8 and windows-1252 otherwise. Header texts go in as given, so callers run has_line_break
 * before build_message. split_address_list and address_of unpack the address entries that callers
 * place in the to, cc and bcc lists.
 */
#include "engine/output/mail/mime_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

namespace tessara::output {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Only the lead byte's range and the count of continuation bytes (10xxxxxx) that follow are
// checked; the lead sets the tail length n. For example, a 0xC3 lead needs one continuation byte.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (c < 0x80) n = 0;
    else if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c >= 0xE0 && c <= 0xEF) n = 2;
    else if (c >= 0xF0 && c <= 0xF4) n = 3;
    else return false;
    // A tail that would run past the end is invalid: for a two-byte lead at the last index, i + 1
    // equals the size.
    if (i + n >= s.size() && n > 0) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// Texts that are not UTF-8 are taken in the Windows code page the settings
// and jobs are written in.
std::string charset_of(std::string_view s) { return valid_utf8(s) ? "utf-8" : "windows-1252"; }

// Whole 3-byte groups become 4 characters. A last group of 1 or 2 bytes is padded with "==" or
// "=", so 4 bytes give 8 characters ending in "==". No line breaks are added.
void encode_base64(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16 |
                 unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 | static_cast<unsigned char>(bytes[i + 2]);
    const char q[4] = {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], kBase64[v & 63]};
    out.append(q, 4);
  }
  if (i < bytes.size()) {
    unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16 |
                 (i + 1 < bytes.size() ? unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 : 0u);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
}

std::string base64(std::string_view bytes) {
  std::string out;
  encode_base64(out, bytes);
  return out;
}

// A header text: as it is when plain ASCII, else one encoded word per
// piece short enough for a header line.
std::string header_text(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  const std::string cs = charset_of(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // At most 45 bytes a piece: their base64 is 60 characters, and with "=?utf-8?B?" and "?=" the
    // encoded word is 72 characters.
    std::size_t n = std::min<std::size_t>(45, text.size() - i);
    // Never cut inside a UTF-8 sequence.
    if (cs == "utf-8")
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) --n;
    // Each later word goes on a folded line; the leading blank makes it part of the same header.
    if (!out.empty()) out += "\r\n ";
    out += "=?" + cs + "?B?" + base64(text.substr(i, n)) + "?=";
    i += n;
  }
  return out;
}

// An ASCII name is always quoted, with backslashes before quotes and backslashes. So A, B becomes
// "A, B", and its comma does not split an address list.
std::string quoted_name(std::string_view name) {
  if (!is_ascii(name)) return header_text(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// An address entry as a header item: the display name quoted or encoded,
// the address as it is.
std::string header_address(std::string_view entry) {
  std::string e(entry);
  // The last '<' marks the address; an entry without one, or starting with it, is written as it
  // stands. Outer quotes are removed from the name first, so quoted_name does not quote it twice.
  auto lt = e.rfind('<');
  if (lt == std::string::npos || lt == 0) return e;
  std::string name = e.substr(0, lt);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  // Only blanks or empty quotes came before '<', so the bare <address> is written.
  if (name.empty()) return e.substr(lt);
  return quoted_name(name) + " " + e.substr(lt);
}

void address_header(std::string& out, const char* field, const std::vector<std::string>& entries) {
  // An empty list writes no header at all. Entries after the first go on folded lines after their
  // comma.
  if (entries.empty()) return;
  out += field;
  out += ": ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ",\r\n ";
    out += header_address(entries[i]);
  }
  out += "\r\n";
}

std::string rfc5322_date() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The offset is in minutes. For example, tm_gmtoff -19800 gives -330, printed as -0530. Day and
  // month names are fixed English, whatever the locale.
  long off = local.tm_gmtoff / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", days[local.tm_wday], local.tm_mday,
                months[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                off < 0 ? '-' : '+', (off < 0 ? -off : off) / 60, (off < 0 ? -off : off) % 60);
  return buf;
}

std::string random_hex(int digits) {
  // There is one generator per process, seeded once from random_device, the process id and the
  // clock. Each digit takes the low 4 bits of one draw.
  static std::mt19937_64 rng(std::random_device{}() ^ std::uint64_t(::getpid()) << 32 ^
                             std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += hex[rng() & 15];
  return s;
}

// Quoted-printable text; CR LF (or a lone LF) is a line break of the text.
void append_quoted_printable(std::string& out, std::string_view text) {
  std::size_t col = 0;
  // col counts the characters on the current output line. put adds a soft break (=, CR LF) before
  // a piece that would pass 75 characters, so no line exceeds 76 with its '='.
  auto put = [&](std::string_view piece) {
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A CR right before an LF is dropped, so that LF yields the one CR LF. A lone CR falls through
    // and is encoded as =0D.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    // True when this is the last byte or the next byte ends the line. So the blank in "a \r\n" is
    // written as =20 and cannot be lost as trailing white space.
    const bool line_end = i + 1 == text.size() || text[i + 1] == '\n' || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    // A blank at a line end, "=", a dot that could open an SMTP end line
    // and every byte outside printable ASCII are encoded.
    if (c == '=' || c >= 127 || (c < 32 && c != '\t') || ((c == ' ' || c == '\t') && line_end) || (c == '.' && col == 0)) {
      char enc[4];
      std::snprintf(enc, sizeof enc, "=%02X", c);
      put(enc);
    } else {
      char one[1] = {char(c)};
      put(std::string_view(one, 1));
    }
  }
  // The last line gets CR LF even when the text has none, so a following boundary line starts on a
  // fresh line.
  if (col > 0) out += "\r\n";
}

bool read_whole(const std::string& path, std::string& data, std::string& error) {
  // Reads until read returns 0 and retries reads cut short by a signal. A folder is refused
  // explicitly, and errors name the path and the system's reason.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = path + ": is a folder";
    return false;
  }
  data.clear();
  // The fstat size only reserves space. The loop reads to the end regardless, and a failed fstat
  // leaves st zeroed, so nothing is reserved.
  if (st.st_size > 0) data.reserve(std::size_t(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    data.append(buffer, std::size_t(n));
  }
  ::close(fd);
  return true;
}

// A file name in a Content-Disposition parameter (RFC 2231 when not ASCII).
std::string file_parameter(const char* key, std::string_view name) {
  // ASCII names are quoted with backslash escapes, as in filename="a b.pdf". Other names use
  // key*=charset'' with each byte outside letters, digits and the listed marks percent-encoded; a
  // space, for example, becomes %20.
  if (is_ascii(name)) {
    std::string q;
    for (char c : name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return std::string(key) + "=\"" + q + "\"";
  }
  std::string out = std::string(key) + "*=" + charset_of(name) + "''";
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
      out += char(c);
    } else {
      char enc[4];
      std::snprintf(enc, sizeof enc, "%%%02X", c);
      out += enc;
    }
  }
  return out;
}

}  // namespace

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void append_base64_lines(std::string& out, std::string_view bytes) {
  // 57 bytes give exactly 76 base64 characters, so each line but the last is full. The reserve
  // allows 78 a line with CR LF; for example, 100 bytes take (100 + 56) / 57 = 2 lines, 156
  // characters. No bytes, no lines.
  out.reserve(out.size() + (bytes.size() + 56) / 57 * 78);
  for (std::size_t i = 0; i < bytes.size(); i += 57) {
    encode_base64(out, bytes.substr(i, 57));
    out += "\r\n";
  }
}

std::string content_type_for(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  auto slash = file_name.find_last_of("/\\");
  // A dot counts only after the last slash or backslash, so "v2.d/report" has no extension. The
  // extension is lower-cased, so "Scan.TIF" gives image/tiff.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  std::string ext;
  for (char c : file_name.substr(dot + 1)) ext += char(std::tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {"pdf", "application/pdf"}, {"tif", "image/tiff"},      {"tiff", "image/tiff"},    {"txt", "text/plain"},
      {"htm", "text/html"},       {"html", "text/html"},       {"csv", "text/csv"},       {"xml", "application/xml"},
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},      {"png", "image/png"},      {"gif", "image/gif"},
      {"bmp", "image/bmp"},       {"emf", "image/emf"},        {"wmf", "image/wmf"},      {"ps", "application/postscript"},
      {"zip", "application/zip"}, {"rtf", "application/rtf"}, {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
  };
  for (const auto& t : kTypes)
    if (ext == t.ext) return t.type;
  return "application/octet-stream";
}

std::vector<std::string> split_address_list(std::string_view list) {
  std::vector<std::string> out;
  std::string cur;
  // The list is walked once, tracking whether we are inside quotes or angle brackets. A quote
  // inside brackets does not toggle quoting, and a separator splits only outside both, so "A, B"
  // <a@x>; c@y gives two entries. Separators are dropped; everything else is kept.
  bool quoted = false, angle = false;
  auto flush = [&] {
    std::size_t b = cur.find_first_not_of(" \t");
    std::size_t e = cur.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
    cur.clear();
  };
  for (char c : list) {
    if (c == '"' && !angle) quoted = !quoted;
    if (c == '<' && !quoted) angle = true;
    if (c == '>' && !quoted) angle = false;
    if ((c == ',' || c == ';') && !quoted && !angle) {
      flush();
      continue;
    }
    cur += c;
  }
  flush();
  return out;
}

std::string address_of(std::string_view entry) {
  // Takes the text between the last '<' and the last '>' when the '>' comes later. Otherwise the
  // entry is returned with one pair of surrounding quotes removed, so "a@b" gives a@b.
  auto lt = entry.rfind('<');
  auto gt = entry.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt)
    return std::string(entry.substr(lt + 1, gt - lt - 1));
  std::string e(entry);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return e;
}

bool build_message(const mime_message& m, std::string& out, std::string& error) {
  // Both outputs are cleared first. From is written only when there is an address, and Subject
  // only when not empty; Date, Message-ID and MIME-Version are always written.
  error.clear();
  out.clear();
  std::string head;
  if (!m.from_address.empty()) {
    head += "From: ";
    if (!m.from_name.empty()) head += quoted_name(m.from_name) + " <" + m.from_address + ">";
    else head += m.from_address;
    head += "\r\n";
  }
  address_header(head, "To", m.to);
  address_header(head, "Cc", m.cc);
  if (m.bcc_header) address_header(head, "Bcc", m.bcc);
  if (!m.subject.empty()) head += "Subject: " + header_text(m.subject) + "\r\n";
  head += "Date: " + rfc5322_date() + "\r\n";
  char host[256] = {};
  // An empty or failing host name becomes localhost, so the Message-ID always has its @host part.
  // The zeroed buffer, one byte larger than passed, keeps a terminator.
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
  head += "Message-ID: <" + random_hex(24) + "@" + host + ">\r\n";
  for (const auto& h : m.extra_headers) head += h + "\r\n";
  head += "MIME-Version: 1.0\r\n";

  // The charset is picked from the whole body by the same UTF-8 test used for headers. Without
  // attachments, this part's headers follow the message headers directly.
  std::string text_part = "Content-Type: " + std::string(m.html ? "text/html" : "text/plain") +
                          "; charset=" + charset_of(m.body) + "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  append_quoted_printable(text_part, m.body);

  if (m.attachments.empty()) {
    out = head + text_part;
    return true;
  }
  // Every file is read before anything is sent: a message goes whole or not at all.
  std::vector<std::string> contents(m.attachments.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    if (!read_whole(m.attachments[i].path, contents[i], error)) return false;
    total += contents[i].size();
  }
  // No text part or base64 part can hold the boundary: quoted-printable writes every '=' as =3D,
  // and '_' is not in the base64 alphabet.
  const std::string boundary = "=_tessara_" + random_hex(24);
  // The estimate allows 78 characters per 57 bytes of file, plus 1 KiB per part for headers.
  out.reserve(head.size() + text_part.size() + total / 57 * 78 + 1024 * (m.attachments.size() + 1));
  out += head;
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "This is a message in MIME format.\r\n";
  out += "--" + boundary + "\r\n" + text_part;
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const auto& a = m.attachments[i];
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + content_type_for(a.name) + "; " + file_parameter("name", a.name) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; " + file_parameter("filename", a.name) + "\r\n\r\n";
    append_base64_lines(out, contents[i]);
    // Each file's bytes are freed once encoded, so memory holds the message so far plus only the
    // files not yet encoded.
    std::string().swap(contents[i]);
  }
  out += "--" + boundary + "--\r\n";
  return true;
}

}  // namespace tessara::output
