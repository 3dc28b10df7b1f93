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

bool is_postscript(std::string_view language) {
  constexpr std::string_view kName = "POSTSCRIPT";
  if (language.size() != kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(language[i])) != kName[i]) return false;
  return true;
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
      held_.append(data);
      scan();
      return;
  }
}

int raw_page_count::pages() const {
  if (!any_) return 0;
  int counted = 0;
  switch (kind_) {
    case input_kind::printer_data:
      // Each page comment begins a page: what comes before the first is
      // the document's prolog, not a page.
      counted = feeds_ + (after_feed_ ? 1 : 0) - (ps_pages_ > 0 ? 1 : 0);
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
void raw_page_count::scan() {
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
      if (rest.size() < 4 && std::string_view("@PJL").starts_with(rest)) break;
      if (rest.starts_with("@PJL")) mode_ = mode::pjl;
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
            case pcl::pjl_language::pcl: mode_ = mode::pcl; break;
            case pcl::pjl_language::hpgl: mode_ = mode::hpgl; break;
            default:
              if (is_postscript(settings.language)) {
                mode_ = mode::postscript;
                postscript_ = true;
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
        std::size_t end = 1;
        while (end < rest.size() && end < pcl::kMaxPclEscape && !(rest[end] >= 'A' && rest[end] <= 'Z')) ++end;
        if (end >= rest.size()) goto wait;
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
      case mode::other: {
        // A language not read here (PCL XL, PostScript after PJL) prints what
        // it holds on the page it is on, up to the universal exit.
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
        const pcl::escape_scan sc = pcl::ScanPclEscape(rest);
        if (sc.kind == pcl::escape_scan::incomplete) goto wait;
        taken = sc.length;
        if (sc.kind == pcl::escape_scan::sequence) {
          pcl::SplitPclEscape(
              rest.substr(0, sc.length),
              [this](std::string_view group, std::string_view value, char final_char) {
                command(group, value, final_char);
              },
              [](const std::string&) {});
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

// The PCL commands that end a page, leave PCL, print, or carry data.
void raw_page_count::command(std::string_view group, std::string_view value, char final_char) {
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(final_char)));
  if (group == "E") {
    // A printer reset ejects the page that holds something.
    if (after_feed_) page_break();
    return;
  }
  if (group == "%" && up == 'X') {
    mode_ = mode::pjl;
    return;
  }
  if (group == "%" && up == 'B') {
    mode_ = mode::hpgl;
    return;
  }
  if (group == "*c" && up == 'P') {
    ink();  // a filled rectangle
    return;
  }
  const bool raster = group == "*b" && (up == 'W' || up == 'V');
  const bool transparent = group == "&p" && up == 'X';
  if (up == 'W' || raster || transparent) {
    const std::int64_t n = pcl::ParsePclValue(value).whole;
    if (n <= 0) return;
    data_left_ = n;
    data_prints_ = raster || transparent;
  }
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
