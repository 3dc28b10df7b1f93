#include "engine/job/raw_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <span>

#include "engine/input/image/dib_load.h"
#include "engine/input/image/tiff_fields.h"
#include "engine/input/pcl_commands.h"
#include "engine/job/routes.h"
#include "engine/job/translators.h"
#include "engine/input/pjl.h"
#include "engine/input/sfile.h"
#include "engine/job/metafile_print.h"
#include "platform/gdi/emf_spool.h"
#include "engine/shell/temp_files.h"
#include "engine/shell/shared_log.h"

namespace tessara::job {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kUniversalExit = "\x1b%-12345X";

// Text that puts something on the page: a byte that is not a control.
bool prints(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > ' ' && u != 0x7F;
  });
}

// The start of markup, as the job tells it.
bool markup_start(std::string_view text) {
  auto starts = [&](std::string_view tag) {
    if (text.size() < tag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(text[i])) != tag[i]) return false;
    return true;
  };
  return starts("<!DOCTYPE") || starts("<HTML") || starts("<ZTML");
}

bool language_is(std::string_view language, std::string_view name) {
  if (language.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(language[i])) != name[i]) return false;
  return true;
}

bool is_postscript(std::string_view language) { return language_is(language, "POSTSCRIPT"); }

// Whether `rest` opens a PCL XL stream: its binding byte and the stream's
// name.  Cut short, `cut` tells that more data may still make it one.
bool pxl_stream_header(std::string_view rest, bool& cut) {
  constexpr std::string_view kName = " HP-PCL XL";
  cut = false;
  if (rest.empty() || (rest[0] != '(' && rest[0] != ')' && rest[0] != '\'')) return false;
  const std::string_view name = rest.substr(1, kName.size());
  if (name.size() < kName.size()) {
    cut = kName.starts_with(name);
    return false;
  }
  return name == kName;
}

// Bytes of one value (or one array element) of a PCL XL data type.
std::size_t pxl_type_size(std::uint8_t t) {
  switch (t) {
    case 0xC0: case 0xC8: return 1;
    case 0xC1: case 0xC3: case 0xC9: case 0xCB: case 0xD0: return 2;
    case 0xC2: case 0xC4: case 0xC5: case 0xCA: case 0xCC: case 0xCD: case 0xD1: case 0xD3: case 0xE0: return 4;
    case 0xD2: case 0xD4: case 0xD5: case 0xE1: case 0xE3: return 8;
    case 0xE2: case 0xE4: case 0xE5: return 16;
    default: return 0;
  }
}

// An unsigned number of `n` bytes in the binding's byte order.
std::uint64_t pxl_number(std::string_view bytes, std::size_t n, bool big_endian) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(bytes[big_endian ? k : n - 1 - k]);
    v = (v << 8) | b;
  }
  return v;
}

std::span<const std::uint8_t> bytes_of(const std::string& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

}  // namespace

input_kind InputKindOfName(std::string_view name) {
  const std::string ext = input::UpperExtensionOfName(name);
  if (image::IsPictureName(name)) return ext == ".TIF" || ext == ".TIFF" ? input_kind::tiff : input_kind::picture;
  if (ext == ".EMF" || ext == ".WMF") return input_kind::metafile;
  if (ext == ".SPL") return input_kind::spool;
  return input_kind::printer_data;
}

void raw_page_count::add(std::string_view data) {
  if (data.empty()) return;
  any_ = true;
  switch (kind_) {
    case input_kind::picture:
    case input_kind::metafile:
      return;
    case input_kind::tiff:
    case input_kind::spool:
      // Their pages lie where the file says: they are counted from the
      // whole file, as the drawn road reads it (up to the same size).
      held_.append(data.substr(0, kMaxPageFileBytes - std::min(kMaxPageFileBytes, held_.size())));
      return;
    case input_kind::printer_data:
      held_.append(content_.take(data));
      scan();
      return;
  }
}

bool raw_page_count::head_waits() const {
  return !ended_ && kind_ == input_kind::printer_data && consumed_ == 0 && mode_ == mode::pcl && !held_.empty();
}

raw_page_count raw_page_count::as_ended() const {
  raw_page_count ended = *this;
  ended.ended_ = true;
  ended.scan(true);
  return ended;
}

bool raw_page_count::known() const {
  if (head_waits()) return as_ended().known();
  return !unknown_ && !(postscript_ && ps_pages_ == 0) && (mode_ != mode::pdf || pdf_.known());
}

int raw_page_count::pages() const {
  if (!any_) return 0;
  // Data that ends within the start its kind is read from is read as it
  // stands.
  if (head_waits()) return as_ended().pages();
  int counted = 0;
  switch (kind_) {
    case input_kind::printer_data:
      // Each page comment begins a page: what comes before the first is
      // the document's prolog, not a page.
      counted = mode_ == mode::pdf ? pdf_.pages() : feeds_ + (after_feed_ ? 1 : 0) - (ps_pages_ > 0 ? 1 : 0);
      break;
    case input_kind::picture:
    case input_kind::metafile:
      return 1;
    case input_kind::tiff: {
      // A file past the size read whole counts the directories that lie in
      // what was held.
      image::tiff_directories directories(bytes_of(held_));
      while (directories.next()) ++counted;
      break;
    }
    case input_kind::spool:
      counted = static_cast<int>(gdi::read_spool_file(bytes_of(held_)).pages.size());
      break;
  }
  // Data that is no readable page still goes out: it is one page.
  return std::max(1, counted);
}

// Reads what it can of the held printer data; a piece cut at the end of
// the data (an escape, a PJL line) waits for the next.
// An escape scanned at `at` of the held bytes: one cut off by the end of
// what is held is read on from where its scan stood when more comes.
pcl::escape_scan raw_page_count::scan_escape_at(std::string_view rest, std::size_t at) {
  const std::int64_t place = consumed_ + std::int64_t(at);
  const pcl::escape_scan sc = pcl::ScanPclEscape(rest, escape_resume_at_ == place ? escape_resume_ : 0);
  if (sc.kind == pcl::escape_scan::incomplete) {
    escape_resume_ = sc.resume;
    escape_resume_at_ = place;
  }
  return sc;
}

void raw_page_count::scan(bool at_end) {
  std::size_t at = 0;
  for (;;) {
    const std::string_view rest = std::string_view(held_).substr(at);
    if (rest.empty()) break;
    if (data_left_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(data_left_, std::int64_t(rest.size())));
      if (data_prints_) ink();
      data_left_ -= static_cast<std::int64_t>(n);
      at += n;
      continue;
    }
    // A stream that starts with a PJL line is in PJL from its first byte;
    // one that starts as PostScript or markup is that to its end.
    if (consumed_ + std::int64_t(at) == 0 && mode_ == mode::pcl) {
      // A sender's leading bytes (a Ctrl-D, blank lines, a byte order mark,
      // a universal exit and PJL, a mail's header before a PDF) before
      // PostScript or PDF: the document is what follows them, as the drawn
      // road reads it.  It is asked of the same start the job's own answer
      // reads, whole: a line cut short ("%!" of a memo's "%!important") is
      // no header yet.
      if (rest[0] != '%') {
        const size_t reach = std::max(kPageLanguageHead, JudgementReach(rest));
        if (rest.size() < reach && !at_end) break;
        if (const auto identity = GhostscriptInputOf(rest.substr(0, reach))) {
          mode_ = identity->form == input_form::pdf ? mode::pdf : mode::postscript;
          postscript_ = mode_ == mode::postscript;
          if (identity->length != input_identity::npos) {
            // Only the section is read: what is held, and all that comes.
            content_ = content_window::of(*identity);
            held_ = std::string(content_.take(held_));
            at = 0;
            if (held_.empty()) break;
            continue;
          }
          at = identity->body;
          continue;
        }
      }
    }
    if (consumed_ + std::int64_t(at) == 0 && mode_ == mode::pcl) {
      if (rest.size() < 4 && std::string_view("@PJL").starts_with(rest)) break;
      if (rest.starts_with("@PJL")) mode_ = mode::pjl;
      if (rest.size() < 5 && std::string_view("%PDF-").starts_with(rest)) break;
      if (rest.starts_with("%PDF-")) mode_ = mode::pdf;
      if (rest.size() < 2 && rest[0] == '%') break;
      if (rest.starts_with("%!")) {
        mode_ = mode::postscript;
        postscript_ = true;
      }
      const size_t text = rest.find_first_not_of("\r\n\f");
      if (text == std::string_view::npos || rest.size() - text < 9) {
        if (rest.size() < 64 && (text == std::string_view::npos || rest[text] == '<')) break;
      } else if (markup_start(rest.substr(text))) {
        unknown_ = true;  // its pages are the layout's
      }
    }
    std::size_t taken = 0;
    switch (mode_) {
      case mode::pjl: {
        bool on = true;
        std::string after;
        pcl::pjl_settings_type settings;
        pcl::ProcessPjlLine(rest, on, after, settings);
        taken = rest.size() - after.size();
        if (!on) {
          switch (pcl::ClassifyPjlLanguage(settings.language)) {
            case pcl::pjl_language::keep:
              // What follows PJL may open a PCL XL stream without naming it.
              mode_ = mode::pcl;
              stream_may_start_ = true;
              break;
            case pcl::pjl_language::pcl: mode_ = mode::pcl; break;
            case pcl::pjl_language::hpgl: mode_ = mode::hpgl; break;
            case pcl::pjl_language::pclxl:
              mode_ = mode::pclxl;
              pxl_at_ = pxl_at::header;
              break;
            default:
              if (is_postscript(settings.language)) {
                mode_ = mode::postscript;
                postscript_ = true;
              } else if (language_is(settings.language, "PDF")) {
                mode_ = mode::pdf;
              } else {
                mode_ = mode::other;
                unknown_ = true;
              }
              break;
          }
        } else if (taken == 0) {
          goto wait;
        }
        break;
      }
      case mode::hpgl: {
        // A plot draws up to the escape that leaves it.
        const std::size_t esc = rest.find(kEsc);
        if (prints(rest.substr(0, esc))) ink();
        if (esc != 0) {
          taken = esc == std::string_view::npos ? rest.size() : esc;
          break;
        }
        const pcl::escape_scan sc = scan_escape_at(rest, at);
        if (sc.kind == pcl::escape_scan::incomplete) goto wait;
        // The data a command carries is passed over, whatever it holds.
        data_left_ = sc.data;
        data_prints_ = false;
        const std::size_t end = sc.length - 1;  // the escape's last byte
        const std::string_view body = rest.substr(1, end);
        if (body == kUniversalExit.substr(1)) {
          mode_ = mode::pcl;  // read again as PCL
          break;
        }
        taken = end + 1;
        if (body == "%1A" || body == "%0A" || body == "%A") mode_ = mode::pcl;
        if (body == "E") {
          mode_ = mode::pcl;
          command("E", {}, 'Z');
        }
        break;
      }
      case mode::postscript: {
        // Line by line, up to the universal exit that ends it after PJL.
        const std::size_t exit = rest.find(kUniversalExit);
        const std::size_t end = rest.find_first_of("\r\n");
        if (exit != std::string_view::npos && (end == std::string_view::npos || exit < end)) {
          taken = exit;
          mode_ = mode::pcl;
        } else if (end == std::string_view::npos) {
          // A line still coming; one past any comment's length is none.
          if (rest.size() < 256) goto wait;
          taken = rest.size() - (kUniversalExit.size() - 1);
        } else {
          taken = end + 1;
        }
        if (rest.substr(0, taken).starts_with("%%Page:")) {
          ++ps_pages_;
          page_break();
        }
        if (taken > 0) ink();
        break;
      }
      case mode::pdf:
        // Its pages are its page tree's: form feeds and escapes in its
        // compressed streams are no pages.
        pdf_.add(rest);
        taken = rest.size();
        break;
      case mode::pclxl: {
        taken = pxl_token(rest);
        if (taken == 0 && mode_ == mode::pclxl) goto wait;
        break;
      }
      case mode::other: {
        // A language not read here (PCL XL in its ASCII binding, another
        // language PJL names) prints what it holds on the page it is on, up
        // to the universal exit.
        const std::size_t exit = rest.find(kUniversalExit);
        if (exit == std::string_view::npos) {
          if (rest.size() < kUniversalExit.size()) goto wait;
          taken = rest.size() - (kUniversalExit.size() - 1);
        } else {
          taken = exit;
          mode_ = mode::pcl;
        }
        if (taken > 0) ink();
        break;
      }
      case mode::pcl: {
        if (stream_may_start_) {
          // Blanks before a stream's header leave it one.
          const std::size_t text = rest.find_first_not_of(std::string_view("\0\t\r\n ", 5));
          if (text != 0) {
            taken = std::min(text, rest.size());
            break;
          }
          bool cut = false;
          if (pxl_stream_header(rest, cut)) {
            mode_ = mode::pclxl;
            pxl_at_ = pxl_at::header;
            break;
          }
          if (cut) goto wait;
          if (rest[0] != kEsc) stream_may_start_ = false;
        }
        if (rest[0] == '\f') {
          page_break();
          taken = 1;
          break;
        }
        if (rest[0] != kEsc) {
          taken = std::min(rest.size(), rest.find_first_of("\x1b\f"));
          if (prints(rest.substr(0, taken))) ink();
          break;
        }
        // A page of rows in one escape is read on from where its scan stood.
        const pcl::escape_scan sc = scan_escape_at(rest, at);
        if (sc.kind == pcl::escape_scan::incomplete) goto wait;
        taken = sc.length;
        stream_may_start_ = false;
        if (sc.kind == pcl::escape_scan::sequence) {
          // Blocks inside the escape and after it are the scan's; raster
          // rows and transparent text put ink on the page.
          bool prints = false;
          pcl::SplitPclEscape(
              rest.substr(0, sc.length),
              [this, &prints](std::string_view group, std::string_view value, char final_char) {
                prints = command(group, value, final_char);
              },
              [](const std::string&) {},
              [this, &prints](std::string_view bytes) {
                if (prints && !bytes.empty()) ink();
              });
          data_left_ = sc.data;
          data_prints_ = prints;
        }
        break;
      }
    }
    at += taken;
  }
wait:
  held_.erase(0, at);
  consumed_ += static_cast<std::int64_t>(at);
}

// The PCL commands that end a page, leave PCL or print; true for one whose
// data prints (a raster row or plane, transparent text).
bool raw_page_count::command(std::string_view group, std::string_view, char final_char) {
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(final_char)));
  if (group == "E") {
    // A printer reset ejects the page that holds something.
    if (after_feed_) page_break();
    return false;
  }
  if (group == "%" && up == 'X') {
    mode_ = mode::pjl;
    return false;
  }
  if (group == "%" && up == 'B') {
    mode_ = mode::hpgl;
    return false;
  }
  if (group == "*c" && up == 'P') {
    ink();  // a filled rectangle
    return false;
  }
  return (group == "*b" && (up == 'W' || up == 'V')) || (group == "&p" && up == 'X');
}

std::size_t raw_page_count::pxl_token(std::string_view rest) {
  const auto b = static_cast<std::uint8_t>(rest[0]);
  // The universal exit ends the stream wherever a token could begin: PCL
  // reads it again (and PJL what follows it).
  if (b == 0x1B) {
    if (rest.starts_with(kUniversalExit)) {
      mode_ = mode::pcl;
      return 0;
    }
    if (rest.size() < kUniversalExit.size() && kUniversalExit.starts_with(rest)) return 0;
    return 1;
  }
  if (pxl_at_ == pxl_at::header_line) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return rest.size();
    pxl_at_ = pxl_at::tokens;
    return end + 1;
  }
  if (b == 0 || (b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  switch (pxl_at_) {
    case pxl_at::header:
      if (b == '(' || b == ')') {
        pxl_big_endian_ = b == '(';
        pxl_at_ = pxl_at::header_line;
        return 1;
      }
      // The ASCII binding, or no stream at all: pages not read here, up to
      // the universal exit.
      mode_ = mode::other;
      unknown_ = true;
      return 0;
    case pxl_at::header_line:
    case pxl_at::tokens: break;
  }
  if (b == 0x43) {
    // BeginPage: what came before it printed on a page of its own.
    if (after_feed_) page_break();
    ink();
    return 1;
  }
  if (b == 0x44) {
    page_break();  // EndPage
    return 1;
  }
  // Embedded data: its length, then bytes passed over.
  if (b == 0xFA || b == 0xFB) {
    const std::size_t n = b == 0xFA ? 4 : 1;
    if (rest.size() < 1 + n) return 0;
    data_left_ = static_cast<std::int64_t>(pxl_number(rest.substr(1), n, pxl_big_endian_));
    data_prints_ = false;
    return 1 + n;
  }
  // Attribute ids, one byte or two.
  if (b == 0xF8 || b == 0xF9) {
    data_left_ = b == 0xF8 ? 1 : 2;
    data_prints_ = false;
    return 1;
  }
  // Arrays: the element type, the length's type and the length.
  if (b >= 0xC8 && b <= 0xCD) {
    if (rest.size() < 2) return 0;
    const std::size_t n = pxl_type_size(static_cast<std::uint8_t>(rest[1]));
    if (n == 0 || n > 4) return 1;  // no array: the byte is passed over
    if (rest.size() < 2 + n) return 0;
    data_left_ = static_cast<std::int64_t>(pxl_number(rest.substr(2), n, pxl_big_endian_) * pxl_type_size(b));
    data_prints_ = false;
    return 2 + n;
  }
  // A single value: its bytes are passed over.  Any other byte (an operator
  // that neither begins nor ends a page, or one out of place) is one byte.
  data_left_ = static_cast<std::int64_t>(pxl_type_size(b));
  data_prints_ = false;
  return 1;
}

bool held_raw_data::add(std::string_view data) {
  constexpr size_t kInMemory = 8 << 20;
  if (spill_ < 0 && memory_.size() + data.size() <= kInMemory) {
    memory_.append(data);
    return true;
  }
  if (spill_ < 0) {
    const std::string name = shell::CreateTempFile("rawrange", ".tmp");
    if (name.empty()) return false;
    spill_ = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    ::unlink(name.c_str());
    if (spill_ < 0 || !shell::write_all(spill_, memory_)) return false;
    memory_.clear();
  }
  return shell::write_all(spill_, data);
}

bool held_raw_data::release(const std::function<bool(std::string_view)>& send) {
  bool ok = true;
  if (spill_ >= 0) {
    ok = ::lseek(spill_, 0, SEEK_SET) == 0;
    std::string block(65536, '\0');
    while (ok) {
      const ssize_t n = ::read(spill_, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      ok = send(std::string_view(block.data(), static_cast<size_t>(n)));
    }
  } else if (!memory_.empty()) {
    ok = send(memory_);
  }
  clear();
  return ok;
}

void held_raw_data::clear() {
  memory_.clear();
  memory_.shrink_to_fit();
  if (spill_ >= 0) ::close(spill_);
  spill_ = -1;
}

int RawPagesInRange(const raw_page_count& data, int first, int last) {
  const int counted = std::max(0, std::min(last, data.pages()) - first + 1);
  if (!data.known() && first <= last && data.pages() > 0) return std::max(1, counted);
  return counted;
}

}  // namespace tessara::job
