// The print job and its output device at once. As a job it holds the
// settings reference, the page state, the open printer and the output
// rewriting; as a device it offers the operations that every drawing of the
// engine goes through, so that a subclass turns the same job into another
// kind of output (EMF, PDF, TIFF, fax).
//
// Print levels: 0 high (drawing through the device operations), 1 low
// (pass-through data), 2 spooler (one raw CUPS job), 3 raw (a port or file).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/job/clip_outline.h"
#include "engine/job/content_window.h"
#include "engine/job/drawing.h"
#include "engine/job/glyph_ranges.h"
#include "engine/job/raw_pages.h"
#include "engine/job/page_guess.h"
#include "engine/job/page_specs.h"
#include "engine/job/regex_replace.h"
#include "engine/job/routes.h"
#include "engine/job/translators.h"
#include "engine/shell/job_params.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/dc_text.h"
#include "platform/gdi/font_types.h"
#include "platform/gdi/placement.h"
#include "platform/gdi/types.h"
#include "platform/spool/cups_printer.h"
#include "platform/spool/devmode.h"
#include "platform/spool/raw_port.h"

namespace tessara::image {
struct compressed_page;
}

namespace tessara::job {

class printer_pages;

// Engine error codes kept in LastError (bit 29 marks an engine code).
inline constexpr uint32_t kErrorPortOpen = 0x20005001;      // port or file failed to open
inline constexpr uint32_t kErrorNoDC = 0x20005002;          // "Can't open display context"
inline constexpr uint32_t kErrorNoPassThrough = 0x20005003; // low level without pass-through
inline constexpr uint32_t kErrorPortSetup = 0x20005007;
inline constexpr uint32_t kErrorUserCancelled = 0x20005008; // "User cancelled"
inline constexpr uint32_t kEngineCodeBit = 0x20000000;

// The text "(same)" of the spooler and raw port settings: the job's own printer.
inline constexpr std::string_view kSamePrinter = "(same)";
inline constexpr std::string_view kDefaultDocumentName = "Tessara doc";

// The printer dialog's request and answer.
struct print_dialog_type {
  uint32_t flags = 0;
  int32_t from_page = 1, to_page = 9999, min_page = 1, max_page = 65535;
  int32_t copies = 1;
  bool print_to_file = false;
  std::optional<spool::DevModeBlock> dev_mode;
  std::optional<spool::DevNames> dev_names;
};

// Called once per family found; answering 0 stops the enumeration.
using font_enum_proc = std::function<int(const gdi::FontFamilyInfo&)>;

// The markup (ZTML) reader of a job, made from the job's table of parts,
// so the job engine itself does not depend on the markup unit.
class markup_reader {
 public:
  virtual ~markup_reader() = default;
  // The end of the input: markup kept for the end (TAIL) is written.
  virtual bool WriteTail() { return true; }
  // The look-ahead's header pass: runs the document's leading tags without
  // drawing from (line, offset) on and moves them to where the replay starts.
  virtual void HeaderPass(int32_t& line, int32_t& offset) = 0;
  // The page geometry is set: the markup's margins and spacing apply.
  virtual void ApplyPageSetup() = 0;
  // Before the held-back lines are replayed: no tag open, no table built.
  virtual void BeginReplay() = 0;
  // The text writer of markup input.
  virtual bool WriteText(std::string_view text, bool partial, bool utf8) = 0;
  // Before a page from the second on: page set-up the markup asked for
  // since the last page moves into `into`.
  virtual void TakePageChanges(page_spec_changes& into) { (void)into; }
  // The page length as written when it asks for the height of the text
  // ("AUTO..."), empty otherwise; taken once.
  virtual std::string TakeAutoPageLength() { return {}; }
  // The document's top margin in markup dots, -32000 when not set.
  virtual double DocumentTopMargin() const { return -32000; }
};

// A page-description language that an interpreter of its own draws (PCL XL):
// once the look-ahead recognises it, every byte of the input goes to the
// reader instead of the text writer.  The job's table of parts names them.
class page_language_reader {
 public:
  virtual ~page_language_reader() = default;
  // False when the job must stop.
  virtual bool Feed(std::string_view data) = 0;
  // The input ended.
  virtual bool Finish() = 0;
  // After a Feed: the stream went back to PCL (a universal exit and a job
  // in PCL); `rest` is that job, from its universal exit on.
  virtual bool TakeHandBack(std::string& rest) {
    (void)rest;
    return false;
  }
  // After Finish: the input was not this language after all but text
  // (a plot that left no mark); `text` is the whole input, to print as
  // text.
  virtual bool TakeText(std::string& text) {
    (void)text;
    return false;
  }
};

struct page_metrics_type {
  int32_t offset_x = 0, offset_y = 0;  // printing offset
  int32_t dpi_x = 0, dpi_y = 0;
};

// Turns a printer language found in the input into markup for the job
// (PCL); made when the first block to translate arrives.
class input_translator {
 public:
  virtual ~input_translator() = default;
  // false when the stream must stop.
  virtual bool Feed(std::string_view data) = 0;
  // After the stream went over to a page-description language: the data
  // left to it, from the PJL line that chose it on.
  virtual std::string TakeHandedOver() { return {}; }
  // The stream ended: what it left open is finished; false when that failed.
  virtual bool Finish() { return true; }
};

class zt_job {
 public:
  zt_job();
  zt_job(const zt_job&) = delete;
  zt_job& operator=(const zt_job&) = delete;

  // ---- job-level operations, in their fixed order ----
  virtual bool WantsPreview();
  virtual std::string DefaultFixedFace();
  virtual std::string DefaultProportionalFace();
  virtual ~zt_job();  // Destroy
  // The device context (or, with the flag, an information context) of the
  // printer; null with LastError set when none can be made.
  virtual gdi::Hdc CreateJobDC(bool information_only);
  virtual void InitRawMode();
  virtual void InitJobSettings();
  virtual bool DrawImageByNumber(int image, const gdi::Rect& where);
  // Draws the overlay page numbered `page` (a list's key base plus the
  // page's place in it) of the page's overlay lists; false when no list in
  // force holds it.  A job may keep what it drew and reuse it.
  virtual bool PlayOverlay(gdi::Hdc dc, int page);
  // Plays an enhanced metafile (the EMF bytes) so that its frame fills `where`.
  virtual bool PlayMetafile(gdi::Hdc dc, std::span<const uint8_t> emf, const gdi::Rect& where);
  virtual bool DrawBarcode(gdi::Hdc dc);
  virtual bool DrawBitmapColorMask(gdi::Hdc dc, gdi::HBitmap bitmap, gdi::ColorRef color, const gdi::Rect& where);
  virtual bool DrawTransparentBitmap(gdi::Hdc dc, gdi::HBitmap bitmap, gdi::ColorRef transparent,
                                     const gdi::Rect& where);
  // Raw bytes to the printer at the current level.
  virtual bool WriteRaw(std::string_view data);
  // A short printer command (at most 255 bytes; a longer one is cut).
  bool WriteRawString(std::string_view text);
  // Every page of the image file `name` straight to the output, each page
  // written before the next is read; true when the job took the file (the
  // caller then draws nothing), with `pages` the pages read and `why` empty
  // when every page went out.  The base job cannot.
  virtual bool WriteImageFile(const std::string& name, std::size_t& pages, std::string& why);
  // Whether the device takes image pages still compressed (Group 4 fax
  // data), and draws one into `where`, taking its data; false when it
  // cannot (the caller then decodes the page).
  virtual bool DrawsCompressedImages();
  // The real device context that holds what has been drawn on the page of
  // `dc` so far (a raster page, or the recording of the page), for drawings
  // whose result depends on the page beneath them; null when the device
  // keeps no such page.  The base job draws on real contexts: `dc` itself.
  virtual gdi::Hdc DrawnPageDC(gdi::Hdc dc) { return dc; }
  virtual bool DrawCompressedImage(gdi::Hdc dc, const gdi::Rect& where, image::compressed_page& page);
  virtual bool PrintTextFile(const std::string& name);
  virtual std::string ExpandPageNumber(std::string_view text);
  // Makes sure DevNames and DevMode exist.
  virtual bool GetPrinterSetup();
  virtual int StartDocument();
  virtual bool Preview();
  virtual bool CreateTextFont();
  virtual void ResetPageSpecs();
  virtual std::string GetDeviceName();
  // The kind of output the job writes, for the road each input takes to it.
  virtual output_form OutputForm();
  virtual bool ChoosePrinter();
  // The named printer's default DEVMODE, nullopt when it cannot be had.
  virtual std::optional<spool::DevModeBlock> GetDefaultDevMode();

  // ---- page and document operations of the device ----
  virtual int StartDoc(gdi::Hdc dc);
  virtual int StartPage(gdi::Hdc dc);
  virtual int EndPage(gdi::Hdc dc);
  virtual int EndDoc(gdi::Hdc dc);
  virtual bool DeleteDC(gdi::Hdc dc);
  virtual void NoteExtent(int32_t x, int32_t y);

  // ---- the device operations, in their fixed order ----
  // Each wraps the device layer's call of the same name on the context it is
  // given and answers its result; an output job replaces them to draw into
  // its own format.  Slots declared above keep their place in the order:
  // StartDoc and StartPage after GetBkColor, EndDoc after FillRect, DeleteDC
  // after CreateCompatibleDC, EndPage after DPtoLP, NoteExtent after
  // GetCurrentPositionEx.
  virtual int EnumFontFamiliesEx(gdi::Hdc dc, const gdi::LogFont& request, const font_enum_proc& proc);
  virtual gdi::Handle SelectObject(gdi::Hdc dc, gdi::Handle object);
  virtual bool GetTextMetrics(gdi::Hdc dc, gdi::TextMetric& out);
  virtual std::string GetTextFace(gdi::Hdc dc);
  virtual std::string GetFontFaceName(gdi::Hdc dc);
  virtual int SetBkMode(gdi::Hdc dc, int mode);
  virtual int GetBkMode(gdi::Hdc dc);
  virtual gdi::ColorRef SetTextColor(gdi::Hdc dc, gdi::ColorRef color);
  virtual gdi::ColorRef GetTextColor(gdi::Hdc dc);
  virtual gdi::ColorRef SetBkColor(gdi::Hdc dc, gdi::ColorRef color);
  virtual gdi::ColorRef GetBkColor(gdi::Hdc dc);
  // (StartDoc, StartPage)
  virtual int GetDeviceCaps(gdi::Hdc dc, int index);
  // Capability lists of a printer driver; -1 when the device cannot say.
  virtual int32_t DeviceCapabilities(std::string_view device, std::string_view port, uint16_t capability,
                                     std::vector<uint8_t>* out, const spool::DevModeBlock* dev_mode);
  virtual bool TextOutA(gdi::Hdc dc, int32_t x, int32_t y, std::string_view text);
  virtual bool TextOutW(gdi::Hdc dc, int32_t x, int32_t y, std::u16string_view text);
  virtual bool ExtTextOutA(gdi::Hdc dc, int32_t x, int32_t y, uint32_t options, const gdi::Rect* rect,
                           std::string_view text, std::span<const int32_t> dx);
  virtual bool ExtTextOutW(gdi::Hdc dc, int32_t x, int32_t y, uint32_t options, const gdi::Rect* rect,
                           std::u16string_view text, std::span<const int32_t> dx);
  virtual int SetMapMode(gdi::Hdc dc, int mode);
  virtual int GetMapMode(gdi::Hdc dc);
  virtual int GetStretchBltMode(gdi::Hdc dc);
  virtual int SetStretchBltMode(gdi::Hdc dc, int mode);
  virtual bool StretchBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, gdi::Hdc src, int32_t sx,
                          int32_t sy, int32_t sw, int32_t sh, uint32_t rop);
  virtual int StretchDIBits(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx, int32_t sy,
                            int32_t sw, int32_t sh, std::span<const uint8_t> packed_dib, uint32_t rop);
  // Printer escapes: QUERYESCSUPPORT (8) and GETPRINTINGOFFSET (13, the
  // offset as a point in `out`); 0 for every other escape.
  virtual int Escape(gdi::Hdc dc, int escape, std::span<const uint8_t> in, gdi::Point* out);
  virtual void PointDifference(gdi::Point a, gdi::Point b, gdi::Point& result);
  virtual bool Rectangle(gdi::Hdc dc, int32_t left, int32_t top, int32_t right, int32_t bottom);
  virtual bool FillRect(gdi::Hdc dc, const gdi::Rect& rect, gdi::HBrush brush);
  // (EndDoc)
  // A printer device context from driver, device and DEVMODE.
  virtual gdi::Hdc CreateDC(std::string_view driver, std::string_view device, std::string_view output,
                            const spool::DevModeBlock* dev_mode);
  virtual gdi::Hdc CreateCompatibleDC(gdi::Hdc dc);
  // (DeleteDC)
  virtual bool DPtoLP(gdi::Hdc dc, std::span<gdi::Point> points);
  // (EndPage)
  virtual gdi::Hdc ResetDC(gdi::Hdc dc, const spool::DevModeBlock& dev_mode);
  virtual int ExtEscape(gdi::Hdc dc, int escape, std::span<const uint8_t> in, std::vector<uint8_t>* out);
  virtual gdi::Handle GetCurrentObject(gdi::Hdc dc, gdi::ObjType type);
  virtual bool GetTextExtentPointA(gdi::Hdc dc, std::string_view text, gdi::Size& out);
  virtual bool GetTextExtentPoint32A(gdi::Hdc dc, std::string_view text, gdi::Size& out);
  virtual bool GetTextExtentPoint32W(gdi::Hdc dc, std::u16string_view text, gdi::Size& out);
  virtual bool GetTextExtentPointW(gdi::Hdc dc, std::u16string_view text, gdi::Size& out);
  // Measures the text (draws nothing); when the selected font lacks its
  // first character, with the fallback face the list gives for it.  The
  // font selected on entry is selected again.  `cell` is the fixed-pitch
  // cell width (0 for proportional text), `order` a kOrder... pitch order,
  // `ranges` the selected font's coverage.
  virtual bool TextExtentWithFallback(gdi::Hdc dc, std::u16string_view text, bool fixed, int32_t cell, int order,
                                      fontbank_type& list, const char_ranges& ranges, gdi::Size& out);
  virtual bool GetTextExtentExPointW(gdi::Hdc dc, std::u16string_view text, int32_t max_extent, int32_t* fit,
                                     std::vector<int32_t>* partial, gdi::Size& out);
  virtual bool GetCharABCWidthsA(gdi::Hdc dc, uint32_t first, uint32_t last, std::span<gdi::AbcWidth> out);
  virtual bool GetCharABCWidthsW(gdi::Hdc dc, uint32_t first, uint32_t last, std::span<gdi::AbcWidth> out);
  // Stretches a monochrome bitmap into the cell; its 0 bits are drawn in the
  // text colour.
  virtual bool DrawMonoBitmap(gdi::Hdc dc, gdi::HBitmap bitmap, int32_t height, int32_t width, int32_t y,
                              int32_t x);
  virtual bool SetTextJustification(gdi::Hdc dc, int32_t extra, int32_t count);
  // Whether the face obtained counts as the face asked for.
  virtual bool IsEquivalentFace(std::string_view requested, std::string_view obtained);
  // Coverage of the selected font (empty for a symbol font).
  virtual bool GetFontRanges(gdi::Hdc dc, char_ranges& out);
  // Makes the entry's font and range list on first use; true when the
  // entry can serve.  The font selected in dc stays selected.
  virtual bool SelectFallbackFont(gdi::Hdc dc, fontitem& entry);
  virtual uint32_t GetGlyphOutlineA(gdi::Hdc dc, uint32_t code, uint32_t format, gdi::GlyphMetrics& metrics,
                                    std::vector<uint8_t>* buffer, const gdi::Mat2& transform);
  virtual uint32_t GetGlyphOutlineW(gdi::Hdc dc, uint32_t code, uint32_t format, gdi::GlyphMetrics& metrics,
                                    std::vector<uint8_t>* buffer, const gdi::Mat2& transform);
  // Glyph of a code point in the selected font; 0 when it has none.
  virtual uint32_t GetGlyphIndex(gdi::Hdc dc, char32_t c);
  // Glyph outline of a code point through its glyph index; -1 (with a 1x1
  // box at the origin) when the font has no glyph for it.
  virtual int32_t GetGlyphOutlineMapped(gdi::Hdc dc, char32_t c, uint32_t format, gdi::GlyphMetrics& metrics,
                                        std::vector<uint8_t>* buffer, const gdi::Mat2& transform);
  // True when the selected font shows the first character of the text as a
  // missing or empty glyph.  The fallback search takes a face when its
  // coverage holds the character AND this answers false, so a device that
  // cannot look at glyphs answers false and leaves the choice to coverage.
  // (A "has glyph" test of the opposite sense would make such a device
  // reject every fallback face.)
  virtual bool IsMissingGlyph(gdi::Hdc dc, std::u16string_view text);
  virtual std::string GetTextFaceString(gdi::Hdc dc);
  // Finds an installed face for c and puts it in place of the list's
  // trailing AUTO entry, with a new AUTO entry after it.
  virtual bool AddFallbackFontForChar(gdi::Hdc dc, char32_t c, int order, fontbank_type& list);
  // A font from the request, lowered or narrowed until it keeps within the
  // request's cell; not selected.  Null when no font can be made.
  virtual gdi::HFont CreateFontToFit(gdi::Hdc dc, const gdi::LogFont& request);
  virtual bool PrintDlg(print_dialog_type& dialog);
  // 0 when the last dialog was cancelled, else its error code.
  virtual uint32_t CommDlgExtendedError();
  virtual bool MoveToEx(gdi::Hdc dc, int32_t x, int32_t y, gdi::Point* old);
  virtual bool LineTo(gdi::Hdc dc, int32_t x, int32_t y);
  virtual int SetPolyFillMode(gdi::Hdc dc, int mode);
  virtual bool Polygon(gdi::Hdc dc, std::span<const gdi::Point> points);
  virtual bool PolyPolygon(gdi::Hdc dc, std::span<const gdi::Point> points, std::span<const int32_t> counts);
  virtual bool Polyline(gdi::Hdc dc, std::span<const gdi::Point> points);
  virtual bool PolyPolyline(gdi::Hdc dc, std::span<const gdi::Point> points, std::span<const uint32_t> counts);
  virtual bool PolyBezier(gdi::Hdc dc, std::span<const gdi::Point> points);
  virtual bool PolyBezierTo(gdi::Hdc dc, std::span<const gdi::Point> points);
  virtual bool PolylineTo(gdi::Hdc dc, std::span<const gdi::Point> points);
  virtual int SelectClipRgn(gdi::Hdc dc, gdi::HRgn region);
  // Selects `region` as the clip; a device that draws vectors may clip by
  // `outline`, the shape the region was made from, instead.
  virtual int SelectClipOutline(gdi::Hdc dc, gdi::HRgn region, const clip_outline& outline);
  virtual gdi::HFont CreateFontIndirect(const gdi::LogFont& request);
  virtual bool SetMiterLimit(gdi::Hdc dc, float limit, float* old);
  virtual bool BeginPath(gdi::Hdc dc);
  virtual bool FlattenPath(gdi::Hdc dc);
  virtual bool EndPath(gdi::Hdc dc);
  virtual int GetPath(gdi::Hdc dc, gdi::PathData& out);
  virtual gdi::HBitmap CreateDIBitmap(gdi::Hdc dc, std::span<const uint8_t> packed_dib);
  // Draws the ink written in the preview (InkStrokes) on the page of `dc`.
  virtual bool DrawInk(gdi::Hdc dc);
  virtual uint32_t GetFontLanguageInfo(gdi::Hdc dc);
  virtual uint32_t SetTextAlign(gdi::Hdc dc, uint32_t flags);
  virtual uint32_t GetCharacterPlacementA(gdi::Hdc dc, std::string_view text, int32_t max_extent,
                                          gdi::CharacterPlacement& out, uint32_t flags);
  virtual uint32_t GetCharacterPlacementW(gdi::Hdc dc, std::u16string_view text, int32_t max_extent,
                                          gdi::CharacterPlacement& out, uint32_t flags);
  // The text in the Hebrew (or, with `arabic`, Arabic) code page, placed
  // through GetCharacterPlacementA.
  virtual uint32_t GetCharacterPlacementAnsi(gdi::Hdc dc, std::u16string_view text, bool arabic, uint32_t flags,
                                             gdi::CharacterPlacement& out);
  virtual gdi::HBitmap CreateCompatibleBitmap(gdi::Hdc dc, int32_t width, int32_t height);
  virtual bool PatBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rop);
  virtual bool GetCurrentPositionEx(gdi::Hdc dc, gdi::Point& out);
  // (NoteExtent)
  // PDF features; other outputs log that they lack them.  `action` is the
  // index entry's flag byte, `target` its destination name (may be empty).
  virtual bool AddIndexEntry(const std::string& text, uint8_t action, const std::string& target);
  virtual bool AddAttachment(const std::string& file, const std::string& description);
  virtual bool AddSignature(const gdi::Rect& position, const std::string& image, bool visible,
                            const std::vector<std::string>& texts);
  virtual bool AddAnchor(int32_t x, int32_t y, const std::string& target, int32_t height, int32_t width);
  // A named place on the current page (A NAME) that "#name" links reach.
  virtual bool AddDestination(const std::string& name, int32_t x, int32_t y);
  virtual bool TransparentBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, gdi::Hdc src, int32_t sx,
                              int32_t sy, int32_t sw, int32_t sh, gdi::ColorRef transparent);
  // The rest of the path operations: a closed path is painted with the
  // selected pen and/or brush.
  virtual bool CloseFigure(gdi::Hdc dc);
  virtual bool AbortPath(gdi::Hdc dc);
  virtual bool FillPath(gdi::Hdc dc);
  virtual bool StrokePath(gdi::Hdc dc);
  virtual bool StrokeAndFillPath(gdi::Hdc dc);

  // ---- glyph helpers over the slots ----
  // Selects the first fallback face that covers the text (all of it) and
  // shows its first character; `ranges` receives its coverage.  With
  // `fixed` and a cell, a face whose glyph is wider than 1.1 cells is
  // skipped for narrow characters.  False (the entry font selected again)
  // when none serves.
  bool SelectFallbackForRun(gdi::Hdc dc, std::u16string_view text, bool fixed, int32_t cell, int order,
                            char_ranges& ranges, fontbank_type& list);
  // Makes and selects a copy of the fallback font selected in dc that draws
  // `letter` (one character, with its marks) at its own proportions,
  // narrowed to `cell` when wider (LetterScaleInCell).  Answers the font
  // made, which the caller deletes once another is selected; null (the
  // font in dc unchanged) when it cannot be made.
  gdi::HFont SelectLetterFont(gdi::Hdc dc, std::u16string_view letter, int32_t cell);

  // ---- text input: look-ahead and analysis ----
  // Takes a block of text or markup; the first 700 lines are held back and
  // analysed (raw printer data, page length, longest line, tab columns)
  // before anything is printed.  False when the job must stop.
  bool PutText(std::string_view text, int encoding, int national_variant);
  bool BeginInput(int encoding, int national_variant);
  bool AppendLookaheadLine(std::string_view text);
  bool InterpretStream();
  // The printing offset from the top of a sheet just as long as `lines`
  // lines at six per inch; -1 when it cannot be told.
  int32_t MiniPageTopOffset(int32_t lines);
  // A short text on continuous forms gets a sheet as long as its lines:
  // that length in tenths of a millimetre, or -1 when it does not qualify.
  int32_t MiniPageLength(int32_t lines, int32_t tenths);
  bool ReplayLookahead();
  void EndLookahead();
  // Ends the look-ahead when the input ends early: analyses and replays
  // the lines held back, then writes a kept unfinished line.
  bool FinishInput();

  // ---- text settings and fonts ----
  void ResetSettings();
  // A length of the markup ("1in", "+10", "50%", "left+0.5in") in the
  // default unit; `unit_cell` carries the unit between calls.
  double MeasureString(std::string_view text, int default_unit, double pixel_factor, int& unit_cell, double base);
  int32_t TextWidth(std::u16string_view text, int32_t column, bool fixed);
  void UpdateColumn(bool with_tab_column);
  void SetPitch(double points);
  void AdvanceColumns(int32_t n);

  // ---- text writer ----
  // Writes a block of text; with `partial` an unfinished last line is kept
  // for the next block.  False when the output failed.
  bool WriteText(std::string_view text, bool partial, bool utf8);
  // A run of text on as many lines as it takes, in the given font (null:
  // the font selected); with `held`, whole lines only while more than that
  // many units remain, and `run` keeps the rest.
  bool write_run(std::u16string_view& run, gdi::HFont style_font, size_t held = 0);
  // Writes what a long unfinished line still holds back.
  bool flush_pending_run();
  // The selected font made bold and/or underlined for overstruck text;
  // kept until the font changes.  Null for neither.
  gdi::HFont style_font(bool bold, bool underline);
  void FreeStyleFonts();
  void StartLine();
  bool NewLine(bool count_input_line);
  // Ends the page and puts the position at the top of the next one.
  bool NextPage(bool force);
  // Moves to the next label cell of the grid, or ends the page when the
  // last cell is full (as NextPage without label cells).
  bool NextLabel();
  // With label cells in use, clips the open page to the current cell so
  // that nothing drawn in one label reaches its neighbours.
  void ApplyClip();
  // Starts a page when none is, with the text font selected.
  bool ReadyToDraw();
  // ---- drawings queued by a translator (engine/job/drawing.h) ----
  // Keeps the drawing until its marker is read; answers its number (from
  // 1 on), which the marker names together with DrawingKey().  `reads_page`:
  // the drawing may combine with what the page beneath it holds.
  uint32_t QueueDrawing(draw_action action, bool reads_page = false);
  // Whether a drawing still to come may read the page beneath it: true
  // until the translator has queued its last drawing, then while one that
  // may is still queued.  A device keeps a recording of its page only then.
  bool DrawingsMayReadPage() const { return !DrawingsComplete || !ReadingDrawings.empty(); }
  // The job's key that markers must carry: markup typed into a document
  // cannot name a queued drawing.
  const std::string& DrawingKey();
  // Plays (and drops) the drawing the marker names, at `at`; a marker with
  // no drawing queued under that number and key does nothing.  False only
  // when the output failed.
  bool PlayDrawing(uint32_t number, std::string_view key, const draw_place& at);
  // Drawings never played, dropped at the end of the job.
  void DropDrawings();
  void BackSpace();
  // Places as much of a run as the line holds; the count consumed, -1 when
  // the output cannot be opened.
  int32_t DrawTextRun(std::u16string_view text, int32_t left, int32_t right, int wrap, int align);
  // One layout pass of DrawTextRun: drawing, measuring only (nothing
  // drawn, the position still moves), or drawing text that is already in
  // display order from left to right.  `extent` receives the span placed
  // and the units of the run it took.
  enum class run_pass { draw, measure, visual };
  struct run_extent {
    size_t drawn = 0;
    int32_t left = INT32_MAX, right = INT32_MIN;
  };
  int32_t LayOutRun(std::u16string_view text, int32_t left, int32_t right, int wrap, int align, run_pass pass,
                    run_extent* extent = nullptr);
  // Justified text is held back until its line is known to be full, so
  // that the room left on the line is shared among the spaces of all its
  // runs (a font or colour change makes a new run), not those of the last.
  // A line that ends otherwise (the last of a paragraph) is drawn as it
  // stands.
  struct held_piece {
    std::u16string text;
    int32_t x = 0, y = 0;
    std::vector<int32_t> advances;  // fixed pitch: one per UTF-16 unit; empty: proportional
    gdi::HFont font{};              // a copy of the font it is drawn in, owned
    gdi::ColorRef text_color = 0, back_color = 0;
    int bk_mode = 0;
    uint32_t options = 0;  // ExtTextOut options (text already in display order)
    int32_t spaces = 0;
  };
  struct held_line {
    std::vector<held_piece> pieces;
    gdi::Hdc dc{};
    int32_t y_top = 0, end_x = 0, right = 0;
    int32_t spaces() const;
  };
  held_line HeldLine;
  // The display-order pass of a line with right-to-left text holds its
  // pieces too, to stretch them over the line when it is full.
  bool HoldDisplayOrder = false;
  // Draws the held pieces with `extra` units shared among their spaces and
  // `tail_spaces` more of a piece drawn after them, which is to move by
  // `tail_shift` and take `tail_extra` for its own spaces.
  void DrawHeldLine(int32_t extra, int32_t tail_spaces, int32_t* tail_shift = nullptr,
                    int32_t* tail_extra = nullptr);
  void DropHeldLine();
  // Draws held justified text as it stands: the line ended short of the
  // right bound, or something else is drawn on it.
  void FlushHeldLine() {
    if (!HeldLine.pieces.empty()) DrawHeldLine(0, 0);
  }
  bool WriteWideChar(std::u16string_view cluster);
  // After a line feed: a row of automatic tab columns that wraps over
  // several lines gets a rule across the top of the next line.
  bool rule_wrapped_tab_row();
  // FS and tab of the text writers; `after` is the text after the control
  // character and `used` the bytes of it taken with it (the blanks and
  // minus sign after FS, the field of a numeric column after a tab).
  bool WriteFieldSeparator(std::string_view after, size_t& used);
  bool WriteTab(std::string_view after, size_t& used, bool utf8);
  // Draws one cluster into the cell (x, y, width, height) with whatever
  // font, look-alike or picture holds it.
  bool DrawCharCluster(gdi::Hdc dc, std::u16string_view cluster, int32_t height, int32_t width, int32_t y,
                       int32_t x);
  int32_t alt_GetTextExtentPointW(std::u16string_view text, bool fixed, int32_t column);
  int32_t FitCount(gdi::Hdc dc, std::u16string_view text, int32_t width);
  // Makes and selects a smaller (and, for fixed-pitch text, narrower)
  // variant of the selected font in which the text fits the width.  The
  // font selected on entry stays alive; the caller selects it again and
  // deletes the one returned.  Null when no font could be made.
  gdi::HFont CreateSqueezedFont(std::u16string_view text, int32_t width, bool fixed);

  // ---- printer set-up and opening ----
  bool OpenPrinter();
  // DEVNAMES from the parameters' printer text; "driver,device,port".
  void BuildDevNames();
  std::optional<spool::DevModeBlock> BuildDevMode();
  std::string GetDevNamesText() const;
  std::string GetRawPortName();

  // ---- overlays ----
  // Loads an overlay list ("BLANK", metafile names, a last "CONTINUE");
  // false when no file of it could be read.
  bool SetOverlays(std::string_view list, bool printed);
  // Draws the page's overlay page; called when a page starts.
  void DrawPageOverlay();
  // The lists loaded since the last page become the page's overlays.
  void TakePendingOverlays();


  // ---- pages and the end of the job ----
  bool EnsureOpen();
  bool BeginPage();
  bool FinishPage(bool force);
  // Draws the preview's ink on the page being ended.
  void DrawPageInk();
  // -1 when all went well, 0 when something failed; detail 1 preview
  // cancelled, 2 page range ended.
  int CloseJob(bool release, bool form_feed, int* detail = nullptr);
  int EndJob(bool release, int* detail = nullptr) { return CloseJob(release, false, detail); }
  void CancelJob(bool log_it);
  // Every output road calls this when its output is in place, with the
  // pages of the job's range it holds: a document or page file written,
  // pages handed to a print server.  Raw data taken by a device or a file
  // counts as one page: its pages are the printer's to find.  An output
  // that holds none (a file of no page) commits nothing, and what was not
  // committed never counts.
  void NoteCommitted(int pages) { committed_ += std::max(0, pages); }
  // How many pages of its range the job's outputs committed before it was
  // last closed (CloseJob); a job cancelled since keeps none.
  int CommittedAtClose() const { return committed_at_close_; }
  // The job whose end the files it finishes wait for (EndJobOutcome names
  // them): this one while it is open; none for a document driven outside a
  // job, whose files take their names as they are finished.
  const zt_job* OutputsWaitFor() const { return OpenState != 0 ? this : nullptr; }
  // Sets the DEVMODE's orientation and, with a document open, ends a page
  // that was started and resets the context to the turned sheet. False
  // (the error reported) when the context cannot be reset.
  bool TurnSheet(int16_t orientation);
  // Applies PendingPageSpecs and PageOrientation to the DEVMODE, and to the
  // device when a document is open (ResetPageSpecs without the markup).
  void ApplyPageSpecs();

  // ---- data entry ----
  // Encoding kinds: 0 ANSI, 1 OEM, 3 UTF-8, 4 unchanged.
  bool WriteData(std::string_view data, int encoding, int national_variant, bool interpret);
  // A block of PCL through the translator; text held back before the
  // first block joins the stream ahead of it.
  bool FeedPcl(std::string_view data);
  // A printer escape at `first`, met after text was laid out.
  bool SwitchToPclLate(std::string_view data, size_t first, int encoding);
  // Where input goes over to a page-description language with an
  // interpreter of its own: true when `head` (the input from here on, as
  // far as it is known) is in one and PageLanguage now reads it.
  bool TakePageLanguage(std::string_view head);
  // Feeds the page-description language reader; when its stream goes back
  // to PCL, its pages end and the rest is read as PCL.
  bool FeedPageLanguage(std::string_view data);
  // Ends the page-description language reader; input it gives back as text
  // (a plot that left no mark) is printed as text, read for no language.
  // False when the job failed.
  bool FinishPageLanguage();
  // The markup written so far is laid out, its last page ended, so that
  // pages of another language follow it; false when that failed.
  bool FinishMarkupPages();

  // ---- files that already are pages ----
  // An EMF, EMF spool or WMF file, page by page through PlayMetafile; true
  // when every page played.  `detail` is set to 0.
  bool PrintMetafile(const std::string& name, int& detail);
  // An image file, one page per image, fitted to the page (turning the page
  // to suit the image) when `fit`; true when a page was printed.
  bool PrintGraphicsFile(const std::string& name, bool fit);

  // ---- fields ----
  shell::parameter_type& Settings;
  std::string DocumentName{kDefaultDocumentName};
  // The name the input being read is known by (a file, a URL; empty for
  // standard input): a plot's name makes it read as a plot.
  std::string InputName;
  // The kind of the input the next open's raw data comes from (its pages
  // for the range); the open takes it, and later opens count printer data.
  input_kind RawInputKind = input_kind::printer_data;
  // The user the spooler job is made for (empty: the process's user).
  std::string OwnerName;
  // Catalog options of the markup's JOBOPTIONS ("key=value" items joined by
  // "?"), for the outputs that write a document catalog.
  std::string JobOptionsText;
  // The markup's page offset (PAGESIZE OFFSETX, OFFSETY) in markup dots,
  // -32000 when not given; taken by the page set-up, which moves the page's
  // content by it (`PageShift`, device units).
  double PageOffsetX = -32000, PageOffsetY = -32000;
  gdi::Point PageShift{};
  gdi::Hdc DC{};
  uint8_t InputEncoding = 0;
  uint8_t PrintLevel = 0;
  int32_t FirstPage = 1, LastPage = 65534;
  // The range asked for when it holds no page (its first page past its
  // last): then no page is printed and every page is laid out and thrown
  // away, so that the job's end can say how many there were.  {0, 0}
  // otherwise.
  std::pair<int32_t, int32_t> EmptyRange{};
  // Sets `FirstPage`, `LastPage` and `EmptyRange` from the settings.
  void SetPageRange();
  // The most pages the job may make; running past it, or past the run's
  // time, fails the job.
  int32_t PageLimit = 65534;
  bool PageLimitPassed() const { return limit_passed_; }
  // Looks at the pages made and the time taken now (logs once); true when
  // the job has run past either.
  bool CheckLimits();
  page_metrics_type PageMetrics;
  std::map<uint32_t, draw_action> QueuedDrawings;
  // The queued drawings that may read the page, and whether the translator
  // has queued all it will.
  std::set<uint32_t> ReadingDrawings;
  bool DrawingsComplete = false;
  uint32_t LastDrawing = 0;
  std::string DrawingKeyText;
  int32_t PageHeightDots = 0, PageWidthDots = 0;
  uint8_t FontCharSet = 0;
  uint32_t LastError = 0;
  uint8_t DetectedPrintLevel = 0;
  std::string PrinterHandle;  // the CUPS destination of print level 2
  uint32_t SpoolJobId = 0;
  std::optional<spool::DevNames> DevNames;
  std::optional<spool::DevModeBlock> DevMode;
  uint8_t InputState = 0;   // 0 no input yet, 1 look-ahead filling, 2 streaming
  // Whether the job holds none of its input's bytes yet (an empty write
  // begins the input without holding any).
  bool HoldsNoInput() const {
    return InputState == 0 || (InputState == 1 && LookaheadLast == 0 && (LookaheadLines.empty() || LookaheadLines[0].empty()));
  }
  // Whether the input is PostScript or PDF, Ghostscript's whole: its bytes
  // are taken as they come, never as text in an encoding.
  bool GhostscriptStream() const { return ghostscript_stream_; }
  // Whether the job holds its input's first bytes until what the input is
  // can be judged (JudgementReach): nothing of them is read yet.
  bool JudgingInput() const { return !judging_held_.empty(); }
  // Whether the next piece of input goes to the judgement of its start.
  bool JudgesNextPiece() const;
  // What of its input's start the job judges with `data` coming next: what
  // it holds and `data`, or `data` alone; of an input already judged,
  // `data` itself.
  std::string StartJudgedWith(std::string_view data) const;
  // Whether, with `data` coming next, the sender's lead and first line of a
  // start still held may be all there (LeadReach, as last asked): false
  // while they are surely still to come.
  bool StartLeadMayBeDecidedWith(std::string_view data) const;
  // Whether the input, `data` coming next, is markup: the look-ahead took
  // it for markup, or the lines it holds and `data` open as markup.  Markup
  // stays markup to its end: a printer escape in it prints nothing and
  // switches to nothing.
  bool ReadsAsMarkup(std::string_view data) const;
  int32_t JobId = 0;
  uint8_t OpenState = 0;    // 0 closed, 1 document open, 2 page started
  int32_t PageNumber = 0;
  std::function<bool()> PageHook;
  bool TranslatePCL = false;
  // Macros of a PCL overlay the printer holds (ids 4001 on), enabled as its
  // automatic overlay at the end of each page; without repeat the last one
  // stays.
  int32_t MacroOverlayCount = 0;
  bool MacroOverlayRepeat = true;
  bool AlwaysTranslatePCL = false;
  bool TranslatingPCL = false;
  // Set by a translator whose drawings may depend on what the page already
  // holds: a device that keeps no page of its own then keeps a recording of
  // it for DrawnPageDC.
  bool WantsDrawnPage = false;
  std::unique_ptr<input_translator> Translator;
  // The parts of the build this job draws with (outputs, languages, the
  // PCL translator, the markup reader); a job made from it carries it on.
  const translators* Parts = &no_translators();
  bool ProcessText = true;
  bool RevertToDefaultPrinter = true;
  // ReplacePatterns/ReplaceTexts/ReplaceLines of the markup, read by the raw
  // levels as RegexPatterns/RegexReplacements.
  replace_list Replacements;
  int32_t MaxX = 0, MaxY = 0;
  int ReplySocket = -1;  // the received socket, for status answers
  // Fallback faces of the text ("printfont-alt") and the coverage of the
  // selected text font.
  fontbank_type FallbackFonts;
  char_ranges FontRanges;
  // Which characters take two cells in fixed-pitch text (0 or 1).
  int WideCharSet = 1;
  uint32_t LastDialogError = 0;

  // Overlay pages (EMF bytes, or a packed DIB for a picture; empty for a
  // BLANK page), one per page in turn; without repeat the last one stays.
  struct overlay_list {
    std::vector<std::vector<uint8_t>> pages;
    bool repeat = true;
    size_t index = 0;
    // How metafile pages are placed: stretched over the paper; spool-file
    // pages by their own bounds at their own size; rendered markup pages at
    // their own size, their top-left corner at `origin` (the printing offset
    // they were drawn with, in their own pixels).
    enum class placing : uint8_t { stretched, own_bounds, own_size };
    placing place = placing::stretched;
    gdi::Point origin{};
    // The part of each page stretched over the paper (see PagePlacement);
    // empty: the page is placed as `place` says.
    std::string placement;
    // The number of its first page: numbers stay unique within a job, so
    // that a page drawn once may be reused by its number.
    int key_base = 0;
  };
  int OverlayKeyBase = 0;  // grows with every overlay list loaded
  // A picture list and a metafile list may both be in force.  A list just
  // loaded waits in the pending ones until the next page starts, so that a
  // change in mid-page keeps the page's own overlay.
  overlay_list PendingImageOverlay, PendingMetafileOverlay;
  overlay_list PageImageOverlay, PageMetafileOverlay;
  bool PendingOverlayPrinted = true, PageOverlayPrinted = true;
  // The part of an overlay page stretched over the paper: items left, top,
  // right, bottom = a length, joined by "?" ("" the whole page).  Each list
  // keeps its own; these are those of the list loaded last and of the list
  // the pages took last.
  std::string OverlayPlacement, PagePlacement;
  // The markup reader of a ZTML document (null for plain text).
  std::unique_ptr<markup_reader> Markup;
  // The interpreter of a page-description language (null for text).
  std::unique_ptr<page_language_reader> PageLanguage;
  // The input now read is text a page language gave back: no language is
  // looked for in it again.
  bool ReadingGivenBackText = false;

  // Look-ahead (up to 700 lines, then the one that follows).
  static constexpr int32_t kLookaheadLines = 700;
  // Of one line, the look-ahead holds no more than this.
  static constexpr size_t kLookaheadLineBytes = 65536;
  std::vector<std::string> LookaheadLines;
  int32_t LookaheadLast = 0;
  int32_t ReplayLine = 0, ReplayOffset = 0;
  uint8_t NationalVariant = 0;
  std::vector<auto_tab_column> AutoTabColumns;
  int32_t AutoTabIndex = 0;
  int32_t LongestLine = 0;
  int32_t PageLengthLines = -1;  // lines per page asked for or found
  int32_t LabelLength = -1;      // the label guess, for the log
  int32_t PageOrientation = -1;  // 1 landscape, 2 automatic, -1 not set
  // With automatic orientation: the longest line (characters) and the
  // characters per inch from which the page turns to landscape.
  int32_t RotateWidth = 100;
  double RotatePitch = 16;
  // The page being drawn comes out turned a half turn (the reverse
  // orientations of the printer languages); every page starts unturned and
  // the device turns it as it ends.
  bool PageTurned = false;
  // Page set-up waiting for the next page, and the set-up in force.
  page_spec_changes PendingPageSpecs;
  page_spec_state PageSpecsInForce;
  // The paper the document asks for before its first page: a paper code,
  // or a size in tenths of a millimetre; -1 not set.
  int32_t RequestedPaper = -1;
  int32_t RequestedPaperWidth = -1, RequestedPaperLength = -1;

  // Ink written on the page in the preview, printed on the pages (or on
  // the first only): points in ink units (1/2540 inch) from the sheet's top
  // left corner.
  struct ink_stroke_type {
    gdi::ColorRef color = 0x0000FF;
    int32_t width = 53;
    std::vector<gdi::Point> points;
  };
  std::vector<ink_stroke_type> InkStrokes;
  bool InkFirstPageOnly = false;
  // Pixels per inch of the preview's page window at its last paint; set
  // when the preview changed the page geometry.
  double PreviewZoom = 0;
  bool PreviewChanged = false;

  // Text layout, in device units.
  int32_t MarginLeft = 0, MarginRight = 0, MarginTop = 0, MarginBottom = 0;
  int32_t PageLeft = 0, PageRight = 0, PageTop = 0, PageBottom = 0;
  int32_t CurrentX = 0;
  double CurrentY = 0;
  // Label cells: size and gap across and down (0: none), filled row by row
  // or column by column.
  int32_t LabelWidth = 0, LabelGapX = 0, LabelHeight = 0, LabelGapY = 0;
  bool LabelsAcross = false;
  // The first label cell printed (1-based), chosen in the preview.
  int32_t StartLabelColumn = 1, StartLabelRow = 1;
  double LineHeight = 0;
  int32_t ColumnNumber = 1, TabColumn = 1;
  double CharWidth = 0;
  int32_t LineNumber = 1, CountedLines = 1;
  int32_t LinesPerPageLimit = -1;
  bool AtLineStart = true;
  bool PageFull = false;  // the last line feed filled the page
  char16_t LastCharWritten = u' ';
  std::string PendingText;
  bool PendingUtf8 = false;
  // A terminal's sequence cut off at the end of the last text written.
  std::string TerminalCodesHeld;
  // Of a long line without its end yet: converted text not yet laid out.
  std::u16string PendingRun;
  // Bold, underlined, and bold underlined forms of StyleFontBase.
  std::array<gdi::HFont, 3> StyleFonts{};
  gdi::HFont StyleFontBase{};

  // Text settings.
  std::string FaceName;
  float FontPointSize = 12;
  bool CellSizeFont = true;
  float RequestedFontSize = -1;
  double Pitch = 0, RequestedPitch = -1;
  double LineSpacingDots = -1;
  int32_t MarkupResolution = 120, ImageResolution = 120;
  bool FontBold = false, FontItalic = false, FontUnderline = false;
  gdi::ColorRef TextColor = gdi::black, BackColor = gdi::white;
  int32_t Escapement = 0;
  bool RightToLeft = false;
  uint8_t TextAlign = 5;  // 0 left, 1 right, 2 centre, 3 justify, 4 numeric, 5 by direction
  uint8_t WrapMode = 1;   // 0 none, 1 char, 2 word, 3 chop, 4 squeeze
  bool Preformatted = true;
  int32_t FontCharSetUsed = 0;
  gdi::HFont TextFont{};
  // The font settings changed while no page was open: TextFont is the one
  // from before them.
  bool TextFontStale = false;
  bool FontRangesRead = false;

 protected:
  // The coverage of each face file the run has selected, by file and face.
  std::map<std::string, char_ranges> face_ranges_;
  // The raw spooler job of print level 2.
  std::unique_ptr<spool::RawJob> spool_job_;
  // The recorded pages of a printer document at print level 0.
  std::unique_ptr<printer_pages> drawn_;
  // True when the set-up was made without any printer (no CUPS, or no
  // destination): files can still be written, a printer cannot be opened.
  bool no_printer_ = false;
  bool limit_passed_ = false;
  // The stream being read opens as PostScript or PDF (OpensAsGhostscriptInput).
  bool ghostscript_stream_ = false;
  // What the input's start, judged once when its first bytes came, is for
  // Ghostscript (GhostscriptInputOf); `input_judged_` says it was judged
  // (input handed to the look-ahead directly is judged there).
  std::optional<input_identity> judged_input_;
  bool input_judged_ = false;
  // The input's first bytes while they do not yet decide what it is (a PJL
  // header still going on): held, up to kJudgementReach, until they do or
  // the input ends.
  std::string judging_held_;
  int judging_held_encoding_ = 0;
  // What JudgementReach and LeadReach last answered of judging_held_.
  std::size_t judging_reach_ = 0;
  std::size_t judging_lead_reach_ = 0;
  // Ends the judgement of a start still held, the input having ended.
  bool judge_held_start();
  // Where each stretch of judging_held_ in another encoding than the one
  // before it begins, with that encoding.
  std::vector<std::pair<std::size_t, int>> judging_held_pieces_;
  // The Ghostscript device, and its options, of a job that turns PostScript
  // into its own kind of output (a PDF, a TIFF); none for a job that passes
  // PostScript on as it came.
  virtual std::vector<std::string> PostScriptDevice() { return {}; }
  // Puts Ghostscript's output (the open file `fd`, complete) in place as
  // the job's output: false with the reason when it cannot be.
  virtual bool PlaceTurnedPostScript(int fd, std::string& why);
  // PlaceTurnedPostScript failed where the output ends (its signature, its
  // name): its words are the job's reason, as for drawn pages.
  bool output_end_failed_ = false;
  bool GatheringPostScript() const { return postscript_fd_ >= 0; }
  // Pages of the job's range committed since the job began, and as counted
  // at its close.
  int committed_ = 0;
  int committed_at_close_ = 0;
  // Set while a close clears the job: the files it finished wait for the
  // judgement of its end (EndJobOutcome) instead of going with the clear.
  bool closing_ = false;
  // The raw data written, for its pages in the range.
  raw_page_count raw_pages_;
  // Raw data for a device (a FIFO, standard output, a port) that takes
  // nothing back, held while its range may still hold no page: data whose
  // range holds none is sent nowhere.
  held_raw_data range_held_;
  bool range_reached_ = false;
  // Writes raw data to the raw output, holding it first as above.
  bool write_raw_in_range(std::string_view data);
  // At the job's end: the held data goes when the range holds a page.
  bool release_range_held(bool send);
  // The pages of the raw data written that lie in the job's range; for
  // none, the range's reason is set (`EmptyRange`, `PageNumber`).
  int RawPagesInRange();
  // Why the last printer set-up failed or found no printer.
  spool::SpoolError setup_error_;

 private:
  bool open_spooler();
  bool ask_print_to_file(std::string& target);
  bool name_print_file();
  bool open_port_or_file();
  bool open_device_context();
  bool write_device_level(std::string_view data, int encoding);
  // Input after the look-ahead, at the level the analysis chose.
  bool write_streamed(std::string_view text);
  bool flush_held_raw();
  // A universal exit ends a printer language's job: the next job, in
  // whichever language, starts on the job's own page set-up (paper,
  // orientation, bin, duplex, copies, collate, media), not on what the job
  // before it chose, and reads `rest`.  Every hand-over between languages
  // goes through here, once the pages before it have ended.
  bool hand_over_language(std::string_view rest);
  // The job's own set-up is what the device mode holds when the first
  // language of the input begins; it is kept until the job closes.
  void note_own_page_setup();
  void restore_own_page_setup();
  // Puts `changed` in force: kept for the next document, or on the open
  // document's device, where a change of `options` ends the printer job so
  // far and starts another.
  void set_page_mode(spool::DevModeBlock changed, bool sheet, bool options);
  std::optional<spool::DevMode> own_page_setup_;
  // PostScript in a job that turns it (PostScriptDevice): the data is
  // gathered in a file of the run's own and turned by Ghostscript at the
  // job's end, the pages of the range only.
  bool start_postscript();
  bool finish_postscript();
  // Raw PostScript written to a file named ".pdf" becomes the PDF its name
  // promises before the file takes the name: false (the reason logged)
  // when Ghostscript could not turn it, and the old file stays.
  bool turn_raw_postscript_pdf();
  void drop_postscript();
  int postscript_fd_ = -1;
  std::string postscript_file_;
  // The part of the input that is its content, for Ghostscript or a
  // printer, once the analysis chose a raw level: an EPS behind its DOS
  // header is its PostScript section, not its header and preview.
  content_window content_;
  // The end of the last raw block after its last line feed, held back while
  // replacements apply, so that no match is cut at a block border.
  std::string raw_held_;
  // An escape cut off at the end of the last block, held until the next
  // tells whether it is a printer's (the data is PCL) or a terminal's (the
  // data stays text); the job's end lets it go as text.
  std::string escape_held_;
  int escape_held_encoding_ = 0;
  bool input_ending_ = false;
};

// The pages of a ZTML file rendered as an overlay (EMF bytes each); empty
// when it cannot be read, prints nothing, or overlays nest too deeply.
std::vector<std::vector<uint8_t>> RenderZtmlOverlay(const std::string& name, gdi::Point* origin = nullptr);
// The pages of a PCL file, translated as a job of its own.
std::vector<std::vector<uint8_t>> RenderPclOverlay(const std::string& name, gdi::Point* origin = nullptr);

// Every message of the job engine goes through JobLog to the host's hook;
// debug-only messages are sent only with the parameters' debug flag on.
using job_log_hook = std::function<void(const std::string& message, bool once)>;
void SetJobLogHook(job_log_hook hook);
void JobLog(std::string message, bool once = false);
void JobDebugLog(const zt_job& job, std::string message, bool once = false);

// The process-wide printer job and the job the job loop feeds.
zt_job& DefaultJob();
extern zt_job* CurrentJob;

// The job for a print-to name: the default job for a printer name; a scheme
// of the table's outputs (PDF, EMF, TIF) makes its own job, and a known
// scheme the table lacks fails (nullptr, with a log line).  The job made,
// the default job too, carries the table.
zt_job* CreateJobForPrintTo(std::string_view print_to_name, const translators& parts);
// Frees a job made by CreateJobForPrintTo (never the default job).
void DestroyJob(zt_job* job);

// Printer errors: the message box text, or in quiet mode the log line.
// The text names the reason noted with the failure (the system's error
// text, the print server's answer) when one was noted.
std::string PrinterErrorText(uint32_t code);
void ReportPrinterError(uint32_t code);
// Notes why the printer operation that set `code` failed; the next report
// of that code gives it.
void NotePrinterError(uint32_t code, std::string reason);
void ReportPrinterDialogError(uint32_t code);

// The installed printers sorted without regard to case.
std::vector<std::string> EnumPrinterNames();
// A name with "*" becomes the first printer (sorted) that begins with the
// text before the "*"; other names come back unchanged.
std::string ResolvePrinterName(std::string_view name);

// The printers whose port (device URI) is the given text, ignoring case:
// the last one's name, or all joined by ", "; empty when none.
std::string FindPrintersOnPort(std::string_view port, bool last_only);

// The raw output of print level 3 (process-wide).
// `expanded`: the name's variables were expanded already (the command's
// print-to name); it is opened as it stands.
int OpenRawOutput(const std::string& name, bool expanded = false);
int OpenRawOutputLogged(const zt_job& job, const std::string& name, bool expanded = false);
bool WriteRawOutput(const zt_job& job, std::string_view data);
// Closes the raw output; 0 or the errno of writing its last data.  A file
// made for `job` waits for the job's end to take its name
// (EndJobOutcome).
int CloseRawOutput(const zt_job* job = nullptr);
// Ends raw output without completing it: a file being written is removed.
void AbandonRawOutput();
spool::RawPort& RawOutput();
// The settings' time-outs for a printer's port (printerconnecttimeout,
// printertimeout), for every writer that writes to a device, a FIFO or
// standard output as a printer.
spool::PortTimeouts PrinterPortTimeouts();
// The name the patterns of a raw target give: runs of "%i" become a
// sequence number of that many digits (the first free name), date and time
// letters after "%" the current date and time.
std::string ExpandRawOutputName(const std::string& name);

// The page request ("<< /PageSize [w h] >> setpagedevice") for PostScript
// whose comments (%%DocumentMedia, else %%BoundingBox) declare a page
// larger than 8.5 x 11.69 in; empty otherwise.  `head` and `tail` are the
// file's first and last bytes.
std::string DeclaredPageRequest(std::string_view head, std::string_view tail);

// Shared routines of the job unit.
// Inline: text layout rounds several times per character.
// Not a number gives 0; values past the int32 range give its ends.
inline int32_t NearestInt(double x) {
  if (!(x == x)) return 0;
  const double r = x < 0 ? x - 0.5 : x + 0.5;
  if (r >= 2147483647.0) return INT32_MAX;
  if (r <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(r);
}
int32_t StepTowardZero(int32_t n);

}  // namespace tessara::job
