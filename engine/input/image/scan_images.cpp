#include "engine/input/image/scan_images.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/input/sfile_internal.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/display.h"
#include "platform/gui/dialogs.h"
#include "platform/scan/scanner.h"

namespace tessara::image {

namespace {

using params = input::scan_param_type;

// A feeder that never reports itself empty still ends.
constexpr int kMaxFeederPages = 1000;

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(const std::string& text, const char* part) { return lower(text).find(part) != std::string::npos; }

bool is_feeder(const std::string& source) {
  return contains(source, "adf") || contains(source, "feeder") || contains(source, "automatic") ||
         contains(source, "duplex");
}

// The first of the scanner's choices that one of the words names.
std::string choose(const std::vector<std::string>& choices, std::initializer_list<const char*> words) {
  for (const char* w : words)
    for (const auto& c : choices)
      if (lower(c) == w) return c;
  return {};
}

void debug(const std::string& line) { shell::WriteLog("Debug: " + line); }

// The scanner to open: by device name, model, or vendor and model, without
// regard to case; a trailing "*" matches by prefix.  Empty without a match.
std::string pick_device(const std::vector<scan::device_info>& devices, const std::string& wanted) {
  if (devices.empty()) return {};
  if (wanted.empty()) {
    const char* preset = std::getenv("SANE_DEFAULT_DEVICE");
    if (preset && *preset)
      for (const auto& d : devices)
        if (d.name == preset) return d.name;
    return devices.front().name;
  }
  bool prefix = wanted.back() == '*';
  std::string w = lower(prefix ? wanted.substr(0, wanted.size() - 1) : wanted);
  for (const auto& d : devices)
    for (const std::string& n : {d.name, d.model, d.vendor + " " + d.model}) {
      std::string l = lower(n);
      if (prefix ? l.rfind(w, 0) == 0 : l == w) return d.name;
    }
  return {};
}

void set_mode(scan::scanner& s, params& p) {
  auto modes = s.choices("mode");
  std::string mode;
  double depth = 8;
  if (p.format == 0) {
    mode = choose(modes, {"lineart", "binary", "black & white", "halftone"});
    if (mode.empty()) mode = choose(modes, {"gray", "grayscale", "greyscale"});
    depth = 1;
  } else if (p.format == 1) {
    mode = choose(modes, {"gray", "grayscale", "greyscale"});
  } else {
    mode = choose(modes, {"color", "colour", "24bit color", "rgb"});
  }
  if (mode.empty() || !s.set_text("mode", mode)) {
    debug("Scan: set_cap on ICAP_PIXELTYPE failed");
    return;
  }
  // Scanners without a line-art mode scan it as 1-bit grey.
  s.set_number("depth", depth);
}

void set_source(scan::scanner& s, params& p) {
  auto sources = s.choices("source");
  if (sources.empty()) {
    if (p.given & (params::given_feeder | params::given_duplex)) debug("Scan: set_cap on CAP_FEEDERENABLED failed");
    return;
  }
  bool feeder = (p.given & params::given_feeder) ? p.feeder == 0 : is_feeder(s.get_text("source"));
  bool both_sides = (p.given & params::given_duplex) ? p.duplex == 1 : contains(s.get_text("source"), "duplex");
  std::string pick;
  for (const auto& c : sources) {
    if (feeder != is_feeder(c) || (feeder && both_sides != contains(c, "duplex"))) continue;
    pick = c;
    break;
  }
  if (pick.empty() && feeder)  // no duplex feeder, or only one
    for (const auto& c : sources)
      if (is_feeder(c)) {
        pick = c;
        break;
      }
  if (pick.empty() || !s.set_text("source", pick)) {
    debug(both_sides ? "Scan: set_cap on duplex failed" : "Scan: set_cap on CAP_FEEDERENABLED failed");
    return;
  }
  if (both_sides && !contains(pick, "duplex")) debug("Scan: set_cap on duplex failed");
}

// The page frame in inches into the scanner's units (millimetres or pixels).
void set_frame(scan::scanner& s, params& p, double dpi) {
  struct edge {
    const char* name;
    double inches;
  } edges[] = {{"tl-x", p.left}, {"tl-y", p.top}, {"br-x", p.right}, {"br-y", p.bottom}};
  bool ok = true;
  for (const auto& e : edges) {
    char unit = s.unit_of(e.name);
    double v = unit == 'm' ? e.inches * 25.4 : unit == 'p' ? e.inches * dpi : e.inches;
    ok = s.set_number(e.name, v) && ok;
  }
  if (!ok) debug("Scan: set_cap on layout failed");
}

double used_resolution(scan::scanner& s) {
  double r = 0;
  if (s.get_number("resolution", r) || s.get_number("x-resolution", r)) return r;
  return 0;
}

// A scanned page as a DIB (1-bit pages stay bilevel, grey gets a grey
// palette, colour is 24-bit).
Dib page_dib(const scan::raw_page& page, double dpi) {
  const bool mono = page.channels == 1 && page.depth == 1;
  const bool grey = page.channels == 1 && !mono;
  Dib dib = MakeDib(page.width, page.height, mono ? 1 : grey ? 8 : 24, mono ? 2 : grey ? 256 : 0);
  if (dib.empty()) return ImageFailed("the scanned page is too large");
  if (mono) {
    std::memset(&dib[40], 0xFF, 3);  // SANE's line art: 1 is black
  } else if (grey) {
    for (int i = 0; i < 256; ++i) std::memset(&dib[40 + i * 4], i, 3);
  }
  const int ppm = int(dpi / 0.0254 + 0.5);
  for (int at : {24, 28})
    for (int i = 0; i < 4; ++i) dib[std::size_t(at + i)] = std::uint8_t(unsigned(ppm) >> (8 * i));
  const std::size_t in_row = std::size_t(page.bytes_per_line);
  // One sample as 8 bits: 16-bit samples are in host order.
  auto sample = [&](const std::uint8_t* row, int index) -> std::uint8_t {
    if (page.depth == 16) {
      std::uint16_t v;
      std::memcpy(&v, row + std::size_t(index) * 2, 2);
      return std::uint8_t(v >> 8);
    }
    if (page.depth == 1) return (row[index / 8] >> (7 - index % 8)) & 1 ? 255 : 0;
    return row[index];
  };
  for (int y = 0; y < page.height; ++y) {
    const std::uint8_t* in = page.rows.data() + std::size_t(y) * in_row;
    std::uint8_t* out = DibTopRow(dib, y);
    if (mono) {
      std::memcpy(out, in, std::min<std::size_t>(in_row, std::size_t(DibRowBytes(page.width, 1))));
    } else if (grey) {
      for (int x = 0; x < page.width; ++x) out[x] = sample(in, x);
    } else {
      for (int x = 0; x < page.width; ++x)
        for (int c = 0; c < 3; ++c) out[x * 3 + 2 - c] = sample(in, x * 3 + c);
    }
  }
  return dib;
}

std::atomic<bool> busy{false};

}  // namespace

std::vector<int> DuplexPageOrder(int count, std::uint8_t duplex) {
  std::vector<int> order(std::size_t(std::max(count, 0)));
  const int half = (count + 1) / 2;
  for (int i = 0; i < count; ++i) {
    const int k = i / 2;
    if (duplex != 2 && duplex != 3)
      order[std::size_t(i)] = i;
    else if (i % 2 == 0)
      order[std::size_t(i)] = k;
    else
      order[std::size_t(i)] = duplex == 2 ? half + k : count - 1 - k;
  }
  return order;
}

namespace {

// The text the dialog lists a scanner by.
std::string shown_name(const scan::device_info& d) {
  std::string model = d.vendor.empty() ? d.model : d.model.empty() ? d.vendor : d.vendor + " " + d.model;
  return model.empty() ? d.name : model + " (" + d.name + ")";
}

// One run of the scanner `device` with the settings asked for: pages are
// added until the page count, the end of the feeder or, on a flatbed, the
// first page.  1 when pages came, 0 when none came, -1 when the scanner
// failed before a page (why).
scan_page_hook& page_hook() {
  static scan_page_hook hook;
  return hook;
}

int acquire(scan::scanner& s, const std::string& device, params& p, std::vector<Dib>& pages, std::string& why) {
  s.stop();
  if (!s.open(device, why)) {
    why = "the scanner " + device + " cannot be opened: " + why;
    return -1;
  }
  p.source = device;
  if (p.given & params::given_resolution && p.xres > 0) {
    bool ok = s.set_number("resolution", p.xres);
    if (!ok) {
      const bool x = s.set_number("x-resolution", p.xres), y = s.set_number("y-resolution", p.yres);
      ok = x && y;
    }
    if (!ok) debug("Scan: set_cap on resolution failed");
  }
  if (p.given & params::given_format) set_mode(s, p);
  set_source(s, p);
  double dpi = used_resolution(s);
  if (p.given & params::given_frame) set_frame(s, p, dpi > 0 ? dpi : 300);
  if (dpi > 0) p.xres = p.yres = int(dpi + 0.5);

  const bool feeder = is_feeder(s.get_text("source"));
  const std::size_t before = pages.size();
  const int limit = (p.given & params::given_pages) && p.pages > 0 ? p.pages
                    : feeder                                          ? int(before) + kMaxFeederPages
                                                                      : int(before) + 1;
  shell::WriteLog("Scanning from " + device);
  while (int(pages.size()) < limit) {
    scan::raw_page raw;
    int r = s.read_page(raw, why);
    if (r == 0) break;  // the feeder is empty
    if (r < 0) {
      if (pages.size() == before) {
        why = "the scan failed: " + why;
        s.stop();
        return -1;
      }
      shell::WriteLog("Scan stopped after " + std::to_string(pages.size()) + " pages: " + why);
      break;
    }
    Dib dib = page_dib(raw, dpi);
    if (dib.empty()) {
      why = LastImageError();
      s.stop();
      return -1;
    }
    pages.push_back(std::move(dib));
    if (page_hook()) {
      const int format = page_hook()(pages, p);
      if (format >= 0 && format != p.format) {
        // The next page comes in the mode the page chose.
        p.format = static_cast<uint8_t>(format);
        set_mode(s, p);
      }
    }
  }
  s.stop();
  return pages.size() > before ? 1 : 0;
}

bool count_short(const params& p, std::size_t pages) {
  return (p.given & params::given_pages) && p.pages > 0 && int(pages) < p.pages;
}

}  // namespace

void SetScanPageHook(scan_page_hook hook) { page_hook() = std::move(hook); }

std::vector<Dib> ScanImages(params& p) {
  if (busy.exchange(true)) {
    ImageFailed("a scan is already running");
    return {};
  }
  struct release {
    ~release() { busy = false; }
  } released;
  std::vector<Dib> pages;
  scan::scanner s;
  std::string why;
  if (!s.start(why)) {
    ImageFailed("scanning is not available: " + why);
    return {};
  }
  auto devices = s.devices();
  for (const auto& d : devices) debug("Scanner " + d.name + ": " + d.vendor + " " + d.model);
  std::string device = pick_device(devices, p.source);

  // With the dialog the user picks the scanner and scans, page by page when
  // a page count is not reached in one go; without it the scan starts at once.
  const bool dialog = !shell::ProgramDefaults.general.quiet && !devices.empty();
  gui::scanners_request request;
  for (const auto& d : devices) {
    if (d.name == device) request.selected = int(request.sources.size());
    request.sources.push_back(shown_name(d));
  }
  request.scan = [&](int source, std::string& message) {
    if (source < 0 || std::size_t(source) >= devices.size()) return -1;
    int r = acquire(s, devices[std::size_t(source)].name, p, pages, message);
    request.pages_read = int(pages.size());
    if (r < 0) {
      shell::WriteLog("Scan: " + message);
      if (pages.empty()) return -1;
    }
    return count_short(p, pages.size()) ? 0 : 1;
  };
  bool asked = false;
  if (dialog && p.show) {
    if (!shell::have_display()) {
      shell::WriteLog("Scanners dialog skipped: no display", true);
    } else {
      gui::shown answer = gui::scanners_dialog(request, why);
      if (answer == gui::shown::cancelled) {
        ImageFailed("the scan was cancelled");
        return {};
      }
      if (answer == gui::shown::unavailable)
        shell::WriteLog("Scanners dialog skipped: " + why, true);
      else
        asked = true;
    }
  }
  if (!asked) {
    if (device.empty()) {
      ImageFailed(devices.empty() ? "no scanner was found" : "no scanner is named \"" + p.source + "\"");
      return {};
    }
    if (acquire(s, device, p, pages, why) < 0) {
      ImageFailed(why);
      return {};
    }
    // A hidden scan that stopped short of its page count waits for the user,
    // who may feed more pages or end the document.
    if (dialog && !p.show && !pages.empty() && count_short(p, pages.size()) && shell::have_display()) {
      request.pages_read = int(pages.size());
      if (gui::scanners_dialog(request, why) == gui::shown::cancelled) {
        ImageFailed("the scan was cancelled");
        return {};
      }
    }
  }
  if (pages.empty()) {
    ImageFailed("the scanner gave no page");
    return {};
  }
  std::vector<Dib> ordered;
  for (int i : DuplexPageOrder(int(pages.size()), p.duplex)) ordered.push_back(std::move(pages[std::size_t(i)]));
  return ordered;
}

}  // namespace tessara::image

namespace tessara::input {

// Each page as a whole BMP file, one after the other: a reader of BMP gets
// the first page, and each file's own size says where the next begins.
std::vector<uint8_t> scan_source_stream(sfile& f) {
  std::vector<image::Dib> pages = image::ScanImages(f.scan);
  if (pages.empty()) {
    source_log("Unable to scan from \"" + f.scan.source + "\": " + image::LastImageError());
    return {};
  }
  std::vector<uint8_t> stream;
  for (const auto& dib : pages) {
    uint32_t colours = uint32_t(dib[32]) | uint32_t(dib[33]) << 8 | uint32_t(dib[34]) << 16 | uint32_t(dib[35]) << 24;
    uint32_t offset = 14 + 40 + colours * 4, size = uint32_t(14 + dib.size());
    uint8_t head[14] = {'B', 'M'};
    for (int i = 0; i < 4; ++i) {
      head[2 + i] = uint8_t(size >> (8 * i));
      head[10 + i] = uint8_t(offset >> (8 * i));
    }
    stream.insert(stream.end(), head, head + 14);
    stream.insert(stream.end(), dib.begin(), dib.end());
  }
  return stream;
}

}  // namespace tessara::input
