#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/input/pcl_commands.h"
#include "engine/job/content_window.h"
#include "engine/job/raw_pdf_pages.h"

namespace tessara::job {

// What an input's name says its pages are, as every road that prints a file
// asks it: a picture (one page), a TIFF (its directories), a metafile (one
// page), an EMF spool file (its page records), or printer data and text.
enum class input_kind : std::uint8_t { printer_data, picture, tiff, metafile, spool };
input_kind InputKindOfName(std::string_view name);

// Raw data (a port or file at the raw or spooler level, a "!FILE" subjob)
// goes out whole, as it came: its pages are the printer's.  For the page
// range they are counted as the drawn road would count the input:
// - printer data and text: the pieces between form feeds and printer
//   resets (what follows the last one is a page only when it prints
//   something), read as PCL with its PJL lines, HP-GL/2 plots and data
//   blocks, so that a 0x0C byte inside a raster row or a font, or a PJL
//   trailer, is no page; PostScript (from the first byte, after PJL or as
//   the section a DOS EPS header names) by
//   its "%%Page:" comments; PCL XL (from the first byte, after a universal
//   exit or after PJL) by its BeginPage and EndPage operators, read token
//   by token in the stream's binding byte order, so that a byte inside an
//   attribute value or embedded data is no operator; a PDF (from the first
//   byte) by its page tree (pdf_page_count), or whole for any range when
//   its objects are in streams not read here;
// - a picture, an EMF or a WMF: one page, whatever its bytes;
// - a TIFF: its directories; a spool file: its page records.
// Data that holds no page of the range is no output of it.
class raw_page_count {
 public:
  raw_page_count() = default;
  explicit raw_page_count(input_kind kind) : kind_(kind) {}
  void add(std::string_view data);
  int pages() const;
  // False when the data holds pages this count cannot tell: PostScript
  // without page comments, PCL XL in its ASCII binding, markup, a PDF whose
  // page tree lies in object streams not read here.  pages() then counts what it
  // could, and a range is no reason to hold the data back.
  bool known() const;
  // False while more data may still lower the count: a PDF's pages are
  // those of its last revision, told only at its end.
  bool may_fall() const { return mode_ == mode::pdf; }

 private:
  // `at_end`: no more data comes, so the start of the data is read as it
  // stands instead of waiting for the rest of it.
  void scan(bool at_end = false);
  pcl::escape_scan scan_escape_at(std::string_view rest, std::size_t at);
  bool head_waits() const;
  raw_page_count as_ended() const;
  bool command(std::string_view group, std::string_view value, char final_char);
  // Reads one PCL XL token (or the stream header) at the start of `rest`:
  // the bytes it takes, or 0 when the token is cut by the end of the data.
  std::size_t pxl_token(std::string_view rest);
  void ink() { after_feed_ = true; }
  void page_break() {
    feeds_ += 1;
    after_feed_ = false;
  }

  input_kind kind_ = input_kind::printer_data;
  bool any_ = false;     // data that prints nothing is still one page
  bool ended_ = false;   // a copy read as if no more data came
  // TIFF and spool data (held whole, as the drawn road reads them, up to
  // the same size), or the printer data not yet scanned.
  std::string held_;
  std::int64_t consumed_ = 0;
  int feeds_ = 0;
  bool after_feed_ = false;  // something printed since the last page break
  enum class mode : std::uint8_t { pcl, pjl, hpgl, postscript, pclxl, pdf, other } mode_ = mode::pcl;
  pdf_page_count pdf_;  // a PDF from the first byte
  // PCL may open a PCL XL stream here: at the start of the data, or where
  // PJL or a universal exit left off.
  bool stream_may_start_ = true;
  enum class pxl_at : std::uint8_t { header, header_line, tokens } pxl_at_ = pxl_at::header;
  bool pxl_big_endian_ = false;  // the binding: "(" high byte first, ")" low byte first
  bool unknown_ = false;     // a language whose pages are not counted here
  bool postscript_ = false;  // PostScript met: its pages are its page comments
  int ps_pages_ = 0;
  std::int64_t data_left_ = 0;  // bytes of a data block still to pass over
  bool data_prints_ = false;    // the block is a raster row or printed text
  // Where the scan of an escape still coming goes on, and its place.
  std::size_t escape_resume_ = 0;
  std::int64_t escape_resume_at_ = -1;
  // The data's content, once known: an EPS behind its DOS header is read
  // from its PostScript section alone.
  content_window content_;
};

// Raw data held back from a reader that takes nothing back (a device, a
// FIFO, standard output) until its range is known to hold a page: in memory
// while it is small, then in an unnamed file of the temporary folder.
class held_raw_data {
 public:
  held_raw_data() = default;
  ~held_raw_data() { clear(); }
  held_raw_data(const held_raw_data&) = delete;
  held_raw_data& operator=(const held_raw_data&) = delete;
  // False when the data could not be kept.
  bool add(std::string_view data);
  bool empty() const { return memory_.empty() && spill_ < 0; }
  // Hands the data, in order, to `send` (false stops), then forgets it.
  bool release(const std::function<bool(std::string_view)>& send);
  void clear();

 private:
  std::string memory_;
  int spill_ = -1;
};

// How many pages of the raw data lie in the range `first` to `last`.  Data
// whose pages are not known goes out whole for any range that holds a page.
int RawPagesInRange(const raw_page_count& data, int first, int last);

}  // namespace tessara::job
