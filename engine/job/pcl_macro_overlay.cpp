/*
 * Turns PCL files into printer macros used as page overlays, sent through the printer's
 * pass-through escape. LoadPclMacroOverlayList walks a comma list, and LoadPclMacroFile reads each
 * file in 2048-byte blocks, opening a new macro at each form feed. FilterPclMacroData passes text
 * and escapes into the current macro, drops page-setting commands and moves font ids up. All
 * output goes through QueueRaw, whose RawBuffer and RawMark let an oversized buffer be cut at a
 * marked point. EnablePageMacroOverlay then picks the macro for the page being printed.
 */
#include "engine/job/pcl_macro_overlay.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

#include "engine/input/pcl_commands.h"
#include "engine/job/zt_job.h"
#include "engine/shell/util.h"

namespace tessara::job {
namespace {

constexpr char kEsc = 27, kFormFeed = 12;
// Largest piece handed to one raw write; QueueRaw keeps its buffer within this size.
constexpr std::size_t kMaxRawWrite = 65535;
constexpr std::size_t kBlock = 2048;
// The GDI escape codes for asking whether an escape is supported, and for pass-through.
constexpr int kQueryEscSupport = 8, kPassThrough = 19;

std::string esc(std::string_view text) { return std::string(1, kEsc) + std::string(text); }

// '@' through 'Z': the uppercase characters that can end a PCL command.
bool upper(char c) { return c >= '@' && c <= 'Z'; }

}  // namespace

// The escape's group: ESC and the characters up to the first sign, digit or uppercase final. For
// example, ESC&l1O gives ESC&l. Index 0 is taken to be ESC and is always kept.
std::string PclEscapePrefix(std::string_view e) {
  std::size_t i = 1;
  while (i < e.size() && !(e[i] == '+' || e[i] == '-' || std::isdigit(static_cast<unsigned char>(e[i])) || upper(e[i])))
    ++i;
  return std::string(e.substr(0, i));
}

bool IsPclPageCommand(std::string_view e) {
  if (e == esc("E")) return true;
  // Stripped of its ESC, so that ESC&l1O compares as "&l".
  std::string group = PclEscapePrefix(e).substr(0, 10);
  if (!group.empty()) group.erase(0, 1);
  if (group != "&l" || e.empty()) return false;
  // The final is compared uppercased, so ESC&l1o counts as O.
  const char final_char = static_cast<char>(std::toupper(static_cast<unsigned char>(e.back())));
  return std::string_view("ADGHOPSTUXZ").find(final_char) != std::string_view::npos;
}

bool pcl_macro_loader::DeviceTakesPassThrough(zt_job& job) {
  const std::uint8_t asked[4] = {kPassThrough, 0, 0, 0};
  return job.Escape(job.DC, kQueryEscSupport, asked, nullptr) != 0;
}

bool EnablePageMacroOverlay(zt_job& job) {
  const std::int32_t count = job.MacroOverlayCount;
  if (count <= 0) return true;
  // Example: 3 overlays on page number 5 gives page 4, which picks n = 1 with repeat and n = 2
  // without it, since the last overlay then holds.
  const std::int32_t page = std::max(job.PageNumber, 1) - 1;
  const std::int32_t n = job.MacroOverlayRepeat ? page % count : std::min(page, count - 1);
  return job.WriteRawString(esc("&f" + std::to_string(kPclOverlayMacroBase + 1 + n) + "y4X"));
}

// Sends the first `length` bytes of RawBuffer in pieces of at most kMaxRawWrite, erasing what
// went. After a failed piece, the bytes from that piece on stay at the front.
bool pcl_macro_loader::write_out(std::size_t length) {
  bool ok = true;
  std::size_t at = 0;
  while (at < length) {
    const std::size_t n = std::min(kMaxRawWrite, length - at);
    if (!job_.WriteRaw(std::string_view(RawBuffer).substr(at, n))) {
      ok = false;
      break;
    }
    at += n;
  }
  RawBuffer.erase(0, ok ? length : at);
  return ok;
}

// Mode 1 appends. Mode 2 marks before the text, so it stays with what follows. Mode 3 marks after
// it. Any other mode appends and sends everything.
bool pcl_macro_loader::QueueRaw(std::optional<std::string_view> text, int mode) {
  const std::size_t adding = text ? text->size() : 0;
  // Before the buffer would pass the limit, it is cut at the mark if one is set. Otherwise it is
  // sent whole in pieces, and a failed write leaves the rest buffered.
  if (RawBuffer.size() + adding > kMaxRawWrite) {
    if (RawMark >= 1) {
      write_out(std::min(RawMark, RawBuffer.size()));
      RawMark = 0;
    } else {
      while (!RawBuffer.empty() && write_out(std::min(kMaxRawWrite, RawBuffer.size()))) {
      }
    }
  }
  switch (mode) {
    case 1: RawBuffer.append(text.value_or("")); return true;
    case 2:
      RawMark = RawBuffer.size();
      RawBuffer.append(text.value_or(""));
      return true;
    case 3:
      RawBuffer.append(text.value_or(""));
      RawMark = RawBuffer.size();
      return true;
    default: {
      RawBuffer.append(text.value_or(""));
      const bool ok = write_out(RawBuffer.size());
      RawBuffer.clear();  // what failed to go is not tried again
      RawMark = 0;
      return ok;
    }
  }
}

bool pcl_macro_loader::FilterPclMacroData(std::string_view block, std::size_t& pos, pcl_macro_filter_state& st) {
  const std::size_t len = block.size();
  // Binary bytes owed by a command: passed on or dropped, never read as PCL.
  auto pass_owed = [&] {
    // With disposition 2 the owed bytes go into the macro, and with 1 they are dropped; either way
    // they count as page output.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(st.owed, static_cast<std::int64_t>(len - pos)));
    if (st.disposition == 2 && n > 0 && !QueueRaw(block.substr(pos, n), 1)) return false;
    st.page_output = true;
    pos += n;
    st.owed -= static_cast<std::int64_t>(n);
    return true;
  };
  if (st.owed > 0 && !pass_owed()) return false;
  while (pos < len) {
    const char b = block[pos];
    if (st.escape.empty() && b != kEsc) {
      // Form feed ends a page: pos stays on it, and the caller closes the macro.
      if (b == kFormFeed) return true;
      // A text run up to the next escape or form feed.
      std::size_t end = pos;
      bool owe_one = false;
      while (end < len && block[end] != kEsc && block[end] != kFormFeed) {
        // With text parsing 38, a byte of 128 or more leads a two-byte character. A lead byte at
        // the block's end is queued, and its second byte is owed from the next block.
        if (st.settings.text_parsing == 38 && static_cast<unsigned char>(block[end]) >= 128) {
          if (end + 1 >= len) {
            owe_one = true;
            ++end;
            break;
          }
          end += 2;
          continue;
        }
        ++end;
      }
      end = std::min(end, len);
      // Mode 3 marks the end of the text as a place where the buffer may be cut.
      if (!QueueRaw(block.substr(pos, end - pos), 3)) return false;
      st.page_output = true;
      pos = end;
      if (owe_one) {
        st.owed = 1;
        st.disposition = 2;
        return true;
      }
      continue;
    }
    // The escape with what follows it in this block: a page of raster rows
    // may be one escape, its blocks inside it.
    const std::size_t had = st.escape.size();
    st.escape.append(block.substr(pos));
    const pcl::escape_scan sc = pcl::ScanPclEscape(st.escape, st.resume);
    // The whole rest of the block is now held in st.escape. The next call appends its block and
    // scans again from sc.resume.
    if (sc.kind == pcl::escape_scan::incomplete) {
      st.resume = sc.resume;
      pos = len;
      continue;
    }
    st.resume = 0;
    std::string E = std::exchange(st.escape, {});
    E.resize(sc.length);
    // Past the escape's last byte: a broken escape ends before the byte
    // that broke it, which is read again.
    pos += sc.length > had ? sc.length - had : 0;
    if (sc.kind == pcl::escape_scan::control) continue;  // a terminal's code prints nothing
    if (sc.kind != pcl::escape_scan::sequence) {
      // An ESC that starts no escape goes to the printer as it came.
      if (!QueueRaw(E, 1)) return false;
      continue;
    }
    // ESC E is dropped; other two-byte escapes and those ending in '@' go on unchanged.
    if (sc.form == pcl::escape_scan::two_byte || E.back() == '@') {
      if (!IsPclPageCommand(E)) {
        if (!QueueRaw(E, 1)) return false;
        st.page_output = true;
      }
      continue;
    }
    if (E == esc("%-12345X")) {
      // The universal exit and what follows it (PJL) up to the next escape.
      while (pos < len && block[pos] != kEsc) ++pos;
      st.disposition = 1;
      continue;
    }
    // Each command goes as an escape of its own; a block a command carries
    // inside the escape follows it.  A media name's command (alphanumeric
    // id, operation 100) waits for its block's first byte: the two are
    // dropped together.
    bool failed = false, skipped = false;
    std::string held_media;
    auto queue = [&](std::string_view text, int mode) {
      if (!failed && !QueueRaw(text, mode)) failed = true;
    };
    auto execute = [&](std::string_view group_view, std::string_view value_view, char final_in) {
      if (failed || skipped) return;
      const std::string group(group_view);
      const std::string prefix = esc(group);
      const char final_char = static_cast<char>(std::toupper(static_cast<unsigned char>(final_in)));
      const std::string value_text(value_view);
      std::int64_t value = 0;
      const char* first = value_text.data() + (!value_text.empty() && value_text[0] == '+' ? 1 : 0);
      const auto parsed = std::from_chars(first, value_text.data() + value_text.size(), value);
      const bool clean = !value_text.empty() && parsed.ec == std::errc() && parsed.ptr == value_text.data() + value_text.size();
      const std::int32_t code = pcl::PclCommandCode(group, final_char);
      std::string command = prefix + value_text + final_char;
      if (group == "&n" && final_char == 'W') {
        // A lowercase final means more commands follow in this escape. The command waits in
        // held_media until carried sees the bytes it carries.
        if (final_in != final_char) {
          held_media = command;
          return;
        }
        // An uppercase W has its block right after the escape, at pos. A block starting with 'd'
        // is owed for its value's byte count and dropped.
        if (pos < len && block[pos] == 'd') {
          st.owed = clean && value > 0 ? value : 0;
          st.disposition = 1;
          skipped = true;
          return;
        }
      }
      if (IsPclPageCommand(command)) return;
      const bool font_id = (group == "(" && final_char == 'X') || (group == "*c" && final_char == 'D');
      std::int64_t sent_value = value;
      // Font ids move up by kPclOverlayIdShift while the result stays at or below 32767; any other
      // value goes unchanged.
      if (font_id && clean && value >= 0 && value + kPclOverlayIdShift <= 32767) {
        sent_value = value + kPclOverlayIdShift;
        command = prefix + std::to_string(sent_value) + final_char;
      }
      int mode = 1;
      // These command codes send the buffer at once, while code 78 marks the buffer just before
      // itself.
      if ((code >= 26 && code <= 31) || code == 48 || code == 86) mode = 0;
      else if (code == 78) mode = 2;
      queue(command, mode);
      // Clamped into int32 range so that a long value fits the settings.
      const auto v32 = static_cast<std::int32_t>(std::clamp<std::int64_t>(sent_value, -(1LL << 31) + 1, (1LL << 31) - 1));
      pcl_macro_settings& s = st.settings;
      // Recorded so they can be sent again at the start of each following page's macro.
      if (group == "(" && final_char == 'X') s.font_id = v32;
      else if (group == "*t" && final_char == 'R') s.resolution = v32;
      else if (group == "&l" && final_char == 'E') s.top_margin = v32;
      else if (group == "&u" && final_char == 'D') s.unit = v32;
      else if (group == "*b" && final_char == 'M') s.compression = v32;
      else if (group == "*r" && final_char == 'F') s.presentation = v32;
      else if (group == "&t" && final_char == 'P') s.text_parsing = v32;
      // Commands listed here leave page_output unset, so a page holding only them is not counted.
      const bool draws_nothing = (group == "*c" && (final_char == 'D' || final_char == 'F' || final_char == 'Q')) ||
                                 (group == "%" && (final_char == 'B' || final_char == 'A'));
      if (!draws_nothing) st.page_output = true;
    };
    auto carried = [&](std::string_view bytes) {
      if (failed || skipped) return;
      if (!held_media.empty()) {
        const std::string command = std::exchange(held_media, {});
        if (bytes.starts_with('d')) return;
        queue(command, 1);
      }
      queue(bytes, 1);
      st.page_output = true;
    };
    pcl::SplitPclEscape(E, execute, [](const std::string&) {}, carried);
    if (failed) return false;
    // Binary data that follows the escape is dropped after a page command and passed on otherwise.
    if (!skipped && sc.data > 0) {
      st.disposition = IsPclPageCommand(E) ? 1 : 2;
      st.owed = sc.data;
    }
    if (st.owed > 0 && !pass_owed()) return false;
  }
  return true;
}

bool pcl_macro_loader::LoadPclMacroFile(const std::string& name, bool permanent, std::int32_t& pages,
                                        std::int32_t base) {
  if (!DeviceTakesPassThrough(job_)) return false;
  std::ifstream in(name.substr(0, 255), std::ios::binary);
  if (!in) return false;
  // &f#Y picks macro id base+1, and &f0X starts its definition.
  if (!QueueRaw(esc("&f" + std::to_string(base + 1) + "Y") + esc("&f0X"), 1)) return false;
  pcl_macro_filter_state st;
  std::int32_t d = 1;
  // PCL macro control: 10X makes the macro permanent, 9X temporary.
  const std::string keep = permanent ? "y10X" : "y9X";
  std::string block(kBlock, '\0');
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(kBlock));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    const std::string_view data(block.data(), got);
    std::size_t pos = 0;
    while (pos < got) {
      const std::size_t before = pos;
      // A failed write gives up the rest of this block only.
      if (!FilterPclMacroData(data, pos, st)) break;
      // At a form feed the current macro ends (1X) and is kept, and the next id starts. The
      // recorded settings are sent again so the new macro begins with them.
      if (pos < got && data[pos] == kFormFeed) {
        ++pos;
        const std::string change = esc("&f1X") + esc("&f" + std::to_string(base + d) + keep) +
                                   esc("&f" + std::to_string(base + d + 1) + "Y") + esc("&f0X");
        if (!QueueRaw(change, 1)) return false;
        const pcl_macro_settings& s = st.settings;
        const std::pair<std::int32_t, const char*> again[] = {{s.font_id, "(#X"},     {s.top_margin, "&l#E"},
                                                              {s.resolution, "*t#R"}, {s.unit, "&u#D"},
                                                              {s.compression, "*b#M"}, {s.presentation, "*r#F"}};
        for (const auto& [value, form] : again) {
          if (value == -1) continue;
          std::string text = esc(form);
          text.replace(text.find('#'), 1, std::to_string(value));
          QueueRaw(text, 1);
        }
        // A trailing form feed thus leaves an empty last macro, which is not counted.
        st.page_output = false;
        ++d;
      } else if (pos == before) {
        break;
      }
    }
  }
  QueueRaw(std::nullopt, 0);
  // For example, "A<FF>B" ends with d = 2 and output, giving 2 pages, while "A<FF>" gives 1. The
  // uncounted empty macro's id is taken again by the next entry, since base grows only by pages.
  pages = st.page_output ? d : d - 1;
  JobDebugLog(job_, "PCL macro " + name + " contains " + std::to_string(pages) + " pages");
  if (permanent) JobDebugLog(job_, "PCL macro loaded starting at ID " + std::to_string(base + 1));
  // Ends the last macro, counted or not, and keeps it.
  return job_.WriteRawString(esc("&f1X") + esc("&f" + std::to_string(base + d) + keep));
}

bool pcl_macro_loader::LoadPclMacroOverlayList(std::string_view list, bool permanent, bool& continued,
                                               std::int32_t& count, std::int32_t base) {
  std::vector<std::string> entries = shell::split_comma_list(list);
  // A trailing CONTINUE is reported to the caller and is not an entry.
  continued = !entries.empty() && shell::iequals(entries.back(), "CONTINUE");
  if (continued) entries.pop_back();
  bool result = false;
  for (const std::string& entry : entries) {
    if (shell::iequals(entry, "BLANK")) {
      // Its page has no overlay: the macro of that id goes.
      ++base;
      // &f#y8X deletes the macro of that id; mode 0 sends it at once.
      QueueRaw(esc("&f" + std::to_string(base) + "y8X"), 0);
      ++count;
      result = true;
      continue;
    }
    std::int32_t pages = 0;
    if (LoadPclMacroFile(entry, permanent, pages, base)) {
      // This file filled ids base+1 through base+pages.
      base += pages;
      count += pages;
      result = true;
    } else {
      JobDebugLog(job_, "Unable to load overlay file: " + entry);
    }
  }
  // True when any entry loaded or was BLANK; a file that failed uses no ids.
  return result;
}

}  // namespace tessara::job
