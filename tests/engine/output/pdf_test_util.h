// Reading written PDFs back for the writer's tests: qpdf's check, poppler's
// tools and pixels of a rendered page.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tessara::test::pdf {

inline ProcessResult run(const std::vector<std::string>& argv) {
  ProcessOptions opt;
  opt.timeout_ms = 120000;
  return run_process(argv, opt);
}

// qpdf --check must pass without a single warning.
inline void expect_qpdf_clean(const fs::path& file, const std::string& password = {}) {
  std::vector<std::string> argv = {"qpdf", "--check"};
  if (!password.empty()) argv.push_back("--password=" + password);
  argv.push_back(file.string());
  auto r = run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
}

// The value of one "Key:   value" line of pdfinfo's output.
inline std::string info_field(const std::string& info, const std::string& key) {
  auto pos = info.find("\n" + key + ":");
  if (info.rfind(key + ":", 0) == 0) pos = 0;
  else if (pos == std::string::npos) return {};
  else ++pos;
  pos = info.find(':', pos) + 1;
  while (pos < info.size() && info[pos] == ' ') ++pos;
  auto end = info.find('\n', pos);
  return info.substr(pos, end - pos);
}

struct rgb {
  int r = 0, g = 0, b = 0;
};

struct image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> data;  // RGB
  rgb at(int x, int y) const {
    std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {data[i], data[i + 1], data[i + 2]};
  }
  bool dark(int x, int y) const {
    auto p = at(x, y);
    return p.r + p.g + p.b < 200;
  }
  bool white(int x, int y) const {
    auto p = at(x, y);
    return p.r > 240 && p.g > 240 && p.b > 240;
  }
};

// A binary PPM (P6, 8 bits) as an image.
inline image read_ppm(const std::string& ppm) {
  image img;
  // P6 <w> <h> <max>\n<data>
  std::size_t pos = 2;
  auto next_int = [&]() {
    while (pos < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
    int v = 0;
    while (pos < ppm.size() && std::isdigit(static_cast<unsigned char>(ppm[pos])))
      v = v * 10 + (ppm[pos++] - '0');
    return v;
  };
  if (ppm.rfind("P6", 0) != 0) {
    ADD_FAILURE() << "not a PPM";
    return img;
  }
  img.width = next_int();
  img.height = next_int();
  next_int();
  ++pos;
  img.data.assign(ppm.begin() + static_cast<std::ptrdiff_t>(std::min(pos, ppm.size())), ppm.end());
  if (img.data.size() < static_cast<std::size_t>(img.width) * img.height * 3) {
    ADD_FAILURE() << "short PPM";
    img.width = img.height = 0;
  }
  return img;
}

// Renders one page with pdftoppm (no anti-aliasing) and reads the PPM.
inline image render(const fs::path& file, int page = 1, int dpi = 100,
                    const std::string& password = {}) {
  TempDir tmp;
  std::vector<std::string> argv = {"pdftoppm", "-r", std::to_string(dpi), "-f", std::to_string(page),
                                   "-l", std::to_string(page), "-singlefile", "-aa", "no",
                                   "-aaVector", "no"};
  if (!password.empty()) {
    argv.push_back("-upw");
    argv.push_back(password);
  }
  argv.push_back(file.string());
  argv.push_back((tmp / "page").string());
  auto r = run(argv);
  image img;
  if (r.exit_code != 0) {
    ADD_FAILURE() << "pdftoppm failed: " << r.err;
    return img;
  }
  return read_ppm(read_file(tmp / "page.ppm"));
}

// The box of the pixels in [x0, x1) x [y0, y1) that pass hit(x, y), its
// corners inclusive (x1 < x0 when none does).
struct pixel_box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
  bool empty() const { return x1 < x0; }
};
template <class Hit>
pixel_box box_where(int x0, int y0, int x1, int y1, Hit&& hit) {
  pixel_box b;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (hit(x, y)) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
  return b;
}

// Which of the columns x0 .. x1 - 1 have ink in rows y0 .. y1 - 1 (all
// clipped to the image), column x0 first.
inline std::vector<bool> ink_columns(const image& img, int x0, int x1, int y0, int y1) {
  std::vector<bool> out;
  for (int x = x0; x < x1; ++x) {
    bool ink = false;
    for (int y = std::max(0, y0); y < std::min(img.height, y1) && !ink && x >= 0 && x < img.width; ++y)
      ink = img.dark(x, y);
    out.push_back(ink);
  }
  return out;
}

// The first state operator found between a path's first "m" or "re" and
// the operator that paints or ends it; empty when there is none.
inline std::string state_operator_inside_path(const std::string& content) {
  static const std::set<std::string> state = {"w", "J", "j", "M", "d", "RG", "rg", "G", "g",
                                              "K", "k", "CS", "cs", "SC", "SCN", "sc", "scn",
                                              "gs", "cm", "q", "Q", "ri", "i"};
  static const std::set<std::string> ends = {"S", "s", "f", "F", "f*", "B", "B*", "b", "b*", "n"};
  std::istringstream in(content);
  std::string tok;
  bool open = false;
  while (in >> tok) {
    if (tok == "m" || tok == "re") open = true;
    else if (ends.count(tok)) open = false;
    else if (open && state.count(tok)) return tok;
  }
  return {};
}

// The content streams of every page, uncompressed (from qpdf's QDF form,
// which marks each with a comment).
inline std::string page_contents(const fs::path& file) {
  TempDir tmp;
  auto r = run({"qpdf", "--qdf", "--object-streams=disable", file.string(), (tmp / "q.pdf").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string q = read_file(tmp / "q.pdf");
  std::string out;
  for (auto at = q.find("%% Contents for page"); at != std::string::npos;
       at = q.find("%% Contents for page", at + 1)) {
    const auto begin = q.find("stream\n", at);
    const auto end = q.find("endstream", begin);
    if (begin == std::string::npos || end == std::string::npos) break;
    out += q.substr(begin + 7, end - begin - 7) + "\n";
  }
  return out;
}

// A certificate and key made for the test with openssl: PEM files, the two
// in one PEM file, and a PKCS#12 file with the password "p12-secret".
// `extra` goes to "openssl req" (a large extension, for one).
struct test_certificate {
  TempDir dir;
  fs::path key, cert, p12, pem;
  explicit test_certificate(const std::string& subject = "/CN=Tessa Signer/O=Tessara Test",
                            const std::vector<std::string>& extra = {}) {
    key = dir / "key.pem";
    cert = dir / "cert.pem";
    p12 = dir / "cert.p12";
    pem = dir / "both.pem";
    std::vector<std::string> req = {"openssl", "req",          "-x509", "-newkey",    "rsa:2048",
                                    "-nodes",  "-keyout",      key.string(), "-out", cert.string(),
                                    "-days",   "2",            "-subj", subject};
    req.insert(req.end(), extra.begin(), extra.end());
    auto r = run(req);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run({"openssl", "pkcs12", "-export", "-inkey", key.string(), "-in", cert.string(), "-out", p12.string(),
             "-passout", "pass:p12-secret"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    write_file(pem, read_file(cert) + read_file(key));
  }
};

inline test_certificate& certificate() {
  static test_certificate c;
  return c;
}

inline std::string pdfsig(const fs::path& file) {
  auto r = run({"pdfsig", file.string()});
  return r.out + r.err;
}

// The signature's CMS verifies with openssl over the signed byte range, and
// a copy with one byte of `changed_text` altered no longer passes pdfsig.
inline void expect_signature_verifies(const fs::path& file, const std::string& changed_text) {
  TempDir tmp;
  std::string bytes = read_file(file);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(bytes, m, std::regex("/ByteRange \\[0 (\\d+) (\\d+) (\\d+)\\]")));
  std::size_t a = std::stoul(m[1]), b = std::stoul(m[2]), n = std::stoul(m[3]);
  ASSERT_EQ(b + n, bytes.size());
  std::string hex = bytes.substr(a + 1, b - a - 2), der;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  // The room is padded with zeros: the signature is as long as its outer
  // DER length says (a signature may itself end in a zero byte).
  ASSERT_GE(der.size(), 2u);
  std::size_t length = static_cast<unsigned char>(der[1]), header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    ASSERT_TRUE(count >= 1 && count <= 4 && der.size() >= 2 + count);
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    header += count;
  }
  ASSERT_LE(header + length, der.size());
  der.resize(header + length);
  write_file(tmp / "sig.der", der);
  write_file(tmp / "covered.bin", bytes.substr(0, a) + bytes.substr(b));
  auto v = run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", (tmp / "sig.der").string(),
                "-content", (tmp / "covered.bin").string(), "-noverify", "-out", "/dev/null"});
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  EXPECT_NE(v.err.find("Verification successful"), std::string::npos) << v.err;

  std::string changed = bytes;
  std::size_t at = changed.find(changed_text);
  ASSERT_NE(at, std::string::npos) << changed_text;
  changed[at + changed_text.size() - 2] ^= 0x20;
  write_file(tmp / "changed.pdf", changed);
  const std::string out = pdfsig(tmp / "changed.pdf");
  EXPECT_EQ(out.find("Signature is Valid"), std::string::npos) << out;
  EXPECT_NE(out.find("Digest Mismatch"), std::string::npos) << out;
}

// The page count pdfinfo reads from a PDF file; -1 when it reads none.
inline int page_count(const fs::path& file) {
  const std::string info = run({"pdfinfo", file.string()}).out;
  const auto at = info.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

// The lines of one page's text (pdftotext), trailing blanks cut and empty
// lines left out.
inline std::vector<std::string> lines_of_page(const fs::path& file, int page) {
  const std::string n = std::to_string(page);
  std::istringstream text(run({"pdftotext", "-f", n, "-l", n, file.string(), "-"}).out);
  std::vector<std::string> out;
  for (std::string line; std::getline(text, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\f')) line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// One word of `pdftotext -bbox`: its box in points (y downwards) and its text.
struct word {
  double x0, y0, x1, y1;
  std::string text;
};

// Of one page when `page` is given, else of all.
inline std::vector<word> words(const fs::path& file, int page = 0) {
  std::vector<std::string> argv = {"pdftotext", "-bbox"};
  if (page > 0) argv.insert(argv.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
  argv.insert(argv.end(), {file.string(), "-"});
  const std::string xml = run(argv).out;
  std::vector<word> out;
  for (size_t at = xml.find("<word "); at != std::string::npos; at = xml.find("<word ", at + 1)) {
    word w{};
    if (std::sscanf(xml.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &w.x0, &w.y0, &w.x1,
                    &w.y1) != 4)
      continue;
    const size_t open = xml.find('>', at) + 1;
    w.text = xml.substr(open, xml.find("</word>", open) - open);
    out.push_back(w);
  }
  return out;
}

// Characters set in `cells` cells of `cell` points from x0 on the line
// between y0 and y1 (points) of a page rendered at `dpi`: ink in every
// cell, and within a point of every edge between two cells a column without
// ink, so that no character reaches over its neighbour.  Empty when so,
// else what is wrong.
inline std::string cells_apart(const image& img, int dpi, double x0, double y0, double y1, int cells, double cell) {
  const double s = dpi / 72.0;
  auto px = [&](double pt) { return static_cast<int>(std::lround(pt * s)); };
  const int left = px(x0);
  const std::vector<bool> ink = ink_columns(img, left, px(x0 + cells * cell), px(y0), px(y1));
  auto any_in = [&](int a, int b, bool want) {
    for (int x = std::max(a, left); x < std::min(b, left + static_cast<int>(ink.size())); ++x)
      if (ink[static_cast<std::size_t>(x - left)] == want) return true;
    return false;
  };
  std::string wrong;
  for (int k = 0; k < cells; ++k) {
    if (!any_in(px(x0 + k * cell), px(x0 + (k + 1) * cell), true)) wrong += " cell " + std::to_string(k) + " empty;";
    if (k > 0 && !any_in(px(x0 + k * cell - 1), px(x0 + k * cell + 1) + 1, false))
      wrong += " ink across the edge before cell " + std::to_string(k) + ";";
  }
  return wrong;
}

}  // namespace tessara::test::pdf
