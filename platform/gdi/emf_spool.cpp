#include "platform/gdi/emf_spool.h"

#include <algorithm>

#include "platform/gdi/emf_format.h"

namespace tessara::gdi {
namespace {

constexpr std::size_t devmode_bytes = 220;

namespace spl {
constexpr std::uint32_t page = 1;
constexpr std::uint32_t devmode = 3;
constexpr std::uint32_t page_data = 12;
constexpr std::uint32_t font = 15;
}  // namespace spl

SpoolDevMode devmode_from(std::span<const std::uint8_t> data) {
  SpoolDevMode d;
  d.bytes.assign(devmode_bytes, 0);
  std::copy_n(data.begin(), std::min(data.size(), devmode_bytes), d.bytes.begin());
  ByteReader r(d.bytes);
  d.orientation = *r.i16(76);
  d.paper_size = *r.i16(78);
  d.paper_length = *r.i16(80);
  d.paper_width = *r.i16(82);
  return d;
}

// The fonts of an engine-font record: a block before the record holds a
// count, the sizes and the files.
bool read_fonts(const ByteReader& file, std::size_t record_at, std::span<const std::uint8_t> data,
                std::vector<std::vector<std::uint8_t>>& out) {
  ByteReader rec(data);
  const auto back = rec.u32(0);
  if (!back || *back > record_at) return false;
  const std::size_t block = record_at - *back;
  if (block < 8 || file.u32(block - 8) != 0u) return false;
  const auto n = file.u32(block + 12);
  if (!n || *n > file.size() / 4 || !file.has(block + 16, std::size_t(*n) * 4 + 4)) return false;
  const std::size_t align = *file.u32(block + 16 + 4 * std::size_t(*n));
  std::size_t at = block + 20 + 4 * std::size_t(*n);
  for (std::uint32_t k = 0; k < *n; ++k) {
    const std::size_t size = *file.u32(block + 16 + 4 * std::size_t(k));
    if (align > file.size() || !file.has(at, align)) return false;
    at += align;
    if (!file.has(at, size)) return false;
    const auto s = file.slice(at, size);
    out.emplace_back(s.begin(), s.end());
    at += size;
  }
  return true;
}

}  // namespace

bool is_spool_file(std::span<const std::uint8_t> data) { return ByteReader(data).u32(0) == spool_version; }

SpoolFile read_spool_file(std::span<const std::uint8_t> data) {
  SpoolFile f;
  const ByteReader r(data);
  if (!is_spool_file(data)) {
    if (!read_emf_header(data)) {
      f.error = "neither a spool file nor an EMF";
      debug_log("SPL: " + f.error);
      return f;
    }
    f.pages.push_back({std::vector<std::uint8_t>(data.begin(), data.end()), {}});
    f.ok = true;
    return f;
  }
  f.spool_format = true;
  const auto header = r.u32(4);
  if (!header || *header < 16 || *header > data.size()) {
    f.error = "bad spool header";
    debug_log("SPL: " + f.error);
    return f;
  }
  if (const auto name_at = r.u32(8); name_at && *name_at >= 16 && *name_at < data.size()) {
    for (std::size_t at = *name_at; f.document_name.size() < 1024; at += 2) {
      const auto c = r.u16(at);
      if (!c || !*c) break;
      f.document_name.push_back(char16_t(*c));
    }
  }
  SpoolDevMode current;
  current.bytes.assign(devmode_bytes, 0);
  std::size_t off = *header;
  while (off + 8 <= data.size()) {
    const std::uint32_t type = *r.u32(off), size = *r.u32(off + 4);
    if (size > data.size() - off - 8) {
      f.error = "record past the end of the file at offset " + std::to_string(off);
      debug_log("SPL: " + f.error);
      return f;
    }
    const auto body = r.slice(off + 8, size);
    switch (type) {
      case spl::page: case spl::page_data:
        if (!read_emf_header(body)) {
          f.error = "page " + std::to_string(f.pages.size() + 1) + " is not an EMF";
          debug_log("SPL: " + f.error);
          return f;
        }
        f.pages.push_back({std::vector<std::uint8_t>(body.begin(), body.end()), current});
        break;
      case spl::devmode:
        current = devmode_from(body);
        // The settings reach back to the page just read, as the spooler applies them.
        if (!f.pages.empty()) f.pages.back().devmode = current;
        break;
      case spl::font:
        if (!read_fonts(r, off, body, f.fonts)) debug_log("SPL: font record skipped");
        break;
      case 13: case 14: case 16: break;
      default:
        if (size == 0) {
          off = data.size();
          continue;
        }
        break;
    }
    off += 8 + std::size_t(size);
  }
  f.ok = true;
  return f;
}

}  // namespace tessara::gdi
