#include "platform/spool/cups_printer.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <cups/cups.h>
#include <langinfo.h>
#include <locale.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <strings.h>
#include <thread>

namespace tessara::spool {

namespace {

// A server that accepts the connection answers a query in well under this;
// one that hangs must not hold the job loop for long.
constexpr double kQueryTimeoutS = 30.0;

SpoolTimeouts& timeouts() {
  static SpoolTimeouts t;
  return t;
}

double data_timeout_s() { return std::max(0.1, timeouts().data.count() / 1000.0); }

struct HttpClose {
  void operator()(http_t* h) const { httpClose(h); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct DestFree {
  void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};
using Dest = std::unique_ptr<cups_dest_t, DestFree>;

struct DinfoFree {
  void operator()(cups_dinfo_t* d) const { cupsFreeDestInfo(d); }
};
using Dinfo = std::unique_ptr<cups_dinfo_t, DinfoFree>;

void set_error(SpoolError* error, uint32_t code, bool with_server_text = true) {
  if (!error) return;
  error->code = code;
  error->text = spool_error_text(code);
  if (with_server_text) {
    const char* server = cupsLastErrorString();
    if (server && *server) error->text += std::string(" (") + server + ")";
  }
}

void clear(SpoolError* error) {
  if (error) *error = SpoolError{};
}

// The server as the messages name it: host:port, or a socket path.
std::string server_name() {
  std::string s = cupsServer();
  if (!s.empty() && s[0] != '/') s += ":" + std::to_string(ippPort());
  return s;
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool socket_file(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Something accepts connections on the local IPP port (a refusal on
// loopback comes back at once).
bool local_ipp_port_open() {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(631);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(631);
  v6.sin6_addr = in6addr_loopback;
  const std::pair<const sockaddr*, socklen_t> addresses[] = {{reinterpret_cast<const sockaddr*>(&v4), sizeof v4},
                                                            {reinterpret_cast<const sockaddr*>(&v6), sizeof v6}};
  for (const auto& [address, size] : addresses) {
    int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const bool open = ::connect(fd, address, size) == 0;
    ::close(fd);
    if (open) return true;
  }
  return false;
}

// Whether a CUPS server can be there at all, told without loading the print
// library, which maps some thirty libraries: a run that only writes files
// asks for the default printer and would pay for that at every start.  Any
// sign of a server (named in the environment or a client.conf, the local
// socket, the local port) leaves the answer to the library.
bool server_may_exist() {
  for (const char* name : {"CUPS_SERVER", "IPP_PORT", "CUPS_SERVERROOT"})
    if (const char* v = std::getenv(name); v && *v) return true;
  if (const char* home = std::getenv("HOME"); home && *home && file_exists(std::string(home) + "/.cups/client.conf"))
    return true;
  if (file_exists("/etc/cups/client.conf")) return true;
  if (socket_file("/run/cups/cups.sock") || socket_file("/var/run/cups/cups.sock")) return true;
  return local_ipp_port_open();
}

Http connect(SpoolError* error) {
  if (!server_may_exist()) {
    // What the library would have said: no server at its fallback address.
    set_error(error, kErrorSpoolerUnavailable, false);
    if (error) error->text += " at localhost:631";
    return nullptr;
  }
  http_t* h = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                           static_cast<int>(std::max<int64_t>(1, timeouts().connect.count())), nullptr);
  if (!h) {
    // The library closes what it opened before it returns: errno no longer
    // tells why, the server's name is the reason.
    set_error(error, kErrorSpoolerUnavailable, false);
    if (error) error->text += " at " + server_name();
    return nullptr;
  }
  // Without a callback a request that sees no answer in time fails.
  httpSetTimeout(h, std::min(kQueryTimeoutS, data_timeout_s()), nullptr, nullptr);
  return Http(h);
}

// The error code for a failed IPP request on an open connection.
uint32_t code_for_last_ipp_error() {
  switch (cupsLastError()) {
    case IPP_STATUS_ERROR_NOT_FOUND:
    case IPP_STATUS_ERROR_NOT_POSSIBLE:
      return kErrorInvalidPrinterName;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
      return kErrorAccessDenied;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
    case IPP_STATUS_ERROR_INTERNAL:
      return kErrorSpoolerUnavailable;
    default:
      return kErrorWriteFault;
  }
}

// One small request on our own connection, so that a server that accepts
// connections but does not answer fails within our time-out: the library's
// own look-ups after a failed one open connections of their own.
bool server_answers(http_t* http, SpoolError* error) {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  ipp_t* response = cupsDoRequest(http, request, "/");
  if (response) {
    ippDelete(response);
    return true;
  }
  set_error(error, kErrorSpoolerUnavailable, false);
  if (error) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", std::min(kQueryTimeoutS, data_timeout_s()));
    error->text += " at " + server_name() + ": no answer within " + seconds + " seconds";
    if (int why = httpError(http)) error->text += std::string(" (") + std::strerror(why) + ")";
  }
  return false;
}

Dest named_dest(http_t* http, std::string_view name, SpoolError* error) {
  if (!server_answers(http, error)) return nullptr;
  std::string n(name);
  cups_dest_t* d = cupsGetNamedDest(http, n.empty() ? nullptr : n.c_str(), nullptr);
  if (!d) {
    set_error(error, cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ? kErrorSpoolerUnavailable
                                                                             : kErrorInvalidPrinterName);
    return nullptr;
  }
  return Dest(d);
}

const char* dest_option(const cups_dest_t* d, const char* name) {
  return cupsGetOption(name, d->num_options, d->options);
}

bool less_ignoring_case(const std::string& a, const std::string& b) {
  int c = strcasecmp(a.c_str(), b.c_str());
  return c != 0 ? c < 0 : a < b;
}

int default_integer(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo, const char* name) {
  ipp_attribute_t* a = cupsFindDestDefault(http, dest, dinfo, name);
  if (!a) return 0;
  ipp_tag_t tag = ippGetValueTag(a);
  if (tag != IPP_TAG_INTEGER && tag != IPP_TAG_ENUM) return 0;
  return ippGetInteger(a, 0);
}

std::string default_keyword(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo, const char* name) {
  ipp_attribute_t* a = cupsFindDestDefault(http, dest, dinfo, name);
  if (!a) return {};
  const char* s = ippGetString(a, 0, nullptr);
  return s ? s : "";
}

// The destination's default resolution, 0 when it states none.
void default_resolution(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo, int& x, int& y) {
  x = y = 0;
  ipp_attribute_t* a = cupsFindDestDefault(http, dest, dinfo, "printer-resolution");
  if (!a || ippGetValueTag(a) != IPP_TAG_RESOLUTION) return;
  ipp_res_t units;
  int yres = 0;
  int xres = ippGetResolution(a, 0, &yres, &units);
  if (units == IPP_RES_PER_CM) {
    xres = static_cast<int>(xres * 2.54 + 0.5);
    yres = static_cast<int>(yres * 2.54 + 0.5);
  }
  if (xres > 0 && yres > 0 && xres <= 10000 && yres <= 10000) {
    x = xres;
    y = yres;
  }
}

// Everything about one destination that the geometry and the default
// DEVMODE need, read with one connection.
struct DestDefaults {
  bool have_media = false;
  cups_size_t media{};
  // Margins the queue states for every paper (hundredths of a millimetre):
  // the unprintable border of the printer.
  bool have_margins = false;
  int margin_left = 0, margin_right = 0, margin_top = 0, margin_bottom = 0;
  int dpi_x = 0, dpi_y = 0;
  DevModeBlock devmode;
};

// A margin in hundredths of a millimetre from a text, or -1.
int margin_value(const char* text) {
  if (!text || !*text) return -1;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  return end && *end == '\0' && v >= 0 && v <= 100000 ? static_cast<int>(v) : -1;
}

// The queue's media-left-margin and the others: its default options first,
// then the members of its default media-col.
void read_margins(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo, DestDefaults& out) {
  static const char* const names[4] = {"media-left-margin", "media-right-margin", "media-top-margin",
                                       "media-bottom-margin"};
  int* fields[4] = {&out.margin_left, &out.margin_right, &out.margin_top, &out.margin_bottom};
  ipp_t* media_col = nullptr;
  if (dinfo) {
    ipp_attribute_t* col = cupsFindDestDefault(http, dest, dinfo, "media-col");
    if (col && ippGetValueTag(col) == IPP_TAG_BEGIN_COLLECTION) media_col = ippGetCollection(col, 0);
  }
  for (int i = 0; i < 4; ++i) {
    int v = margin_value(dest_option(dest, names[i]));
    if (v < 0 && media_col) {
      ipp_attribute_t* a = ippFindAttribute(media_col, names[i], IPP_TAG_INTEGER);
      if (a && ippGetInteger(a, 0) >= 0 && ippGetInteger(a, 0) <= 100000) v = ippGetInteger(a, 0);
    }
    if (v >= 0) {
      *fields[i] = v;
      out.have_margins = true;
    }
  }
}

std::optional<DestDefaults> read_defaults(std::string_view name, SpoolError* error) {
  Http http = connect(error);
  if (!http) return std::nullopt;
  Dest dest = named_dest(http.get(), name, error);
  if (!dest) return std::nullopt;
  Dinfo dinfo(cupsCopyDestInfo(http.get(), dest.get()));

  DestDefaults out;
  DevMode& dm = out.devmode.pub;
  dm.set_device_name(dest->name);
  if (dinfo && cupsGetDestMediaDefault(http.get(), dest.get(), dinfo.get(), 0, &out.media)) {
    out.have_media = out.media.width > 0 && out.media.length > 0;
  }
  if (!out.have_media) {
    // A queue without a media list (a raw queue) still names its default
    // paper, as lp uses it.
    std::string name;
    if (const char* m = dest_option(dest.get(), "media")) name = m;
    if (name.empty() && dinfo) name = default_keyword(http.get(), dest.get(), dinfo.get(), "media");
    name = name.substr(0, name.find(','));
    if (auto size = size_of_pwg_name(name)) {
      out.media = cups_size_t{};
      std::snprintf(out.media.media, sizeof out.media.media, "%s", name.c_str());
      out.media.width = size->width * 10;
      out.media.length = size->length * 10;
      out.have_media = true;
    }
  }
  read_margins(http.get(), dest.get(), dinfo.get(), out);
  if (out.have_media) {
    int code = paper_code_for_pwg(out.media.media);
    dm.dmFields |= DM_PAPERSIZE;
    if (code > 0) {
      dm.dmPaperSize = static_cast<int16_t>(code);
    } else {
      dm.dmPaperSize = DMPAPER_USER;
      dm.dmFields |= DM_PAPERLENGTH | DM_PAPERWIDTH;
      dm.dmPaperWidth = static_cast<int16_t>(std::min(out.media.width / 10, 32767));
      dm.dmPaperLength = static_cast<int16_t>(std::min(out.media.length / 10, 32767));
    }
  }
  if (!dinfo) return out;

  dm.dmFields |= DM_ORIENTATION | DM_COPIES;
  dm.dmOrientation = default_integer(http.get(), dest.get(), dinfo.get(), "orientation-requested") == 4
                         ? DMORIENT_LANDSCAPE
                         : DMORIENT_PORTRAIT;
  int copies = default_integer(http.get(), dest.get(), dinfo.get(), "copies");
  dm.dmCopies = static_cast<int16_t>(copies > 0 && copies < 10000 ? copies : 1);

  default_resolution(http.get(), dest.get(), dinfo.get(), out.dpi_x, out.dpi_y);
  if (out.dpi_x > 0) {
    dm.dmFields |= DM_PRINTQUALITY | DM_YRESOLUTION;
    dm.dmPrintQuality = static_cast<int16_t>(out.dpi_x);
    dm.dmYResolution = static_cast<int16_t>(out.dpi_y);
  }

  std::string color = default_keyword(http.get(), dest.get(), dinfo.get(), "print-color-mode");
  if (!color.empty()) {
    dm.dmFields |= DM_COLOR;
    dm.dmColor = color == "monochrome" || color == "auto-monochrome" || color == "process-monochrome"
                     ? DMCOLOR_MONOCHROME
                     : DMCOLOR_COLOR;
  }
  std::string sides = default_keyword(http.get(), dest.get(), dinfo.get(), "sides");
  if (!sides.empty()) {
    dm.dmFields |= DM_DUPLEX;
    dm.dmDuplex = sides == "two-sided-long-edge"    ? DMDUP_VERTICAL
                  : sides == "two-sided-short-edge" ? DMDUP_HORIZONTAL
                                                    : DMDUP_SIMPLEX;
  }
  std::string handling = default_keyword(http.get(), dest.get(), dinfo.get(), "multiple-document-handling");
  if (!handling.empty()) {
    dm.dmFields |= DM_COLLATE;
    dm.dmCollate = handling == "separate-documents-uncollated-copies" ? DMCOLLATE_FALSE : DMCOLLATE_TRUE;
  }
  if (ipp_attribute_t* col = cupsFindDestDefault(http.get(), dest.get(), dinfo.get(), "media-col");
      col && ippGetValueTag(col) == IPP_TAG_BEGIN_COLLECTION) {
    ipp_t* media_col = ippGetCollection(col, 0);
    if (ipp_attribute_t* src = ippFindAttribute(media_col, "media-source", IPP_TAG_ZERO)) {
      if (const char* s = ippGetString(src, 0, nullptr); s && bin_for_media_source(s) > 0) {
        dm.dmFields |= DM_DEFAULTSOURCE;
        dm.dmDefaultSource = static_cast<int16_t>(bin_for_media_source(s));
      }
    }
    if (ipp_attribute_t* type = ippFindAttribute(media_col, "media-type", IPP_TAG_ZERO)) {
      if (const char* s = ippGetString(type, 0, nullptr); s && media_type_code_for(s) > 0) {
        dm.dmFields |= DM_MEDIATYPE;
        dm.dmMediaType = media_type_code_for(s);
      }
    }
  }
  return out;
}

}  // namespace

std::string spool_error_text(uint32_t code) {
  switch (code) {
    case kErrorNone: return "";
    case kErrorAccessDenied: return "Access is denied";
    case kErrorInvalidHandle: return "The print job is not open";
    case kErrorWriteFault: return "The data could not be sent to the print server";
    case kErrorNotSupported: return "The request is not supported";
    case kErrorInvalidPrinterName: return "The printer name is invalid";
    case kErrorSpoolerUnavailable: return "The print server is not available";
    case kErrorPrintCancelled: return "The print job was cancelled";
    default: return "Print server error";
  }
}

void set_timeouts(const SpoolTimeouts& t) { timeouts() = t; }

void set_server(const std::string& server) { cupsSetServer(server.empty() ? nullptr : server.c_str()); }

std::vector<std::string> list_printers(SpoolError* error) {
  clear(error);
  std::vector<std::string> names;
  Http http = connect(error);
  if (!http) return names;
  cups_dest_t* dests = nullptr;
  int n = cupsGetDests2(http.get(), &dests);
  for (int i = 0; i < n; ++i)
    if (!dests[i].instance) names.emplace_back(dests[i].name);
  cupsFreeDests(n, dests);
  std::sort(names.begin(), names.end(), less_ignoring_case);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<std::string> default_printer(SpoolError* error) {
  clear(error);
  Http http = connect(error);
  if (!http) return std::nullopt;
  Dest d = named_dest(http.get(), {}, error);
  if (!d) return std::nullopt;
  return std::string(d->name);
}

namespace {

// A destination with what it supports; no info when it cannot be asked.
struct DestInfo {
  Http http;
  Dest dest;
  Dinfo dinfo;
};

DestInfo dest_info(std::string_view printer, SpoolError* error) {
  DestInfo d;
  d.http = connect(error);
  if (d.http) d.dest = named_dest(d.http.get(), printer, error);
  if (d.dest) d.dinfo.reset(cupsCopyDestInfo(d.http.get(), d.dest.get()));
  return d;
}

}  // namespace

std::vector<std::string> supported_values(std::string_view printer, const char* attribute, SpoolError* error) {
  clear(error);
  std::vector<std::string> values;
  const DestInfo d = dest_info(printer, error);
  if (!d.dinfo) return values;
  if (ipp_attribute_t* a = cupsFindDestSupported(d.http.get(), d.dest.get(), d.dinfo.get(), attribute))
    for (int i = 0; i < ippGetCount(a); ++i)
      if (const char* v = ippGetString(a, i, nullptr); v && *v) values.emplace_back(v);
  return values;
}

std::vector<std::string> media_names(std::string_view printer, const std::vector<std::string>& media) {
  std::vector<std::string> names = media;
  const DestInfo d = dest_info(printer, nullptr);
  if (!d.dinfo) return names;
  // CUPS has no catalogue for the C locale and words a size by its
  // dimensions there; its PPD names ("Letter", "A4") read better.
  const cups_lang_t* lang = cupsLangDefault();
  const bool no_catalogue = !lang || std::string_view(lang->language) == "C" || std::string_view(lang->language) == "POSIX";
  for (std::string& name : names) {
    const pwg_media_t* m = pwgMediaForPWG(name.c_str());
    if (no_catalogue) {
      if (m && m->ppd) name = m->ppd;
      continue;
    }
    cups_size_t size{};
    if (!cupsGetDestMediaByName(d.http.get(), d.dest.get(), d.dinfo.get(), name.c_str(), CUPS_MEDIA_FLAGS_DEFAULT,
                                &size)) {
      // A queue that lists no media of its own (a raw queue) has no margins
      // to tell: the paper is named by its size alone, not as a borderless
      // one.
      std::snprintf(size.media, sizeof size.media, "%s", name.c_str());
      size.width = m ? m->width : 0;
      size.length = m ? m->length : 0;
      size.bottom = size.top = size.left = size.right = 1;
    }
    if (const char* shown = cupsLocalizeDestMedia(d.http.get(), d.dest.get(), d.dinfo.get(), CUPS_MEDIA_FLAGS_DEFAULT, &size);
        shown && *shown)
      name = shown;
  }
  return names;
}

std::optional<PrinterInfo> find_printer(std::string_view name, SpoolError* error) {
  clear(error);
  if (name.empty()) {
    set_error(error, kErrorInvalidPrinterName, false);
    return std::nullopt;
  }
  Http http = connect(error);
  if (!http) return std::nullopt;
  Dest d = named_dest(http.get(), name, error);
  if (!d) return std::nullopt;
  PrinterInfo info;
  info.name = d->name;
  if (const char* uri = dest_option(d.get(), "device-uri")) info.device_uri = uri;
  info.is_default = d->is_default != 0;
  return info;
}

DevNames devnames_for(const PrinterInfo& printer) {
  DevNames n;
  n.driver = "CUPS";
  n.device = printer.name;
  n.port = printer.device_uri;
  n.default_flag = printer.is_default ? 1 : 0;
  return n;
}

std::optional<DevModeBlock> default_devmode(std::string_view name, SpoolError* error) {
  clear(error);
  auto d = read_defaults(name, error);
  if (!d) return std::nullopt;
  if (!d->have_media) {
    // The destination names no paper: the locale's.
    PaperSize p = locale_paper();
    DevMode& dm = d->devmode.pub;
    dm.dmFields |= DM_PAPERSIZE;
    int code = p.width == 2159 && p.length == 2794 ? 1 : (p.width == 2100 && p.length == 2970 ? 9 : 0);
    if (code) {
      dm.dmPaperSize = static_cast<int16_t>(code);
    } else {
      dm.dmPaperSize = DMPAPER_USER;
      dm.dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
      dm.dmPaperWidth = static_cast<int16_t>(p.width);
      dm.dmPaperLength = static_cast<int16_t>(p.length);
    }
  }
  return d->devmode;
}

PaperSize locale_paper() {
  PaperSize a4{2100, 2970};
  locale_t loc = newlocale(LC_PAPER_MASK, "", static_cast<locale_t>(0));
  if (!loc) return a4;
  // glibc answers the paper size in whole millimetres through these items.
  auto w = static_cast<int>(reinterpret_cast<intptr_t>(nl_langinfo_l(_NL_PAPER_WIDTH, loc)));
  auto h = static_cast<int>(reinterpret_cast<intptr_t>(nl_langinfo_l(_NL_PAPER_HEIGHT, loc)));
  freelocale(loc);
  if (w <= 0 || h <= 0 || w > 10000 || h > 10000) return a4;
  // Letter is 215.9 x 279.4 mm; the locale rounds it.
  if (w == 216 && h == 279) return {2159, 2794};
  return {w * 10, h * 10};
}

DeviceGeometry device_geometry(std::string_view printer, const DevMode* dm, SpoolError* error) {
  clear(error);
  std::optional<DestDefaults> defaults;
  if (!printer.empty()) defaults = read_defaults(printer, error);

  DeviceGeometry g;
  // Resolution: the DEVMODE's when it gives dots per inch, else the printer's.
  if (defaults && defaults->dpi_x > 0) {
    g.dpi_x = defaults->dpi_x;
    g.dpi_y = defaults->dpi_y;
  }
  if (dm && dm->has(DM_PRINTQUALITY) && dm->dmPrintQuality > 0) {
    g.dpi_x = dm->dmPrintQuality;
    g.dpi_y = dm->has(DM_YRESOLUTION) && dm->dmYResolution > 0 ? dm->dmYResolution : dm->dmPrintQuality;
  }

  // Paper in tenths of a millimetre, upright.
  std::optional<PaperSize> paper;
  if (dm) {
    if (dm->dmPaperSize == DMPAPER_USER || (dm->has(DM_PAPERWIDTH) && dm->has(DM_PAPERLENGTH))) {
      if (dm->dmPaperWidth > 0 && dm->dmPaperLength > 0) paper = PaperSize{dm->dmPaperWidth, dm->dmPaperLength};
    }
    if (!paper && dm->dmPaperSize > 0) paper = paper_size_of_code(dm->dmPaperSize);
  }
  // Margins in hundredths of a millimetre, from the destination's media when
  // it is the paper in use.
  int left = 0, right = 0, top = 0, bottom = 0;
  if (defaults && defaults->have_media) {
    PaperSize media{defaults->media.width / 10, defaults->media.length / 10};
    if (!paper || (std::abs(paper->width - media.width) <= 2 && std::abs(paper->length - media.length) <= 2)) {
      if (!paper) paper = media;
      left = defaults->media.left;
      right = defaults->media.right;
      top = defaults->media.top;
      bottom = defaults->media.bottom;
    }
  }
  if (!paper) paper = locale_paper();
  if (defaults && defaults->have_margins) {
    // Margins the queue states hold for any paper it prints on.
    left = defaults->margin_left;
    right = defaults->margin_right;
    top = defaults->margin_top;
    bottom = defaults->margin_bottom;
  }

  bool landscape = dm && dm->has(DM_ORIENTATION) && dm->dmOrientation == DMORIENT_LANDSCAPE;
  int w = paper->width, l = paper->length;
  if (landscape) {
    std::swap(w, l);
    // Turned a quarter to the left: the upright left margin is now at the bottom.
    int old_left = left, old_right = right, old_top = top, old_bottom = bottom;
    left = old_top;
    right = old_bottom;
    top = old_right;
    bottom = old_left;
  }
  g.paper_width = w;
  g.paper_length = l;
  auto dots = [](int tenths_mm, int dpi) { return static_cast<int>((static_cast<int64_t>(tenths_mm) * dpi + 127) / 254); };
  auto dots100 = [](int hundredths_mm, int dpi) {
    return static_cast<int>((static_cast<int64_t>(hundredths_mm) * dpi + 1270) / 2540);
  };
  g.physical_width = dots(w, g.dpi_x);
  g.physical_height = dots(l, g.dpi_y);
  g.offset_x = dots100(left, g.dpi_x);
  g.offset_y = dots100(top, g.dpi_y);
  g.printable_width = std::max(1, g.physical_width - g.offset_x - dots100(right, g.dpi_x));
  g.printable_height = std::max(1, g.physical_height - g.offset_y - dots100(bottom, g.dpi_y));
  return g;
}

// ---- raw jobs ----

struct RawJob::Impl {
  Http http;
};

namespace {

struct job_chain_state {
  bool active = false;
  std::string printer;  // the destination's own name
  int job_id = 0;
  std::vector<int> held;  // jobs of other programs held for the chain, in order
};
// The most jobs of other programs one chain holds.
constexpr size_t kChainedJobsMax = 255;

// Hold-Job or Release-Job of one job; false when the server refused it.
bool control_job(http_t* http, ipp_op_t op, int id) {
  ipp_t* request = ippNewRequest(op);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippDelete(cupsDoRequest(http, request, "/jobs/"));
  return cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
}
job_chain_state& chain() {
  static job_chain_state state;
  return state;
}

// ---- records of held jobs ----
//
// A record is a file "<pid>.chain" in the records' folder: a first line
// "tessara-chain <pid> <boot id> <start time>" that tells whether its
// process still runs, then one line a job, "hold\t<server>\t<id>" for a job
// held for the chain and "close\t<server>\t<id>" for the chain's own job
// while it takes documents.

struct chain_records {
  std::string folder;
  std::string path;  // this process's record, once it holds something
};
chain_records& records() {
  static chain_records r;
  return r;
}
// The same for a signal handler, which may not touch the strings.
constinit char g_record_path[4096]{};
// Set while the chain's own job is made and not yet in the record: a run
// ended then would leave that job open on the server, unknown to the
// helper that closes the chain's jobs.
constinit std::atomic<bool> g_chain_job_being_made{false};

std::string first_line_of(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    char buffer[512];
    if (std::fgets(buffer, sizeof buffer, f)) text = buffer;
    std::fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// What tells a process from a later one with its number: this boot and its
// start time; empty when no process has the number or it has ended
// (a zombie not collected yet).
std::string process_identity(long pid) {
  const std::string stat = first_line_of("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return {};
  std::vector<std::string> fields;
  for (size_t at = paren + 2; at < stat.size();) {
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  // fields[0] is the state (field 3), fields[19] the start time (field 22).
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return {};
  return first_line_of("/proc/sys/kernel/random/boot_id") + " " + fields[19];
}

void note_in_record(const std::string& line) {
  chain_records& r = records();
  if (r.folder.empty()) return;
  if (r.path.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(r.folder, ec);
    const std::string path = r.folder + "/" + std::to_string(::getpid()) + ".chain";
    if (path.size() >= sizeof g_record_path) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string head = "tessara-chain " + std::to_string(::getpid()) + " " + process_identity(::getpid()) + "\n";
    const bool written = ::write(fd, head.data(), head.size()) == ssize_t(head.size());
    ::close(fd);
    if (!written) {
      ::unlink(path.c_str());
      return;
    }
    r.path = path;
    std::memcpy(g_record_path, path.c_str(), path.size() + 1);
  }
  const int fd = ::open(r.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const std::string text = line + "\n";
  static_cast<void>(::write(fd, text.data(), text.size()));
  ::close(fd);
}

void drop_record() {
  chain_records& r = records();
  if (r.path.empty()) return;
  g_record_path[0] = '\0';
  ::unlink(r.path.c_str());
  r.path.clear();
}

// A connection to a server as server_name() names it.
Http connect_to(const std::string& server) {
  std::string host = server;
  int port = ippPort();
  if (!server.empty() && server[0] != '/') {
    const auto colon = server.rfind(':');
    if (colon != std::string::npos) {
      host = server.substr(0, colon);
      port = std::atoi(server.c_str() + colon + 1);
    }
  }
  http_t* h = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                           static_cast<int>(std::max<int64_t>(1, timeouts().connect.count())), nullptr);
  if (h) httpSetTimeout(h, std::min(kQueryTimeoutS, data_timeout_s()), nullptr, nullptr);
  return Http(h);
}

// Close-Job of a job by its id on its printer (`printer_uri`, the job's
// "job-printer-uri"): the server takes Close-Job only by printer and job id.
bool close_job(http_t* http, int id, const std::string& printer_uri) {
  ipp_t* request = ippNewRequest(IPP_OP_CLOSE_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippDelete(cupsDoRequest(http, request, "/jobs/"));
  return cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

// Close-Job: the job takes no further documents and is printed.
int close_chained_job(SpoolError* error) {
  job_chain_state& c = chain();
  const int id = c.job_id;
  c.job_id = 0;
  if (id <= 0) return 0;
  Http http = connect(error);
  if (!http) return -1;
  ipp_t* request = ippNewRequest(IPP_OP_CLOSE_JOB);
  const std::string uri = "ipp://localhost/printers/" + c.printer;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippDelete(cupsDoRequest(http.get(), request, "/jobs/"));
  if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    set_error(error, code_for_last_ipp_error());
    return -1;
  }
  return id;
}

// Create-Job as cupsCreateJob makes it, with the job's page count when it
// is known (above 0): the options' encoding never sends that one.
int create_job(http_t* http, const std::string& printer, const std::string& title, int num_options,
               cups_option_t* options, int impressions) {
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  const std::string resource = "/printers/" + printer;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, ("ipp://localhost" + resource).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  if (impressions > 0) ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-impressions", impressions);
  cupsEncodeOptions2(request, num_options, options, IPP_TAG_OPERATION);
  cupsEncodeOptions2(request, num_options, options, IPP_TAG_JOB);
  ipp_t* response = cupsDoRequest(http, request, resource.c_str());
  ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER);
  const int job_id = id ? ippGetInteger(id, 0) : 0;
  ippDelete(response);
  return job_id;
}

}  // namespace

void begin_job_chain() { chain().active = true; }

bool job_chain_active() { return chain().active; }

int end_job_chain(SpoolError* error, const std::function<void(const std::string&)>& log) {
  clear(error);
  const int id = close_chained_job(error);
  const std::vector<int> held = std::move(chain().held);
  chain() = {};
  bool all = id >= 0;
  if (!held.empty()) {
    Http http = connect(nullptr);
    for (int job : held) {
      const bool released = http && control_job(http.get(), IPP_OP_RELEASE_JOB, job);
      all = all && released;
      if (log) log(released ? "JobChain resumed jobid " + std::to_string(job) : "JobChain resume failed for jobid " + std::to_string(job));
    }
  }
  // What could not be released stays on record, for a later run.
  if (all) drop_record();
  return id;
}

namespace {

// The name of this process's user, as the server records the jobs of the
// programs it starts.
std::string own_user() {
  char buffer[4096];
  struct passwd pw{}, *found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return cupsUser();
}

// Holds one job for the chain: false (and said) when the server refused.
bool hold_for_chain(http_t* http, int id, const std::function<void(const std::string&)>& log) {
  job_chain_state& c = chain();
  // On record before it is held: a run killed between the two leaves no
  // job held that no record names (a record's job that is not held is
  // left as it is).
  note_in_record("hold\t" + server_name() + "\t" + std::to_string(id));
  if (!control_job(http, IPP_OP_HOLD_JOB, id)) {
    if (log) log((c.held.empty() ? "Suspend of job failed for jobid " : "Link of job failed for jobid ") + std::to_string(id));
    return false;
  }
  if (log)
    log(c.held.empty() ? "JobChain suspended jobid " + std::to_string(id)
                       : "JobChain chained jobid " + std::to_string(c.held.back()) + " to jobid " + std::to_string(id));
  c.held.push_back(id);
  return true;
}

}  // namespace

int chain_new_printer_jobs(std::string_view printer, const std::vector<std::string>& stems,
                           const std::function<void(const std::string&)>& log, int after_id) {
  job_chain_state& c = chain();
  SpoolError err;
  const std::vector<JobInfo> jobs = list_jobs(printer, &err, true);
  Http http = err ? nullptr : connect(&err);
  if (!http) {
    log("JobChain couldn't open printer: " + std::string(printer) + " (" + err.text + ")");
    return 0;
  }
  const std::string user = own_user();
  int count = 0;
  for (const JobInfo& job : jobs) {
    // Only a job still waiting can be kept back; the chain's own job and
    // those held already are the chain's; a job from before the program
    // started, or another user's, is not the run's.
    if (job.state != JobState::pending || job.id == c.job_id || job.id <= after_id || job.user != user ||
        std::find(c.held.begin(), c.held.end(), job.id) != c.held.end())
      continue;
    const bool ours = std::any_of(stems.begin(), stems.end(), [&](const std::string& stem) {
      return !stem.empty() && job.title.find(stem) != std::string::npos;
    });
    if (!ours) continue;
    if (c.held.size() >= kChainedJobsMax) {
      log("JobChain holds " + std::to_string(kChainedJobsMax) + " jobs: jobid " + std::to_string(job.id) +
          " is not chained");
      break;
    }
    if (!hold_for_chain(http.get(), job.id, log)) break;
    ++count;
  }
  return count;
}

bool chain_printer_job(std::string_view printer, int job_id, const std::function<void(const std::string&)>& log) {
  job_chain_state& c = chain();
  if (job_id <= 0 || std::find(c.held.begin(), c.held.end(), job_id) != c.held.end()) return false;
  SpoolError err;
  Http http = connect(&err);
  if (!http) {
    if (log) log("JobChain couldn't open printer: " + std::string(printer) + " (" + err.text + ")");
    return false;
  }
  if (c.held.size() >= kChainedJobsMax) {
    if (log) log("JobChain holds " + std::to_string(kChainedJobsMax) + " jobs: jobid " + std::to_string(job_id) + " is not chained");
    return false;
  }
  return hold_for_chain(http.get(), job_id, log);
}

int last_job_id(std::string_view printer) {
  int last = 0;
  for (const JobInfo& job : list_jobs(printer, nullptr, false)) last = std::max(last, job.id);
  return last;
}

void set_job_chain_records(const std::string& folder) { records().folder = folder; }

bool release_chain_record(const std::string& path, const std::function<void(const std::string&)>& log) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("tessara-chain ")) return false;
  bool all = true;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (f.size() != 3 || (f[0] != "hold" && f[0] != "close")) continue;
    const int id = std::atoi(f[2].c_str());
    if (id <= 0) continue;
    Http http = connect_to(f[1]);
    if (!http) {
      all = false;
      continue;
    }
    // A job that has gone meanwhile (cancelled, printed) is nothing to release.
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ipp_t* answer = cupsDoRequest(http.get(), request, "/");
    ipp_attribute_t* state = ippFindAttribute(answer, "job-state", IPP_TAG_ENUM);
    const int job_state = state ? ippGetInteger(state, 0) : 0;
    ipp_attribute_t* printer = ippFindAttribute(answer, "job-printer-uri", IPP_TAG_URI);
    const std::string printer_uri = printer && ippGetString(printer, 0, nullptr) ? ippGetString(printer, 0, nullptr) : "";
    ippDelete(answer);
    if (!state) continue;
    if (f[0] == "hold" && job_state != IPP_JSTATE_HELD) continue;
    if (job_state >= IPP_JSTATE_STOPPED) continue;
    const bool done = f[0] == "hold" ? control_job(http.get(), IPP_OP_RELEASE_JOB, id) : close_job(http.get(), id, printer_uri);
    all = all && done;
    if (log) log(done ? "JobChain resumed jobid " + std::to_string(id) : "JobChain resume failed for jobid " + std::to_string(id));
  }
  if (all) ::unlink(path.c_str());
  return all;
}

int release_gone_chains(const std::function<void(const std::string&)>& log) {
  const std::string& folder = records().folder;
  if (folder.empty()) return 0;
  std::error_code ec;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".chain" || path == records().path) continue;
    // "tessara-chain <pid> <boot id> <start time>": gone when no process of
    // this boot with that number and start time runs.
    const std::string head = first_line_of(path);
    if (!head.starts_with("tessara-chain ")) continue;
    const std::string rest = head.substr(14);
    const auto space = rest.find(' ');
    const long pid = std::atol(rest.substr(0, space).c_str());
    const std::string identity = space == std::string::npos ? std::string() : rest.substr(space + 1);
    if (pid <= 0 || (pid != ::getpid() && !identity.empty() && process_identity(pid) == identity)) continue;
    int released = 0;
    release_chain_record(path, [&](const std::string& line) {
      released += line.starts_with("JobChain resumed");
      if (log) log(line);
    });
    count += released;
  }
  return count;
}

void release_chain_after_signal() noexcept {
  // A chain job being made on another thread is in the record first
  // (bounded: a server that does not answer is not waited for long).
  for (int waited = 0; g_chain_job_being_made && waited < 5000; ++waited) {
    const timespec ms{0, 1000000};
    ::nanosleep(&ms, nullptr);
  }
  if (!g_record_path[0]) return;
  const pid_t child = ::fork();
  if (child != 0) return;
  // The helper writes nowhere its starter reads, and waits for nothing.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  char name[] = "tessara";
  char flag[] = "--release-held-jobs";
  char* const argv[] = {name, flag, g_record_path, nullptr};
  ::execv("/proc/self/exe", argv);
  ::_exit(127);
}

RawJob::RawJob(std::unique_ptr<Impl> impl, std::string printer, int id)
    : impl_(std::move(impl)), printer_(std::move(printer)), job_id_(id) {}

RawJob::~RawJob() {
  if (open_) cancel();
}

std::unique_ptr<RawJob> RawJob::start(std::string_view printer, std::string_view title,
                                      const JobAttributes& attributes, SpoolError* error,
                                      std::string_view format) {
  clear(error);
  if (printer.empty()) {
    set_error(error, kErrorInvalidPrinterName, false);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->http = connect(error);
  if (!impl->http) return nullptr;
  // Job data may take long to go across, as long as it moves.
  httpSetTimeout(impl->http.get(), data_timeout_s(), nullptr, nullptr);
  Dest dest = named_dest(impl->http.get(), printer, error);
  if (!dest) return nullptr;
  std::string name = dest->name;
  std::string job_title(title.empty() ? std::string_view("Untitled") : title);

  job_chain_state& c = chain();
  cups_option_t* options = nullptr;
  int num_options = 0;
  std::string owner;
  int impressions = 0;
  for (const auto& [key, value] : attributes) {
    if (key == kJobOwnerAttribute) {
      owner = value;
      continue;
    }
    if (key == kJobImpressionsAttribute) {
      // A chained job's later documents are not known yet: no count then.
      if (!c.active) impressions = std::atoi(value.c_str());
      continue;
    }
    num_options = cupsAddOption(key.c_str(), value.c_str(), num_options, &options);
  }
  // The user every later request of this thread (documents, close, cancel)
  // goes under too, so that the server finds them the owner's own.
  cupsSetUser(owner.empty() ? nullptr : owner.c_str());
  int id = 0;
  if (c.active && c.job_id > 0 && c.printer == name) {
    id = c.job_id;  // one more document of the chained job
  } else {
    if (c.active && c.job_id > 0 && close_chained_job(error) < 0) {
      cupsFreeOptions(num_options, options);
      return nullptr;
    }
    // The chain's job is in the record before an ending signal is taken on
    // this thread, and a signal taken on another waits for it
    // (release_chain_after_signal).
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&ending, sig);
    if (c.active) {
      ::pthread_sigmask(SIG_BLOCK, &ending, &before);
      g_chain_job_being_made = true;
    }
    id = create_job(impl->http.get(), name, job_title, num_options, options, impressions);
    if (c.active && id > 0) {
      c.printer = name;
      c.job_id = id;
      note_in_record("close\t" + server_name() + "\t" + std::to_string(id));
    }
    if (c.active) {
      g_chain_job_being_made = false;
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
  }
  cupsFreeOptions(num_options, options);
  if (id <= 0) {
    set_error(error, code_for_last_ipp_error());
    return nullptr;
  }
  std::string doc_format(format);
  if (cupsStartDocument(impl->http.get(), name.c_str(), id, job_title.c_str(), doc_format.c_str(), c.active ? 0 : 1) !=
      HTTP_STATUS_CONTINUE) {
    set_error(error, kErrorWriteFault);
    if (Http h = connect(nullptr)) cupsCancelJob2(h.get(), name.c_str(), id, 0);
    if (c.job_id == id) c.job_id = 0;
    return nullptr;
  }
  return std::unique_ptr<RawJob>(new RawJob(std::move(impl), std::move(name), id));
}

bool RawJob::write(std::span<const uint8_t> data, SpoolError* error) {
  clear(error);
  if (!open_) {
    set_error(error, kErrorInvalidHandle, false);
    return false;
  }
  if (data.empty()) return true;
  if (cupsWriteRequestData(impl_->http.get(), reinterpret_cast<const char*>(data.data()), data.size()) !=
      HTTP_STATUS_CONTINUE) {
    set_error(error, kErrorWriteFault);
    return false;
  }
  return true;
}

bool RawJob::finish(SpoolError* error) {
  clear(error);
  if (!open_) {
    set_error(error, kErrorInvalidHandle, false);
    return false;
  }
  open_ = false;
  ipp_status_t status = cupsFinishDocument(impl_->http.get(), printer_.c_str());
  impl_->http.reset();
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    set_error(error, code_for_last_ipp_error());
    return false;
  }
  return true;
}

void RawJob::cancel() {
  if (!open_) return;
  open_ = false;
  // The connection is in the middle of the document: drop it and cancel the
  // job over a fresh one.
  impl_->http.reset();
  if (Http h = connect(nullptr)) cupsCancelJob2(h.get(), printer_.c_str(), job_id_, 0);
  // A chained job goes as a whole; the chain starts again with the next job.
  if (chain().job_id == job_id_) chain().job_id = 0;
}

int print_file(std::string_view printer, const std::string& path, std::string_view title, SpoolError* error) {
  clear(error);
  Http http = connect(error);
  if (!http) return 0;
  Dest dest = named_dest(http.get(), printer, error);
  if (!dest) return 0;
  std::string t(title);
  int id = cupsPrintFile2(http.get(), dest->name, path.c_str(), t.c_str(), 0, nullptr);
  if (id <= 0) set_error(error, code_for_last_ipp_error());
  return id;
}

// ---- job state ----

namespace {

JobState state_of(ipp_jstate_t s) {
  switch (s) {
    case IPP_JSTATE_PENDING: return JobState::pending;
    case IPP_JSTATE_HELD: return JobState::held;
    case IPP_JSTATE_PROCESSING: return JobState::processing;
    case IPP_JSTATE_STOPPED: return JobState::stopped;
    case IPP_JSTATE_CANCELED: return JobState::canceled;
    case IPP_JSTATE_ABORTED: return JobState::aborted;
    default: return JobState::completed;
  }
}

}  // namespace

namespace {

// The impressions of one job (Get-Job-Attributes); left at 0 where the
// server does not say.
void read_impressions(http_t* http, JobInfo& job) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(job.id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  static const char* const wanted[] = {"job-impressions", "job-impressions-completed"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
  ipp_t* answer = cupsDoRequest(http, request, "/");
  if (ipp_attribute_t* a = ippFindAttribute(answer, "job-impressions", IPP_TAG_INTEGER))
    job.impressions = ippGetInteger(a, 0);
  if (ipp_attribute_t* a = ippFindAttribute(answer, "job-impressions-completed", IPP_TAG_INTEGER))
    job.impressions_completed = ippGetInteger(a, 0);
  ippDelete(answer);
}

}  // namespace

std::vector<JobInfo> list_jobs(std::string_view printer, SpoolError* error, bool active_only, bool with_impressions) {
  clear(error);
  std::vector<JobInfo> out;
  Http http = connect(error);
  if (!http) return out;
  std::string name(printer);
  cups_job_t* jobs = nullptr;
  // Every user's jobs: the spooler wait looks for a job by its title.
  int n = cupsGetJobs2(http.get(), &jobs, name.c_str(), 0, active_only ? CUPS_WHICHJOBS_ACTIVE : CUPS_WHICHJOBS_ALL);
  if (n < 0) {
    set_error(error, code_for_last_ipp_error());
    return out;
  }
  for (int i = 0; i < n; ++i)
    out.push_back({jobs[i].id, jobs[i].title ? jobs[i].title : "", state_of(jobs[i].state),
                   jobs[i].user ? jobs[i].user : "", static_cast<long long>(jobs[i].size) * 1024});
  cupsFreeJobs(n, jobs);
  std::sort(out.begin(), out.end(), [](const JobInfo& a, const JobInfo& b) { return a.id < b.id; });
  if (with_impressions)
    for (JobInfo& j : out) read_impressions(http.get(), j);
  return out;
}

bool cancel_job(std::string_view printer, int job_id, SpoolError* error) {
  clear(error);
  Http http = connect(error);
  if (!http) return false;
  std::string name(printer);
  if (cupsCancelJob2(http.get(), name.c_str(), job_id, 0) != IPP_STATUS_OK) {
    set_error(error, code_for_last_ipp_error());
    return false;
  }
  return true;
}

std::optional<JobInfo> last_job_titled(std::string_view printer, std::string_view title, SpoolError* error) {
  auto jobs = list_jobs(printer, error);
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
    if (it->title == title) return *it;
  return std::nullopt;
}

std::optional<JobState> wait_for_job(std::string_view printer, int job_id, std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    SpoolError err;
    auto jobs = list_jobs(printer, &err);
    if (err) return std::nullopt;
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const JobInfo& j) { return j.id == job_id; });
    if (it == jobs.end()) return std::nullopt;
    if (it->done()) return it->state;
    if (std::chrono::steady_clock::now() + poll > deadline) return std::nullopt;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace tessara::spool
