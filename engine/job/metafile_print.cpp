/*
 * Prints metafile and image files through the job's device context. LoadMetafilePages reads the
 * whole file, then either converts a WMF or parses a spool or EMF file into EMF pages, optional
 * per-page sheet entries, carried fonts and a first-page size. PrintMetafile opens the printer,
 * keeps the carried fonts installed while it plays each page into the printable area or a spool
 * placement, and ends each page with FinishPage. PrintGraphicsFile first offers the file to
 * WriteImageFile, then draws compressed fax pages or decoded DIBs one at a time, scaled to fit the
 * page. Both hold Settings.print_level at 0 through restore_on_exit while they run.
 */
#include "engine/job/metafile_print.h"

#include <algorithm>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "engine/input/image/dib_load.h"
#include "engine/input/sfile.h"
#include "engine/job/zt_job.h"
#include "engine/shell/config.h"
#include "engine/shell/exit_codes.h"
#include "engine/shell/util.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/emf_format.h"
#include "platform/gdi/font_registry.h"
#include "platform/gdi/metafile_dc_sink.h"
#include "platform/gdi/wmf_convert.h"
#include "engine/shell/temp_files.h"
#include "platform/files/output_file.h"

namespace tessara::job {

namespace {

// Answers the extension with its dot, upper-cased, or empty when there is none: "a/b.spl" gives
// ".SPL", "dir.x/file" gives nothing.
std::string upper_extension(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  auto dot = name.find_last_of('.');
  // A dot before the last separator belongs to a folder name, not to the file.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return shell::to_upper(name.substr(dot));
}

using shell::restore_on_exit;

// Fonts a spool file carries, installed for the process while its pages
// print and removed again afterwards.
class carried_fonts {
 public:
  // Fonts that fail to install are skipped without a report; only the installed ones are undone
  // later.
  explicit carried_fonts(const std::vector<std::vector<uint8_t>>& fonts) {
    for (const auto& font : fonts) install(font);
  }
  // Only paths that were written and registered are in files_, so each one is both unregistered
  // and deleted.
  ~carried_fonts() {
    for (const auto& path : files_) {
      gdi::remove_private_font(path);
      ::unlink(path.c_str());
    }
  }
  // Not copyable, so each font is removed exactly once, by the one owner.
  carried_fonts(const carried_fonts&) = delete;
  carried_fonts& operator=(const carried_fonts&) = delete;

 private:
  void install(const std::vector<uint8_t>& font) {
    std::string folder = shell::TempFolder.empty() ? std::string("/tmp/") : shell::TempFolder;
    if (folder.back() != '/') folder += '/';
    // The six X's are replaced by mkstemps; the ".TTF" after them is kept as the suffix.
    std::string pattern = folder + "ZTK" + files::process_mark(shell::kTempMark) + "XXXXXX.TTF";
    // The 4 is the length of ".TTF", which mkstemps leaves unchanged.
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return;
    // A short write counts as a failure as much as an error does.
    bool written = ::write(fd, font.data(), font.size()) == static_cast<ssize_t>(font.size());
    ::close(fd);
    // A file that was written but not accepted as a font is deleted, so nothing is left in the
    // temp folder.
    if (!written || gdi::add_private_font(pattern) <= 0) {
      ::unlink(pattern.c_str());
      return;
    }
    files_.push_back(pattern);
  }
  std::vector<std::string> files_;
};

// The failure line of a file input; answers false.
bool file_failed(const std::string& name, const std::string& why) {
  // An empty reason leaves the line without the colon.
  JobLog("Failed to print file: " + name + (why.empty() ? std::string() : ": " + why));
  return false;
}

// Answers true without calling OpenPrinter when OpenState is already nonzero; a failed open
// reports LastError before answering false.
bool open_for_file(zt_job& job) {
  if (job.OpenState != 0 || job.OpenPrinter()) return true;
  ReportPrinterError(job.LastError);
  return false;
}

}  // namespace

// Reads in 16384-byte blocks until a read returns nothing; answers nullopt when the open or any
// read fails. The limit check runs before every read, including the last empty one, so a file is
// accepted only if its length plus one block stays within kMaxPageFileBytes.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& name) {
  using input::sfile;
  input::sfile_ptr f;
  sfile::Assign(f, name);
  sfile::Reset(f, 1);
  if (input::IOResult() != 0) return std::nullopt;
  std::vector<uint8_t> data;
  constexpr int32_t kBlock = 16384;
  for (;;) {
    if (data.size() + kBlock > kMaxPageFileBytes) {
      data.clear();
      sfile::Close(f);
      // The close's I/O result is read and discarded.
      input::IOResult();
      return std::nullopt;
    }
    size_t old = data.size();
    data.resize(old + kBlock);
    int32_t got = 0;
    sfile::BlockRead(f, data.data() + old, kBlock, got);
    int io = input::IOResult();
    // Trims the buffer back to what was really read; a negative count counts as zero.
    data.resize(old + static_cast<size_t>(std::max(got, 0)));
    if (io != 0) {
      sfile::Close(f);
      input::IOResult();
      return std::nullopt;
    }
    // A read that returns no bytes marks the end of the file.
    if (got <= 0) break;
  }
  sfile::Close(f);
  input::IOResult();
  return data;
}

// Under the default rounding mode nearbyint rounds halves to even: 2.5 gives 2, 3.5 gives 4.
int32_t RoundHalfEven(double x) { return static_cast<int32_t>(std::nearbyint(x)); }

// Converts to a single EMF page. Only a placeable WMF with positive units per inch changes size,
// to the box in pixels at resolution: a box from 0 to 1439 at 1440 units per inch and 300 dpi is
// 1440 units wide, so 300 pixels; otherwise size is left as passed in.
metafile_pages LoadWmf(const std::vector<uint8_t>& data, gdi::Size& size, int32_t resolution) {
  metafile_pages out;
  gdi::WmfConversion wmf = gdi::wmf_to_emf(data);
  if (!wmf.ok) {
    out.error = "WMF: " + wmf.error;
    return out;
  }
  if (wmf.placeable && wmf.units_per_inch > 0) {
    double w = std::abs(double(wmf.box.right) - wmf.box.left) + 1;
    double h = std::abs(double(wmf.box.bottom) - wmf.box.top) + 1;
    size = {RoundHalfEven(w * resolution / wmf.units_per_inch), RoundHalfEven(h * resolution / wmf.units_per_inch)};
  }
  out.pages.push_back(std::move(wmf.emf));
  out.ok = true;
  return out;
}

metafile_pages LoadMetafilePages(const std::string& name, int32_t resolution) {
  metafile_pages out;
  // Without a usable header the first page is half an inch square: 150 by 150 at 300 dpi.
  out.first_size = {resolution / 2, resolution / 2};
  auto data = ReadWholeFile(name);
  if (!data) {
    out.error = "cannot be read";
    return out;
  }
  // The content's signature decides; the name only where it has none.
  const std::string_view head(reinterpret_cast<const char*>(data->data()), std::min<std::size_t>(data->size(), 4096));
  // Only the first 4096 bytes are looked at for the signature.
  const bool emf = image::PictureFormatOf(head) == image::picture_format::emf;
  if (gdi::looks_like_wmf(*data) || (!emf && upper_extension(name) == ".WMF")) {
    metafile_pages wmf = LoadWmf(*data, out.first_size, resolution);
    // LoadWmf wrote the size into out, which is discarded, so it is copied into the result.
    wmf.first_size = out.first_size;
    return wmf;
  }
  gdi::SpoolFile spool = gdi::read_spool_file(*data);
  if (!spool.ok || spool.pages.empty()) {
    out.error = spool.error.empty() ? "no pages" : spool.error;
    return out;
  }
  for (auto& page : spool.pages) {
    out.pages.push_back(std::move(page.emf));
    // Sheet entries exist only for the spool format, so entries is either empty or one per page.
    if (spool.spool_format) out.entries.push_back(std::move(page.devmode));
  }
  out.fonts = std::move(spool.fonts);
  // The frame is in hundredths of a millimetre, scaled by the device's pixels per millimetre: a
  // frame 21000 wide with device.cx 2480 over 210 mm gives 2480 pixels.
  if (auto header = gdi::read_emf_header(out.pages.front());
      header && header->millimeters.cx > 0 && header->millimeters.cy > 0) {
    double fw = double(header->frame.right) - header->frame.left;
    double fh = double(header->frame.bottom) - header->frame.top;
    out.first_size = {RoundHalfEven(fw / 100 * header->device.cx / header->millimeters.cx),
                      RoundHalfEven(fh / 100 * header->device.cy / header->millimeters.cy)};
  }
  out.ok = true;
  return out;
}

// Device pixels per inch from the header's pixel and millimetre sizes, rounded, and above 90
// rounded to tens: 2480 pixels over 210 mm gives 299.96, so 300. Zero for a non-positive
// millimetre size.
int32_t ReferenceResolution(int32_t pixels, int32_t millimetres) {
  if (millimetres <= 0) return 0;
  int32_t dpi = NearestInt(double(pixels) / millimetres * 25.4);
  if (dpi > 90) dpi = NearestInt(dpi / 10.0) * 10;
  return dpi;
}

// Maps the page's frame from the recording device's resolution to the printer's, shifted by the
// negated bounds origin and the printable offset: with reference 300 and 600 dpi, a frame 2480
// wide becomes 4960. An unknown reference answers an empty rectangle.
gdi::Rect SpoolPlacement(const gdi::EmfHeader& h, int32_t dpi_x, int32_t dpi_y, gdi::Point offset) {
  int32_t ref_x = ReferenceResolution(h.device.cx, h.millimeters.cx);
  int32_t ref_y = ReferenceResolution(h.device.cy, h.millimeters.cy);
  if (ref_x <= 0 || ref_y <= 0) return {};
  double frame_w = NearestInt((double(h.frame.right) - h.frame.left) * h.device.cx / h.millimeters.cx / 100);
  double frame_h = NearestInt((double(h.frame.bottom) - h.frame.top) * h.device.cy / h.millimeters.cy / 100);
  int32_t left = NearestInt(double(dpi_x) * -double(h.bounds.left) / ref_x) - offset.x;
  int32_t top = NearestInt(double(dpi_y) * -double(h.bounds.top) / ref_y) - offset.y;
  return {left, top, left + NearestInt(dpi_x * frame_w / ref_x), top + NearestInt(dpi_y * frame_h / ref_y)};
}

// ---- the base job's metafile playback ----

bool zt_job::PlayMetafile(gdi::Hdc dc, std::span<const uint8_t> emf, const gdi::Rect& where) {
  // The player keeps the context's state, clip included, and puts it back.
  gdi::PlayResult r = gdi::play_enh_metafile(dc, emf, where);
  // A failed playback is logged here; callers only see false.
  if (!r.ok) JobLog("Metafile playback failed: " + r.error);
  return r.ok;
}

// ---- metafile input ----

bool zt_job::PrintMetafile(const std::string& name, int& detail) {
  // Nothing in this method sets detail to anything but 0.
  detail = 0;
  DocumentName = name;
  // Only a .SPL name gets per-page sheets and spool placement; other files fill the printable
  // area.
  const bool spool_placement = upper_extension(name) == ".SPL";
  restore_on_exit<uint8_t> level(Settings.print_level, uint8_t{0});
  auto failed = [&](const std::string& why) { return file_failed(name, why); };
  if (!open_for_file(*this)) return failed({});
  metafile_pages pages = LoadMetafilePages(name, ImageResolution);
  if (!pages.ok) return failed(pages.error);
  // The fonts stay installed until this method returns, failure returns included.
  carried_fonts fonts(pages.fonts);
  SetPageRange();

  bool good = true;
  for (size_t i = 0; i < pages.pages.size() && good; ++i) {
    const auto& page = pages.pages[i];
    // Pages before the range are opened and finished without being drawn.
    if (PageNumber < FirstPage) {
      if (!EnsureOpen()) return failed({});
      if (!FinishPage(false)) break;
      continue;
    }
    auto header = gdi::read_emf_header(page);
    if (!header) return failed("page " + std::to_string(i + 1) + " has no valid EMF header");
    // Sheet changes need a spool name, an entry for this page, a DevMode and OpenState 1.
    if (spool_placement && i < pages.entries.size() && DevMode && OpenState == 1) {
      // The page's own sheet and orientation, before the page starts.
      const gdi::SpoolDevMode& entry = pages.entries[i];
      spool::DevMode& dm = DevMode->pub;
      // An orientation code of 2 means landscape; anything else portrait.
      int16_t orientation = entry.orientation == 2 ? spool::DMORIENT_LANDSCAPE : spool::DMORIENT_PORTRAIT;
      bool changed = dm.dmOrientation != orientation || (entry.paper_size > 0 && dm.dmPaperSize != entry.paper_size);
      if (changed) {
        dm.dmOrientation = orientation;
        dm.dmFields |= spool::DM_ORIENTATION;
        if (entry.paper_size > 0) {
          // A side the file does not give (0 or less, or larger than any
          // sheet) is the sheet's own: for a user-defined size the sheet in
          // force, else the size code's.
          if (entry.paper_size != spool::DMPAPER_USER) dm.dmPaperSize = static_cast<int16_t>(entry.paper_size);
          const auto [width, length] = SheetOf(dm);
          dm.dmPaperSize = static_cast<int16_t>(entry.paper_size);
          dm.dmPaperLength = static_cast<uint16_t>(SheetSideGiven(entry.paper_length) ? entry.paper_length : length);
          dm.dmPaperWidth = static_cast<uint16_t>(SheetSideGiven(entry.paper_width) ? entry.paper_width : width);
          dm.dmFields |= spool::DM_PAPERSIZE;
        }
        // The context is replaced only when ResetDC answers a new one.
        if (gdi::Hdc reset = ResetDC(DC, *DevMode)) DC = reset;
      }
      // Only the first page's entry resets the page specs.
      if (i == 0) ResetPageSpecs();
    }
    if (!EnsureOpen()) return failed({});
    int32_t horzres = GetDeviceCaps(DC, gdi::caps::horzres);
    int32_t vertres = GetDeviceCaps(DC, gdi::caps::vertres);
    gdi::Point offset;
    // A non-positive answer leaves the offset at zero.
    if (Escape(DC, 13, {}, &offset) <= 0) offset = {};
    // Outside spool placement the page is stretched over the whole printable area.
    gdi::Rect target{0, 0, horzres, vertres};
    if (spool_placement)
      target = SpoolPlacement(*header, GetDeviceCaps(DC, gdi::caps::logpixelsx),
                              GetDeviceCaps(DC, gdi::caps::logpixelsy), offset);
    if (!PlayMetafile(DC, page, target)) {
      good = false;
      break;
    }
    // A FinishPage failure ends the loop with good still true, so the method answers true.
    if (!FinishPage(false)) break;
  }
  // The message uses PageNumber, not the index into the file.
  if (!good) return failed("page " + std::to_string(PageNumber) + " did not play");
  JobDebugLog(*this, "File printed: " + name);
  return true;
}

// ---- image input ----

bool zt_job::PrintGraphicsFile(const std::string& name, bool fit) {
  DocumentName = name;
  restore_on_exit<uint8_t> level(Settings.print_level, uint8_t{0});
  auto failed = [&](const std::string& why) { return file_failed(name, why); };
  if (!open_for_file(*this)) return failed({});
  SetPageRange();
  std::size_t written = 0;
  // When WriteImageFile takes the file, its reason alone decides: empty answers true, otherwise
  // the failure line is logged and false returned.
  if (std::string why; WriteImageFile(name, written, why)) {
    JobDebugLog(*this, "Graphics file contains " + std::to_string(written) + " images");
    return why.empty() || failed(why);
  }
  // Fax pages go into a device that holds them compressed without being
  // decoded (they name where their data lie in the file); anything else is
  // decoded into DIBs, a page at a time: each page is drawn and ended
  // before the next is read, so that a long file holds one page in memory.
  std::vector<image::compressed_page> compressed;
  // An empty result from LoadCompressedPages falls back to decoding DIBs.
  if (DrawsCompressedImages()) compressed = image::LoadCompressedPages(name);

  bool printed = false, in_range = false, page_open = false;
  std::optional<std::string> refusal;  // why a page failed the file
  size_t count = 0;
  // Draws page `i` (a decoded DIB, or compressed[i]); false to stop.
  auto draw_page = [&](size_t i, std::span<const uint8_t> bytes) {
    // count includes skipped pages, so the log reports every picture read.
    ++count;
    // The page before ends only now that another follows it.
    if (page_open) {
      page_open = false;
      if (!FinishPage(false)) return false;
    }
    // Skipped pages only advance PageNumber; nothing is opened or drawn for them.
    if (PageNumber < FirstPage) {
      ++PageNumber;
      return true;
    }
    in_range = true;
    gdi::DibInfo info;
    if (compressed.empty()) {
      if (!gdi::parse_dib_header(bytes, info)) {
        refusal = std::string("picture ") + std::to_string(i + 1) + " is not a valid bitmap: " +
                  gdi::last_dib_refusal();
        return false;
      }
    } else {
      info.width = compressed[i].width;
      info.height = compressed[i].height;
    }
    // A negative DIB height marks a top-down bitmap; its size is the absolute value.
    double width = info.width, height = std::abs(double(info.height));
    int32_t dpi_x = GetDeviceCaps(DC, gdi::caps::logpixelsx), dpi_y = GetDeviceCaps(DC, gdi::caps::logpixelsy);
    int32_t horzres = GetDeviceCaps(DC, gdi::caps::horzres), vertres = GetDeviceCaps(DC, gdi::caps::vertres);
    if (dpi_x <= 0 || dpi_y <= 0 || horzres <= 0 || vertres <= 0) {
      refusal = "the page has no size";
      return false;
    }
    // Fit turns the sheet only when orientation is not fixed at 1 or 2: a 3000 by 2000 picture at
    // 300 dpi has aspect 1.5, and on a 2400 by 3300 portrait page it asks for landscape.
    if (fit && Settings.orientation != 1 && Settings.orientation != 2 && DevMode) {
      double image_aspect = (width / dpi_x) / (height / dpi_y);
      double page_aspect = (double(horzres) / dpi_x) / (double(vertres) / dpi_y);
      int16_t wanted = 0;
      if (image_aspect > 1 && page_aspect < 1) wanted = spool::DMORIENT_LANDSCAPE;
      if (image_aspect < 1 && page_aspect > 1) wanted = spool::DMORIENT_PORTRAIT;
      if (wanted != 0) {
        if (TurnSheet(wanted))
          JobDebugLog(*this, wanted == spool::DMORIENT_LANDSCAPE ? "Switched to landscape mode"
                                                                 : "Switched to portrait mode");
        // The turn can change resolution and page size, so all four are read again.
        dpi_x = GetDeviceCaps(DC, gdi::caps::logpixelsx);
        dpi_y = GetDeviceCaps(DC, gdi::caps::logpixelsy);
        horzres = GetDeviceCaps(DC, gdi::caps::horzres);
        vertres = GetDeviceCaps(DC, gdi::caps::vertres);
        if (dpi_x <= 0 || dpi_y <= 0 || horzres <= 0 || vertres <= 0) {
          refusal = "the page has no size";
          return false;
        }
      }
    }
    // The larger of the two per-axis ratios wins so the picture fits both ways with its shape
    // kept: 3000 wide on 2400 at 300 dpi gives 375, 2000 high on 3300 gives about 182, so scale
    // 375, drawn 2400 by 1600.
    double scale = std::max(width / horzres * dpi_x, height / vertres * dpi_y);
    if (!EnsureOpen()) {
      // An empty refusal fails the file without a reason, after EnsureOpen has reported its own.
      refusal.emplace();
      return false;
    }
    int32_t w = NearestInt(width / scale * dpi_x), h = NearestInt(height / scale * dpi_y);
    constexpr int kGdiError = -1;
    constexpr uint32_t kSrcCopy = 0x00CC0020;
    // Every page must draw: one that does not fails the file.
    printed = compressed.empty() ? StretchDIBits(DC, 0, 0, w, h, 0, 0, info.width, static_cast<int32_t>(height), bytes,
                                                 kSrcCopy) != kGdiError
                                 : DrawCompressedImage(DC, {0, 0, w, h}, compressed[i]);
    // The last drawn page is left open when the loops end.
    page_open = printed;
    return printed;
  };
  bool stopped = false;  // a page stopped the file (drawn or not)
  bool read = true;
  if (!compressed.empty()) {
    // Compressed pages carry their own data, so no bytes are passed.
    for (size_t i = 0; i < compressed.size() && !stopped; ++i) stopped = !draw_page(i, {});
  } else {
    int32_t transparent = -1;
    read = image::ForEachImageDib(name, 0, transparent, [&](image::Dib&& page) {
      const image::Dib dib = std::move(page);
      // count is still the number of pages before this one, so it serves as the zero-based index.
      stopped = !draw_page(count, dib);
      return !stopped;
    });
  }
  JobDebugLog(*this, "Graphics file contains " + std::to_string(count) + " images");
  if (refusal) return failed(*refusal);
  // A page that does not read fails the file, the pages before it drawn.
  if (!read && !stopped) return failed(image::LastImageError());
  // A page range that starts after the last picture prints nothing, as
  // it does for text: no failure.
  if (!in_range) return true;
  // printed reflects only the last page that reached drawing.
  if (!printed) return failed("the picture could not be drawn on the page");
  JobDebugLog(*this, "Graphics file printed: " + name);
  return true;
}

}  // namespace tessara::job
