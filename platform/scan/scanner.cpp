/*
 * Drives one SANE scanner device through libsane's C interface. start initialises SANE once for
 * the whole process, devices lists what it finds, and open takes a handle to one device. Options
 * are then read and written by name: state::find turns a name into an option index and descriptor,
 * and each setter fits the value to the descriptor's type, size and constraint. read_page runs
 * sane_start and sane_read frame by frame until the last frame and returns a page of interleaved
 * pixel rows. stop cancels a scan that was started; the destructor stops and then closes the
 * handle.
 */
#include "platform/scan/scanner.h"

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace tessara::scan {

// started is set only after SANE initialised; handle is the open device or null; scanning is set
// by read_page so that stop knows a scan may need cancelling.
struct scanner::state {
  bool started = false;
  SANE_Handle handle = nullptr;
  bool scanning = false;

  // The index of a settable, active option; -1 when there is none.
  int find(const char* name, const SANE_Option_Descriptor** out) {
    if (!handle) return -1;
    // Option 0 describes the option count, so the search begins at 1 and ends at the first null
    // descriptor. Settability is left to the callers that set a value.
    for (int i = 1;; ++i) {
      const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, i);
      if (!d) return -1;
      if (d->name && std::strcmp(d->name, name) == 0) {
        if (!SANE_OPTION_IS_ACTIVE(d->cap)) return -1;
        *out = d;
        return i;
      }
    }
  }
};

scanner::scanner() : s_(std::make_unique<state>()) {}

// Any scan still running is cancelled before its handle is closed.
scanner::~scanner() {
  stop();
  if (s_->handle) sane_close(s_->handle);
}

// SANE is started once and stays up for the process: backends keep reader
// threads and buffers that a restart would cost again, and ending it at exit
// gains nothing.
bool scanner::start(std::string& why) {
  // These statics are shared by every scanner object. If sane_init fails, the failure is kept and
  // every later start reports it again without retrying.
  static std::once_flag once;
  static SANE_Status status = SANE_STATUS_GOOD;
  std::call_once(once, [] {
    SANE_Int version = 0;
    status = sane_init(&version, nullptr);
  });
  if (status != SANE_STATUS_GOOD) {
    why = sane_strstatus(status);
    return false;
  }
  s_->started = true;
  return true;
}

std::vector<device_info> scanner::devices() {
  std::vector<device_info> out;
  const SANE_Device** list = nullptr;
  // Passing SANE_FALSE as local_only includes network devices as well. The list is
  // null-terminated, and null strings in it become empty ones.
  if (!s_->started || sane_get_devices(&list, SANE_FALSE) != SANE_STATUS_GOOD || !list) return out;
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  for (int i = 0; list[i]; ++i)
    out.push_back({text(list[i]->name), text(list[i]->vendor), text(list[i]->model), text(list[i]->type)});
  return out;
}

bool scanner::open(const std::string& name, std::string& why) {
  // Any handle from an earlier open is closed first, and after a failure handle is null again.
  if (s_->handle) {
    sane_close(s_->handle);
    s_->handle = nullptr;
  }
  SANE_Status st = sane_open(name.c_str(), &s_->handle);
  if (st != SANE_STATUS_GOOD) {
    s_->handle = nullptr;
    why = sane_strstatus(st);
    return false;
  }
  return true;
}

bool scanner::set_number(const char* name, double value) {
  const SANE_Option_Descriptor* d = nullptr;
  int i = s_->find(name, &d);
  if (i < 0 || !SANE_OPTION_IS_SETTABLE(d->cap) || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) ||
      d->size < SANE_Int(sizeof(SANE_Word)))
    return false;
  bool fixed = d->type == SANE_TYPE_FIXED;
  // Fixed-point values go through SANE_FIX, and integer values are rounded, so 299.6 becomes 300.
  auto to_word = [&](double v) { return fixed ? SANE_FIX(v) : SANE_Word(std::lround(v)); };
  auto from_word = [&](SANE_Word w) { return fixed ? SANE_UNFIX(w) : double(w); };
  // A value is first clamped into the range and then snapped to the nearest step counted from min.
  // For a range of 50 to 600 with a step of 25, asking for 333 gives round(283/25) = 11 steps,
  // which is 325.
  if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
    const SANE_Range* r = d->constraint.range;
    value = std::clamp(value, from_word(r->min), from_word(r->max));
    if (r->quant > 0) {
      double q = from_word(r->quant), lo = from_word(r->min);
      value = std::min(lo + std::round((value - lo) / q) * q, from_word(r->max));
    }
  } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) {
    // The nearest value the list allows.
    const SANE_Word* list = d->constraint.word_list;
    // list[0] holds the count of the entries that follow. For the list 3, 75, 150, 300, asking for
    // 200 picks 150, which is 50 away against 100 for 300. On equal distances the earlier entry
    // stays, because the comparison is strict.
    double best = value, dist = -1;
    for (SANE_Word k = 1; k <= list[0]; ++k) {
      double v = from_word(list[k]);
      if (dist < 0 || std::fabs(v - value) < dist) {
        dist = std::fabs(v - value);
        best = v;
      }
    }
    value = best;
  }
  // Array options (per-channel values) take the value in every element.
  std::vector<SANE_Word> words(std::size_t(d->size) / sizeof(SANE_Word), to_word(value));
  // An option 12 bytes wide takes 3 words here, all set to the same value.
  return sane_control_option(s_->handle, i, SANE_ACTION_SET_VALUE, words.data(), nullptr) == SANE_STATUS_GOOD;
}

bool scanner::get_number(const char* name, double& value) {
  const SANE_Option_Descriptor* d = nullptr;
  int i = s_->find(name, &d);
  if (i < 0 || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) || d->size < SANE_Int(sizeof(SANE_Word)))
    return false;
  std::vector<SANE_Word> words(std::size_t(d->size) / sizeof(SANE_Word));
  if (sane_control_option(s_->handle, i, SANE_ACTION_GET_VALUE, words.data(), nullptr) != SANE_STATUS_GOOD)
    return false;
  // For array options only the first element is reported.
  value = d->type == SANE_TYPE_FIXED ? SANE_UNFIX(words[0]) : double(words[0]);
  return true;
}

// Returns 'm' for millimetres, 'p' for pixels and 'd' for dpi, and a blank for any other unit or
// an option that is absent or inactive.
char scanner::unit_of(const char* name) {
  const SANE_Option_Descriptor* d = nullptr;
  if (s_->find(name, &d) < 0) return ' ';
  switch (d->unit) {
    case SANE_UNIT_MM: return 'm';
    case SANE_UNIT_PIXEL: return 'p';
    case SANE_UNIT_DPI: return 'd';
    default: return ' ';
  }
}

bool scanner::max_of(const char* name, double& value) {
  const SANE_Option_Descriptor* d = nullptr;
  if (s_->find(name, &d) < 0 || d->constraint_type != SANE_CONSTRAINT_RANGE || !d->constraint.range) return false;
  value = d->type == SANE_TYPE_FIXED ? SANE_UNFIX(d->constraint.range->max) : double(d->constraint.range->max);
  return true;
}

bool scanner::set_text(const char* name, const std::string& value) {
  const SANE_Option_Descriptor* d = nullptr;
  int i = s_->find(name, &d);
  // The value must fit together with its terminating zero, so an option 8 bytes wide takes at most
  // 7 characters. The rest of the buffer is zero-filled.
  if (i < 0 || !SANE_OPTION_IS_SETTABLE(d->cap) || d->type != SANE_TYPE_STRING || d->size <= 0 ||
      value.size() >= std::size_t(d->size))
    return false;
  std::vector<char> buf(std::size_t(d->size), '\0');
  std::memcpy(buf.data(), value.data(), value.size());
  return sane_control_option(s_->handle, i, SANE_ACTION_SET_VALUE, buf.data(), nullptr) == SANE_STATUS_GOOD;
}

std::string scanner::get_text(const char* name) {
  const SANE_Option_Descriptor* d = nullptr;
  int i = s_->find(name, &d);
  if (i < 0 || d->type != SANE_TYPE_STRING || d->size <= 0) return {};
  // The buffer is one byte longer than the option and zero-filled, so the text is terminated even
  // if the backend fills all d->size bytes.
  std::vector<char> buf(std::size_t(d->size) + 1, '\0');
  if (sane_control_option(s_->handle, i, SANE_ACTION_GET_VALUE, buf.data(), nullptr) != SANE_STATUS_GOOD) return {};
  return buf.data();
}

std::vector<std::string> scanner::choices(const char* name) {
  std::vector<std::string> out;
  const SANE_Option_Descriptor* d = nullptr;
  if (s_->find(name, &d) < 0 || d->constraint_type != SANE_CONSTRAINT_STRING_LIST || !d->constraint.string_list)
    return out;
  for (int k = 0; d->constraint.string_list[k]; ++k) out.emplace_back(d->constraint.string_list[k]);
  return out;
}

// Returns 1 with a page, 0 when the feeder has no document, and -1 with why set on any failure.
// page is reset first, so nothing partial is left on failure.
int scanner::read_page(raw_page& page, std::string& why) {
  page = raw_page{};
  if (!s_->handle) {
    why = "no scanner is open";
    return -1;
  }
  std::vector<std::uint8_t> planes[3];  // one frame per colour of a three-pass scanner
  bool three_pass = false;
  SANE_Parameters p{};
  for (;;) {
    SANE_Status st = sane_start(s_->handle);
    // The flag is set even if sane_start failed, so that a later stop still calls sane_cancel.
    s_->scanning = true;
    // An empty feeder counts as a clean end only before any single-colour frame has arrived; once
    // a three-pass page has begun, it is an error.
    if (st == SANE_STATUS_NO_DOCS && !three_pass) return 0;
    if (st != SANE_STATUS_GOOD || sane_get_parameters(s_->handle, &p) != SANE_STATUS_GOOD) {
      why = sane_strstatus(st);
      return -1;
    }
    if (p.bytes_per_line <= 0 || p.pixels_per_line <= 0 || (p.depth != 1 && p.depth != 8 && p.depth != 16)) {
      why = "the scanner sent a page format that cannot be read";
      return -1;
    }
    std::vector<std::uint8_t> data;
    // A hand scanner does not know the height (-1): read to the end.
    if (p.lines > 0) {
      std::size_t want = std::size_t(p.bytes_per_line) * std::size_t(p.lines);
      if (want > kMaxPageBytes) {
        why = "the page is too large";
        return -1;
      }
      data.reserve(want);
    }
    std::uint8_t buf[65536];
    for (;;) {
      SANE_Int len = 0;
      st = sane_read(s_->handle, buf, SANE_Int(sizeof buf), &len);
      if (st == SANE_STATUS_EOF) break;
      if (st != SANE_STATUS_GOOD) {
        why = sane_strstatus(st);
        return -1;
      }
      if (data.size() + std::size_t(len) > kMaxPageBytes) {
        why = "the page is too large";
        return -1;
      }
      data.insert(data.end(), buf, buf + len);
    }
    // A partial last line is dropped. With 2,550 bytes per line and 10,201 bytes read, 4 lines
    // (10,200 bytes) are kept.
    int lines = int(data.size() / std::size_t(p.bytes_per_line));
    data.resize(std::size_t(lines) * std::size_t(p.bytes_per_line));
    page.width = p.pixels_per_line;
    page.depth = p.depth;
    page.bytes_per_line = p.bytes_per_line;
    switch (p.format) {
      case SANE_FRAME_GRAY:
      case SANE_FRAME_RGB:
        page.channels = p.format == SANE_FRAME_GRAY ? 1 : 3;
        page.height = lines;
        page.rows = std::move(data);
        return lines > 0 ? 1 : (why = "the scanner sent an empty page", -1);
      case SANE_FRAME_RED:
      case SANE_FRAME_GREEN:
      case SANE_FRAME_BLUE:
        three_pass = true;
        // The index relies on the SANE frame codes for red, green and blue being consecutive,
        // which puts them in planes 0, 1 and 2.
        planes[p.format - SANE_FRAME_RED] = std::move(data);
        break;
      default:
        why = "the scanner sent a page format that cannot be read";
        return -1;
    }
    if (p.last_frame) break;
  }
  // Three frames of one colour each become one page of pixels.
  const int bytes = p.depth == 16 ? 2 : 1;
  if (p.depth == 1) {
    why = "the scanner sent a page format that cannot be read";
    return -1;
  }
  // The page is as tall as the shortest of the three planes; a colour that never arrived leaves
  // its plane empty, so this ends as an empty page.
  std::size_t lines = std::min({planes[0].size(), planes[1].size(), planes[2].size()}) / std::size_t(p.bytes_per_line);
  if (lines == 0) {
    why = "the scanner sent an empty page";
    return -1;
  }
  page.channels = 3;
  page.height = int(lines);
  // Samples are interleaved as RGB, so 100 pixels at depth 16 give 100 × 3 × 2 = 600 bytes per
  // row.
  page.bytes_per_line = p.pixels_per_line * 3 * bytes;
  page.rows.assign(std::size_t(page.bytes_per_line) * lines, 0);
  for (std::size_t y = 0; y < lines; ++y)
    for (int x = 0; x < p.pixels_per_line; ++x)
      for (int c = 0; c < 3; ++c)
        std::memcpy(&page.rows[y * std::size_t(page.bytes_per_line) + std::size_t(x * 3 + c) * bytes],
                    &planes[c][y * std::size_t(p.bytes_per_line) + std::size_t(x) * bytes], std::size_t(bytes));
  return 1;
}

// A scan is cancelled only when one was started and a handle is open, and the flag is cleared
// either way.
void scanner::stop() {
  if (s_->scanning && s_->handle) sane_cancel(s_->handle);
  s_->scanning = false;
}

}  // namespace tessara::scan
