#include "engine/output/setup_forms.h"
#include "engine/output/tif_job.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "engine/input/image/dib_load.h"
#include "engine/input/image/tiff_merge.h"
#include "engine/shell/prepared_outputs.h"
#include "engine/job/emf_job.h"
#include "engine/output/bilevel_scale.h"
#include "engine/job/job_factory.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/settings.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/dib.h"

namespace tessara::job {

namespace {

int bits_of(uint8_t format) { return format == tif_job::kColour ? 24 : format == tif_job::kGrey ? 8 : 1; }

gdi::PixelFormat pixel_format_of(uint8_t format) {
  return format == tif_job::kColour ? gdi::PixelFormat::rgb24
         : format == tif_job::kGrey ? gdi::PixelFormat::grey8
                                    : gdi::PixelFormat::mono1;
}

// A whole decimal number, nothing else.
std::optional<int32_t> whole_number(std::string_view text) {
  int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The sheet of a device mode, landscape applied; a paper the engine does
// not know is a letter sheet.
emf_page_size sheet_of(const spool::DevMode& dm) {
  emf_page_size size = EmfPageSizeOf(dm);
  if (dm.dmPaperSize != spool::DMPAPER_USER && (dm.dmPaperSize < 1 || dm.dmPaperSize > 118)) {
    size = {2159, 2794};
    if (dm.dmOrientation == spool::DMORIENT_LANDSCAPE) std::swap(size.width, size.length);
  }
  return size;
}

// The width a page of paper `paper` pixels across is drawn at in fax form:
// the fax's width when the paper is no wider than it and the sheet's
// unprintable edge (a letter sheet is 6 pixels wider than a fax line), else
// the paper's own, and the page is scaled down to the fax's width as it is
// written, so nothing drawn on it is cut.
int32_t FaxPageWidth(int32_t paper, int32_t fax_width) {
  return paper <= fax_width + fax_width / 100 ? fax_width : paper;
}

// Nearest-pixel resampling of grey and colour pages (black-and-white ones
// go through ScaleToBilevel).
std::shared_ptr<gdi::Bitmap> resized(const gdi::Bitmap& in, int32_t width, int32_t height) {
  auto out = gdi::make_bitmap(width, height, in.bpp);
  if (!out) return nullptr;
  out->palette = in.palette;
  std::vector<int32_t> from_x(static_cast<std::size_t>(width));
  for (int32_t x = 0; x < width; ++x) from_x[std::size_t(x)] = int32_t(int64_t(x) * in.width / width);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = in.row(int32_t(int64_t(y) * in.height / height));
    uint8_t* dst = out->row(y);
    for (int32_t x = 0; x < width; ++x) {
      const int32_t sx = from_x[std::size_t(x)];
      switch (in.bpp) {
        case 1:
          if ((src[sx / 8] >> (7 - sx % 8)) & 1) dst[x / 8] |= uint8_t(0x80 >> (x % 8));
          break;
        case 4: {
          const uint8_t v = (src[sx / 2] >> (sx % 2 ? 0 : 4)) & 15;
          dst[x / 2] |= uint8_t(x % 2 ? v : v << 4);
          break;
        }
        case 8: dst[x] = src[sx]; break;
        default: std::memcpy(dst + x * 3, src + sx * 3, 3); break;
      }
    }
  }
  return out;
}

}  // namespace

tif_job::tif_job(std::string options) : OptionText(std::move(options)) {
  // A TIFF never receives raw printer data: PCL is always translated.
  RevertToDefaultPrinter = false;
  AlwaysTranslatePCL = true;
}

tif_job::~tif_job() {
  abandon_file();
  if (page_) gdi::delete_dc(page_);
}

spool::DevMode tif_job::DefaultDeviceMode() {
  spool::DevMode dm = spool::DevMode::blank();
  dm.dmOrientation = spool::DMORIENT_PORTRAIT;
  dm.dmPaperSize = 1;
  dm.dmCopies = 1;
  return dm;
}

bool tif_job::WantsPreview() { return false; }

void tif_job::InitRawMode() {
  PrintLevel = 0;
  if (InputState != 0) PrintLevel = DetectedPrintLevel;
}

void tif_job::InitJobSettings() {
  zt_job::InitJobSettings();
  TranslatePCL = true;
}

// A TIFF has no port: raw data passes only as PostScript for Ghostscript.
bool tif_job::WriteRaw(std::string_view data) { return GatheringPostScript() && zt_job::WriteRaw(data); }

std::vector<std::string> tif_job::PostScriptDevice() {
  // Ghostscript draws on the page the engine draws on, at its resolution
  // and depth: its pages then go into the file as drawn pages do, under the
  // same options.  The document's own pages are fitted onto that sheet.
  const page_form form = PageForm();
  const char* device = form.bits == 24 ? "-sDEVICE=tiff24nc" : form.bits == 8 ? "-sDEVICE=tiffgray" : "-sDEVICE=tiffg4";
  return {device,
          "-r" + std::to_string(form.x_dpi) + "x" + std::to_string(form.y_dpi),
          "-g" + std::to_string(form.width) + "x" + std::to_string(form.height),
          // Ghostscript's fax devices widen a page near a fax line's width
          // to it: this page keeps its own.
          "-dAdjustWidth=0",
          "-dFIXEDMEDIA",
          "-dFitPage",
          "-c",
          UnsizedPageRequest()};
}

// A document that names no page size is drawn for a page that holds both a
// Letter and an A4 page (Ghostscript's own default is either, by the
// machine's paper), so that its ink lies on it whichever it was made for;
// that page is then fitted onto the file's sheet as a sized one is.
// Without it the fixed sheet is the document's page, cut at its edges.
std::string UnsizedPageRequest() { return "<< /PageSize [612 842] >> setpagedevice"; }

bool tif_job::PlaceTurnedPostScript(int fd, std::string& why) {
  if (FaxWidth > 0) return place_fax_file(fd, why);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::string("Ghostscript's pages cannot be read: ") + std::strerror(errno);
    return false;
  }
  const page_form form = PageForm();
  bool written = true;
  const bool read = image::ForEachTiffDib(fd, std::uint64_t(st.st_size), [&](image::Dib&& page) {
    gdi::DibInfo info;
    auto bm = gdi::parse_dib_header(page, info) ? gdi::bitmap_from_packed_dib(page) : nullptr;
    if (!bm) {
      why = std::string("a page Ghostscript made is not a valid bitmap: ") + gdi::last_dib_refusal();
      return written = false;
    }
    if (PageTurned) gdi::turn_half(*bm);
    if (!open_file() || !append(*bm, form.x_dpi, form.y_dpi)) {
      why = "the pages could not all be written";
      return written = false;
    }
    return true;
  });
  if (written && !read) why = "Ghostscript's pages cannot be read: " + image::LastImageError();
  if (!written || !read) {
    abandon_file();
    return false;
  }
  // The pages are the job's count already; the file only is finished here.
  int pages = 0;
  return finish_file(pages, why);
}

bool tif_job::place_fax_file(int fd, std::string& why) {
  document_done_ = true;
  int rc = out_.open(FileName, output_policy());
  if (rc == 0) rc = shell::copy_fd(fd, out_.fd());
  if (rc == 0) rc = out_.set_aside();
  if (rc != 0) {
    why = FileName + ": " + std::strerror(rc);
    abandon_file();
    return false;
  }
  const int taken = take_name(why);
  if (taken > 0) abandon_file();
  return taken >= 0;
}

int tif_job::take_name(std::string& why, bool view) {
  bool waits = false;
  // The file takes its name at the job's end, when the job has not failed
  // by then; it is shown once it has it.
  const std::string meant = FileName;
  auto named = [this, meant, view](const std::string& name) {
    if (FileName == meant) FileName = name;
    if (view) OpenInViewer(name, "TIFF");
  };
  const int rc = shell::SettlePreparedOutput(out_, &waits, NamedAtDocumentEnd ? nullptr : OutputsWaitFor(), named);
  if (rc == ECANCELED) {
    // The job did its part; the step that failed is the outcome's already.
    JobLog("TIFF file not named: the job failed, " + FileName + " stays as it was");
    abandon_file();
    return 0;
  }
  if (rc != 0) {
    why = FileName + ": " + std::strerror(rc);
    JobLog("TIFF file could not be written: " + why);
    abandon_file();
    LastError = kErrorPortOpen;
    NotePrinterError(LastError, why);
    return -1;
  }
  if (!waits) FileName = out_.name();
  return 1;
}

std::string tif_job::GetDeviceName() { return FileName; }

bool tif_job::GetPrinterSetup() {
  zt_job::GetPrinterSetup();
  // A TIFF file needs no printer: the default device mode serves.
  no_printer_ = false;
  LastError = 0;
  if (!DevMode) DevMode = spool::DevModeBlock{DefaultDeviceMode(), {}};
  return true;
}

std::optional<spool::DevModeBlock> tif_job::GetDefaultDevMode() {
  if (auto dm = zt_job::GetDefaultDevMode()) return dm;
  return spool::DevModeBlock{DefaultDeviceMode(), {}};
}

gdi::Hdc tif_job::CreateJobDC(bool) {
  gdi::Hdc dc = CreateDC({}, {}, {}, DevMode ? &*DevMode : nullptr);
  if (!dc) LastError = kErrorNoDC;
  return dc;
}

// ---- page contexts ----

tif_job::page_form tif_job::PageForm() const {
  page_form form{BitmapWidth, BitmapHeight, XResolution, YResolution, bits_of(PixelFormat)};
  // A landscape sheet is wider than high.  A fax page's pixels are not
  // square, so turning its portrait page would change the sheet's
  // proportions: it is drawn at the landscape sheet's own size instead and
  // scaled down to the fax's width as it is written.
  if (DeviceMode.dmOrientation == spool::DMORIENT_LANDSCAPE && form.width < form.height) {
    if (FaxWidth > 0) {
      const emf_page_size sheet = sheet_of(DeviceMode);
      form.width = FaxPageWidth(NearestInt(sheet.width / 254.0 * XResolution), FaxWidth);
      form.height = NearestInt(sheet.length / 254.0 * YResolution);
    } else {
      std::swap(form.width, form.height);
    }
  }
  return form;
}

gdi::Hdc tif_job::make_page_context() {
  if (page_) gdi::delete_dc(page_);
  page_ = {};
  const page_form form = PageForm();
  // What is drawn is laid out on the page as made.
  page_width_ = form.width;
  page_height_ = form.height;
  gdi::DeviceInfo info;
  info.dpi_x = form.x_dpi;
  info.dpi_y = form.y_dpi;
  info.width = info.physical_width = form.width;
  info.height = info.physical_height = form.height;
  info.bits_per_pixel = form.bits;
  page_ = gdi::create_raster_dc(info, pixel_format_of(PixelFormat));
  blank_.clear();
  if (gdi::Dc* dc = gdi::dc_from(page_); dc && dc->target()) blank_ = dc->target()->bits;
  return page_;
}

gdi::Hdc tif_job::CreateDC(std::string_view, std::string_view, std::string_view,
                           const spool::DevModeBlock* dev_mode) {
  if (dev_mode) DeviceMode = dev_mode->pub;
  return make_page_context();
}

void tif_job::reconfigure(bool with_paper_size) {
  if (with_paper_size) {
    FileXResolution = XResolution;
    FileYResolution = YResolution;
    const emf_page_size size = sheet_of(DeviceMode);
    PageWidth = BitmapWidth = NearestInt(size.width / 254.0 * FileXResolution);
    PageHeight = BitmapHeight = NearestInt(size.length / 254.0 * FileYResolution);
    if (FaxWidth > 0) PageWidth = BitmapWidth = FaxPageWidth(BitmapWidth, FaxWidth);
  } else {
    DeviceMode.dmPaperSize = spool::DMPAPER_USER;
    DeviceMode.dmPaperLength = int16_t(std::min(32767L, std::lround(double(BitmapHeight) / FileYResolution * 254)));
    DeviceMode.dmPaperWidth = int16_t(std::min(32767L, std::lround(double(BitmapWidth) / FileXResolution * 254)));
  }
  DC = make_page_context();
}

gdi::Hdc tif_job::ResetDC(gdi::Hdc, const spool::DevModeBlock& dev_mode) {
  DeviceMode = dev_mode.pub;
  reconfigure(true);
  return DC;
}

int tif_job::GetDeviceCaps(gdi::Hdc dc, int index) {
  switch (index) {
    case gdi::caps::technology: return gdi::technology::rasprinter;
    case gdi::caps::horzres:
    case gdi::caps::physicalwidth: return page_ ? page_width_ : PageWidth;
    case gdi::caps::vertres:
    case gdi::caps::physicalheight: return page_ ? page_height_ : PageHeight;
    case gdi::caps::numcolors: return bits_of(PixelFormat);
    case gdi::caps::logpixelsx: return XResolution;
    case gdi::caps::logpixelsy: return YResolution;
    default: return zt_job::GetDeviceCaps(dc, index);
  }
}

// ---- the option text ----

bool tif_job::ParseTifOptions(const std::string& given) {
  std::string text = given;
  if (shell::to_lower(text).find("?showdialog") != std::string::npos &&
      !output::RunSetupForm(false, text))
    return false;
  if (!OptionText.empty()) OptionText = text;
  EmailRequest.confirm = shell::CurrentProfile.email.confirm;
  EmailRequest.html = shell::CurrentProfile.email.html;
  output_options options = SplitOutputOptions(text);
  for (const auto& [key, value] : options.items) {
    const std::string word = shell::to_lower(value);
    if (key == "density") {
      if (auto v = whole_number(value); v && *v > 0 && *v <= 4800) {
        XResolution = YResolution = FileXResolution = FileYResolution = *v;
        OptionFlags |= kFlagDensity;
      }
    } else if (key == "format") {
      if (word == "color") PixelFormat = kColour;
      if (word == "gray") PixelFormat = kGrey;
      if (word == "mono") PixelFormat = kMono;
      OptionFlags |= kFlagFormat;
    } else if (key == "width" || key == "height") {
      if (auto v = whole_number(value); v && *v > 0 && *v <= gdi::max_bitmap_side) {
        (key == "width" ? PageWidth : PageHeight) = *v;
        (key == "width" ? BitmapWidth : BitmapHeight) = *v;
        OptionFlags |= key == "width" ? kFlagWidth : kFlagHeight;
      }
    } else if (key == "view") {
      View = OutputOptionOn(value);
    } else if (key == "compression") {
      static const std::pair<std::string_view, image::tiff_compression> words[] = {
          {"none", image::tiff_compression::none},         {"packbits", image::tiff_compression::packbits},
          {"group31d", image::tiff_compression::group3_1d}, {"group32d", image::tiff_compression::group3_2d},
          {"group4", image::tiff_compression::group4},     {"zlib", image::tiff_compression::zlib},
          {"lzw", image::tiff_compression::lzw}};
      for (const auto& [name, code] : words)
        if (word == name) Compression = code;
      OptionFlags |= kFlagCompression;
    } else if (key == "email") {
      Email = true;
      EmailRequest.to = value;
    } else if (key == "emailattachments") {
      EmailRequest.set_attachments(value);
    } else if (std::string* field = EmailRequest.text_field(key)) {
      *field = value;
    } else if (key == "confirm" || key == "html") {
      (key == "confirm" ? EmailRequest.confirm : EmailRequest.html) = OutputOptionOn(value);
    }
  }
  if (!options.items.empty()) reconfigure(false);

  std::string file_name = options.file_name;
  bool policy_applied = NamedByPrintTo;
  // The command's print-to name comes with its variables expanded.
  const bool expanded = !file_name.empty() && NamedByPrintTo && Settings.output_file_name_final;
  // A folder named as the file (the library takes its target as given) holds
  // the made-up name, as a run's output to a folder holds one: the file is
  // never opened as the folder itself.
  std::string folder;
  if (shell::is_dir(file_name)) {
    folder = file_name.back() == '/' ? file_name : file_name + "/";
    file_name.clear();
  }
  if (file_name.empty()) {
    const std::string& configured = shell::ProgramDefaults.general.defaulttifname;
    file_name = configured.empty() ? std::string("Tessara_Output.tif") : configured;
    if (!folder.empty()) file_name = folder + std::filesystem::path(file_name).filename().string();
    file_name = shell::MakeUniqueFileName(shell::MadeNamePolicy(), file_name);
    policy_applied = true;
    NameMadeUp = true;
  }
  if (document_done_) {
    // A later part of a split job gets a file of its own.
    file_name = shell::MakeUniqueFileName("protect", file_name, !expanded);
    policy_applied = true;
  }
  NamedByPrintTo = policy_applied;
  FileName = file_name;
  return true;
}

// ---- document and pages ----

int tif_job::StartDoc(gdi::Hdc) {
  if (!page_) DC = make_page_context();
  std::string text = !OptionText.empty() ? OptionText : Settings.output_file_name;
  // A received job's TIFF named by nobody: as for PDF, the default name in
  // its service's output folder.
  if ((!text.empty() || Settings.from_outside) && !ParseTifOptions(text)) {
    LastError = kErrorUserCancelled;
    return 0;
  }
  document_done_ = false;
  return page_ ? 1 : 0;
}

int tif_job::StartPage(gdi::Hdc) { return page_ ? 1 : 0; }

files::collision tif_job::output_policy() const {
  return NameMadeUp && Settings.from_outside ? files::collision::protect
         : NamedByPrintTo                     ? files::collision::replace
                                              : files::collision_of(shell::CurrentProfile.profile.overwrite);
}

bool tif_job::open_file() {
  if (writer_) return true;
  // The engine has chosen the name under the collision policy already;
  // numbering it a second time would give "name00010001".
  // A received job's made-up name was free when chosen: another engine
  // taking it meanwhile moves this file on to the next free number instead.
  const std::string port = spool::port_output_path(FileName);
  port_.set_timeouts(PrinterPortTimeouts());
  int rc = port.empty() ? out_.open(FileName, output_policy()) : port_.open(port);
  if (rc == 0 && (port_.is_open() || out_.direct())) {
    // A pipe or device cannot seek: the file is built in memory and copied
    // out when it is complete.
    memory_fd_ = ::memfd_create("tiff-output", MFD_CLOEXEC);
    if (memory_fd_ < 0) rc = errno;
  }
  if (rc != 0) {
    const std::string why = FileName + ": " + (port_.is_open() || !port.empty() ? port_.failure_text(rc) : std::strerror(rc));
    JobLog("TIFF file could not be created: " + why);
    LastError = kErrorPortOpen;
    NotePrinterError(LastError, why);
    out_.abandon();
    return false;
  }
  writer_ = std::make_unique<image::tiff_writer>(memory_fd_ >= 0 ? memory_fd_ : out_.fd());
  if (!writer_->ok()) {
    JobLog("TIFF file could not be created: " + FileName + ": " + writer_->error());
    LastError = kErrorPortOpen;
    NotePrinterError(LastError, writer_->error());
    abandon_file();
    return false;
  }
  JobDebugLog(*this, "Writing TIFF file " + FileName);
  return true;
}

void tif_job::abandon_file() {
  writer_.reset();
  shell::ForgetPreparedOutput(&out_);
  out_.abandon();
  port_.abandon();
  if (memory_fd_ >= 0) ::close(memory_fd_);
  memory_fd_ = -1;
}

std::pair<int32_t, int32_t> tif_job::written_size(int32_t width, int32_t height, double x_dpi, double y_dpi) const {
  if (!(OptionFlags & (kFlagWidth | kFlagHeight))) return {width, height};
  // Pixels of the page's proportions against the job's: 204 x 98 lines
  // written at 204 x 196 take twice as many lines.  A page of unknown
  // resolution has square pixels.
  double stretch = 1;
  if ((OptionFlags & kFlagDensity) && FileXResolution > 0 && FileYResolution > 0)
    stretch = (x_dpi > 0 && y_dpi > 0 ? x_dpi / y_dpi : 1.0) * (double(FileYResolution) / FileXResolution);
  // A fax page is the fax's width whatever the page drawn or read.
  int32_t w = FaxWidth > 0 ? FaxWidth : BitmapWidth, h = BitmapHeight;
  if (!(OptionFlags & kFlagHeight)) h = std::max(1, NearestInt(double(height) * w / width * stretch));
  if (!(OptionFlags & kFlagWidth)) w = std::max(1, NearestInt(double(width) * BitmapHeight / height / stretch));
  return {w, h};
}

bool tif_job::append(const gdi::Bitmap& page, double page_x_dpi, double page_y_dpi) {
  const gdi::Bitmap* bm = &page;
  const auto [dpi_x, dpi_y] = page_resolution(page_x_dpi, page_y_dpi);
  std::shared_ptr<gdi::Bitmap> converted, scaled;
  const auto [width, height] = (OptionFlags & (kFlagWidth | kFlagHeight))
                                   ? written_size(page.width, page.height, page_x_dpi, page_y_dpi)
                                   : std::pair(page.width, page.height);
  const bool rescaled = width != page.width || height != page.height;
  const int depth = (OptionFlags & kFlagFormat) ? bits_of(PixelFormat) : page.bpp;
  if (rescaled && depth == 1) {
    // Black-and-white pages (fax pages above all) are scaled from the page
    // as it is, whatever its depth: thin lines and the tone of greys and
    // dithers survive, which picking the nearest pixel loses.
    scaled = ScaleToBilevel(page, width, height);
    if (!scaled) {
      JobLog("TIFF page could not be resized to " + std::to_string(width) + " x " + std::to_string(height));
      return false;
    }
    bm = scaled.get();
  } else {
    if (depth != page.bpp) {
      converted = gdi::convert_bitmap(page, depth);
      if (converted) bm = converted.get();
    }
    if (rescaled) {
      scaled = resized(*bm, width, height);
      if (!scaled) {
        JobLog("TIFF page could not be resized to " + std::to_string(width) + " x " + std::to_string(height));
        return false;
      }
      bm = scaled.get();
    }
  }
  const auto compression = (OptionFlags & kFlagCompression) ? Compression : image::tiff_compression::none;
  if (!writer_->add_page(*bm, compression, dpi_x, dpi_y)) {
    JobLog("TIFF file could not be written: " + FileName + ": " + writer_->error());
    LastError = kErrorPortOpen;
    return false;
  }
  return true;
}

int tif_job::EndPage(gdi::Hdc) {
  gdi::Dc* dc = gdi::dc_from(page_);
  if (!dc || !dc->target()) {
    JobLog("TIFF page " + std::to_string(PageNumber) + " could not be written: " + FileName + ": the page is gone");
    LastError = kErrorPortOpen;
    return 0;
  }
  // A page outside the range to print is drawn and thrown away.
  if (PageNumber >= FirstPage && PageNumber <= LastPage) {
    if (PageTurned) gdi::turn_half(*dc->target());
    // The page states the resolution it was drawn at: 200 dpi pages tagged
    // 204 x 196 would read 2 % narrower and 2 % longer than they are.
    if (!open_file() || !append(*dc->target(), XResolution, YResolution)) return 0;
  }
  // The next page starts white, in the same context.
  if (dc->target()->bits.size() == blank_.size()) dc->target()->bits = blank_;
  return 1;
}

int tif_job::EndDoc(gdi::Hdc) {
  int pages = 0;
  std::string why;
  if (!finish_file(pages, why)) return 0;
  NoteCommitted(pages);
  return 1;
}

bool tif_job::finish_file(int& pages, std::string& why) {
  document_done_ = true;
  pages = 0;
  if (!writer_) {
    // A job without pages writes no file.
    abandon_file();
    return true;
  }
  pages = writer_->pages();
  if (!writer_->finish()) why = writer_->error();
  writer_.reset();
  const bool to_port = port_.is_open();
  if (to_port) {
    if (why.empty()) {
      int rc = port_.write_from(memory_fd_);
      if (rc == 0) rc = port_.close();
      if (rc != 0) why = port_.failure_text(rc);
    }
  } else {
    if (why.empty() && memory_fd_ >= 0) {
      ::lseek(memory_fd_, 0, SEEK_SET);
      if (int rc = shell::copy_fd(memory_fd_, out_.fd())) why = std::strerror(rc);
    }
    // Written whole, the file waits under its hidden name until its
    // delivery (a mail) is done and the input's outcome lets it take its
    // name.
    if (why.empty()) {
      if (int rc = out_.set_aside()) why = std::strerror(rc);
    }
  }
  if (!why.empty()) {
    JobLog("TIFF file could not be written: " + FileName + ": " + why);
    abandon_file();
    LastError = kErrorPortOpen;
    NotePrinterError(LastError, FileName + ": " + why);
    why = FileName + ": " + why;
    return false;
  }
  if (!to_port) shell::NotePreparedOutput(&out_);
  if (Email) EmailRequest.send(FileName, [](const std::string& line) { JobLog(line); });
  if (!to_port) {
    const int taken = take_name(why, View);
    if (taken <= 0) return taken == 0;
  }
  abandon_file();
  JobDebugLog(*this, "Wrote " + std::to_string(pages) + " TIFF pages to " + FileName);
  if (View && to_port) OpenInViewer(FileName, "TIFF");
  return true;
}

bool tif_job::DeleteDC(gdi::Hdc dc) {
  // A context of the drawing's own (a memory context for a bitmap) is only
  // deleted: the page and the file stay.
  if (dc && dc != page_) return gdi::delete_dc(dc);
  // The page context goes when the job is closed or cancelled; an unfinished
  // file goes with it.
  if (!document_done_) abandon_file();
  if (page_) gdi::delete_dc(page_);
  page_ = {};
  return true;
}

std::pair<double, double> tif_job::page_resolution(double x_dpi, double y_dpi) const {
  if (OptionFlags & kFlagDensity) return {FileXResolution, FileYResolution};
  return {std::round(x_dpi), std::round(y_dpi)};
}

bool tif_job::past_last_page(int32_t number, std::string& why) {
  if (number <= LastPage) return false;
  // A page range ends quietly; the page limit stops the job.
  if (number > PageLimit) {
    CheckLimits();
    why = "more than " + std::to_string(PageLimit) + " pages";
  }
  return true;
}

bool tif_job::pass_fax_pages(const std::string& name, std::size_t& count, std::string& why) {
  // Only a Group 4 file at the pages' own size and depth keeps their data.
  if (!(OptionFlags & kFlagCompression) || Compression != image::tiff_compression::group4 ||
      ((OptionFlags & kFlagFormat) && bits_of(PixelFormat) != 1))
    return false;
  const std::vector<image::compressed_page> pages = image::LoadCompressedPages(name);
  if (pages.empty()) return false;
  for (const auto& page : pages)
    if (page.kind != image::compressed_kind::group4 ||
        written_size(page.width, page.height, page.x_dpi, page.y_dpi) != std::pair(page.width, page.height))
      return false;
  count = pages.size();
  std::string buffer;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const int32_t number = int32_t(i) + 1;
    if (number < FirstPage) {
      ++PageNumber;  // passed over, but a page of the job all the same
      continue;
    }
    if (past_last_page(number, why)) break;
    if (!open_file()) {
      why = "the pages could not all be written";
      return true;
    }
    std::string_view data;
    if (!pages[i].Read(buffer, data)) {
      why = "page " + std::to_string(number) + " cannot be read";
      return true;
    }
    // The resolution as the page would keep it decoded: densities a page
    // cannot carry are left unknown.
    double dpi_x = pages[i].x_dpi, dpi_y = pages[i].y_dpi;
    if (!gdi::dib_densities_valid(std::llround(dpi_x / 0.0254), std::llround(dpi_y / 0.0254))) dpi_x = dpi_y = 0;
    const auto [x, y] = page_resolution(dpi_x, dpi_y);
    if (!writer_->add_group4_page(pages[i].width, pages[i].height, data, x, y)) {
      JobLog("TIFF file could not be written: " + FileName + ": " + writer_->error());
      LastError = kErrorPortOpen;
      why = "the pages could not all be written";
      return true;
    }
    ++PageNumber;
  }
  return true;
}

bool tif_job::WriteImageFile(const std::string& name, std::size_t& count, std::string& why) {
  count = 0;
  why.clear();
  if (pass_fax_pages(name, count, why)) return true;
  // Each page is decoded, written and let go before the next is read.
  int32_t transparent = -1;
  bool range_ended = false;
  const bool read = image::ForEachImageDib(name, 0, transparent, [&](image::Dib&& page) {
    const int32_t number = int32_t(++count);
    if (number < FirstPage) {
      ++PageNumber;  // passed over, but a page of the job all the same
      return true;
    }
    if (past_last_page(number, why)) {
      range_ended = true;
      return false;
    }
    gdi::DibInfo info;
    auto bm = gdi::parse_dib_header(page, info) ? gdi::bitmap_from_packed_dib(page) : nullptr;
    if (!bm) {
      JobLog("TIFF page " + std::to_string(number) + " is not a valid bitmap: " + gdi::last_dib_refusal());
      why = "the pages could not all be written";
      return false;
    }
    if (!open_file()) {
      why = "the pages could not all be written";
      return false;
    }
    // The image keeps its own resolution unless the job names one.
    if (!append(*bm, info.x_ppm * 0.0254, info.y_ppm * 0.0254)) {
      why = "the pages could not all be written";
      return false;
    }
    ++PageNumber;
    return true;
  });
  if (!read && !range_ended && why.empty()) why = image::LastImageError();
  return true;
}

// ---- print-to scheme ----

std::unique_ptr<zt_job> MakeTifJob(std::string_view options) {
  auto job = std::make_unique<tif_job>(std::string(options));
  // The job engine has named the file under the collision policy already.
  job->NamedByPrintTo = true;
  return job;
}

bool MergeTiffFiles(const std::vector<std::string>& inputs, const std::string& output) {
  // Several fax files sent as one document are merged without decoding.
  std::string names;
  for (const auto& name : inputs) names += name + "\n";
  return image::MergeTifs(output, names, [](const std::string& line) { shell::WriteLog(line); });
}

}  // namespace tessara::job
