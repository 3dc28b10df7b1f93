// pdf_out: the PDF 1.4 writer.  One writer per document; it writes the file
// in one forward pass (each page at EndPage, the shared objects at
// EndDocument) and keeps every object's offset for the cross-reference table.
//
// Drawing calls take device units (600 per inch) with the origin at the top
// left; the page size is in tenths of a millimetre.
#pragma once

#include <array>
#include <bitset>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/output_file.h"
#include "platform/spool/raw_port.h"
#include "engine/job/clip_outline.h"
#include "engine/output/pdf_crypt.h"
#include "engine/output/pdf_device.h"
#include "engine/output/pdf_fonts.h"

namespace tessara::output {

// Where diagnostics go ("PDF error: ...", "PDF not implemented: ...").  The
// PDF job installs a sink that writes to the job log when debugging is on.
using pdf_log_sink = std::function<void(const std::string& line)>;

// Shell services the writer calls; the PDF job wires them to the shell.  The
// defaults are self-contained (see pdf_out.cpp).
struct pdf_out_services {
  pdf_log_sink log;
  // Expands ${...} variables in an output file name (context: the job's
  // source name).  Default: only ${ZT_UNIQ_9...9} is resolved.
  std::function<std::string(const std::string& name, const std::string& context)> expand_variables;
  // The "protect2" collision policy: a free numbered name for `name`.
  std::function<std::string(const std::string& policy, const std::string& name)> make_unique_file_name;
};

// One font resource of the document.
struct pdf_font {
  std::int32_t object_number = 0;
  bool truetype = false;        // a system font to embed
  std::string name;             // base-font name, or the system face name
  std::uint8_t encoding = 1;    // 1 WinAnsi, 2 ZapfDingbats, 3 Symbol
  std::int32_t average_width = 600;  // 1/1000 em
  bool italic = false;
  bool bold = false;
  std::int32_t embedding_type = 0;
  bool used = false;            // a text run was written with it
};

// One tiling pattern (from a pattern brush).  An uncoloured pattern is a
// one-bit mask painted in the colour given where it is used; a coloured one
// carries its pixels' own colours.  Two patterns are the same when all of
// these are.
struct pattern_type {
  std::int32_t object_number = 0;
  pdf_bitmap bitmap;  // record and bits (rows top first)
  bool coloured = false;
  std::vector<rgb_color> palette;  // coloured patterns of 1, 4 and 8 bits

  bool same_as(const pattern_type& o) const {
    return coloured == o.coloured && bitmap == o.bitmap && palette == o.palette;
  }
};

// A form XObject (an overlay or numbered image drawn once, used on many pages).
struct xObj_type {
  std::int32_t object_number = 0;  // 0: slot not used
  std::string content;
};

// An image XObject.  It is written as soon as it is drawn once the document
// is begun (pages of large pictures are not all held until the end); one
// drawn earlier waits for the end.
struct image_xObj_type {
  std::int32_t object_number = 0;
  bool written = false;
  std::string dictionary;  // entries, " /Length n " and ">> stream"
  std::string data;        // stream bytes before encryption, while not written
};

// An affine rectangle mapping {m11, m12, m21, m22, dx, dy}.
struct rect_mapping {
  float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
};
device_rect MakeRect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);
rect_mapping MakeRectMapping(const device_rect& source, const device_rect& dest);
device_point MapPoint(const device_point& p, const rect_mapping& m);

// Byte-level helpers shared by the writer's parts.
std::string EscapePdfString(std::string_view bytes);
std::string PdfTextString(std::u16string_view text);
std::string HexEncode(std::string_view bytes);
std::string Ascii85Encode(std::string_view bytes);
// Deflate levels (libdeflate): page content and images at 6, smaller than
// zlib's best at a fraction of its time.  Data that shrinks more than 20
// times, or is under 4 KB, gets a second pass through zlib's best, which
// does better there.
inline constexpr int k_deflate_fast = 6;
// Page content (text and drawing operators): 5 comes out within a tenth of
// a percent of 6 there, for about a tenth less time.
inline constexpr int k_deflate_content = 5;
// What a document holds once (font programs, character maps): at the page
// content's level, whose compressor is set up already.  Level 10 saved a
// few bytes a font but set up megabytes of tables of its own, more than a
// whole report needs besides.
inline constexpr int k_deflate_small = k_deflate_content;
// One-bit masks past a megabyte (a pattern fill over most of a page): level
// 2, at half the time of 6 for a few kilobytes more.  Level 1's quicker
// match finder loses on the long repeats of a pattern: it takes twice the
// time of 2 there and comes out larger, and is no quicker on a scanned page.
inline constexpr int k_deflate_large_mask = 2;
inline constexpr std::size_t k_large_mask_bytes = std::size_t{1} << 20;
std::string FlateEncode(std::string_view bytes, int level = k_deflate_fast);

// One link rectangle of the current page.
struct anchor_type {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::string target;
};

// The signature request: an empty field on the pages (style SIGN with a
// rectangle) and/or signing the finished file when a certificate is named.
// The content of a visible signature's picture: the packed DIB drawn as an
// inline image over a `width` x `height` point box; "" for a size of 0 or
// a bit depth other than 1, 4, 8, 16, 24 or 32.
std::string BuildSignatureImage(std::span<const std::uint8_t> packed_dib, std::int32_t width, std::int32_t height);

struct pdf_sign_request {
  std::int32_t x = -1, y = -1, width = 0, height = 0;  // device units; -1: no rectangle
  std::string author, reason, certificate, password;
  std::string key_file;    // PEM key when it is not in the certificate file
  std::uint8_t style = 2;  // 0 SIGN, 1 INVISIBLE, 2 VISIBLE
  std::string image;       // picture file of a visible signature
  std::int32_t page = 1;   // 1-based
  bool sign_after = false;
};

class pdf_out {
 public:
  pdf_out();
  ~pdf_out();
  pdf_out(const pdf_out&) = delete;
  pdf_out& operator=(const pdf_out&) = delete;

  // EndDocument's answer when the file could not be written completely; the
  // partial file has been removed.
  static constexpr std::int32_t kWriteFailed = -100;

  // ---- settings -----------------------------------------------------------
  void SetServices(pdf_out_services services);
  // `expanded`: the name's variables were expanded already; it is opened as
  // it stands (what they made may hold "${", never read as a variable again).
  void SetFileName(const std::string& name, bool expanded = false);
  const std::string& FileName() const { return file_name_; }
  // The document's file is left under its hidden name at its end (set
  // aside) for the job to name once its delivery is done (TakeName).
  void HoldName() { hold_name_ = true; }
  // The held file takes its name, or waits, or goes, as the input's outcome
  // says (shell::SettlePreparedOutput; a file that waits past the job, or
  // for the end of `job`, is handed over): 0, or an errno value (ECANCELED:
  // the outcome failed and the file went).  0 at once for a file not held.
  // `named` is told the name once the file has it.
  int TakeName(const void* job = nullptr, std::function<void(const std::string&)> named = {});
  void SetVariableContext(const std::string& context) { variable_context_ = context; }
  // The current profile's `overwrite` item ("protect", "protect2", ...).
  void SetOverwritePolicy(const std::string& policy) { overwrite_policy_ = policy; }
  // How long standard output, a device or a FIFO may take no data before
  // the document fails, as a printer's port does.
  void SetDeviceTimeouts(const spool::PortTimeouts& t) { device_.set_timeouts(t); }
  void SetCompression(bool on) { compress_ = on; }      // profile pdf-compress
  void SetAscii85(bool on) { ascii85_ = on; }           // profile pdf-Ascii85
  void SetProducerVersion(const std::string& v) { producer_version_ = v; }
  void SetPageSize(std::int32_t width, std::int32_t height);  // tenths of a mm
  std::int32_t PageWidth() const { return page_width_; }
  std::int32_t PageHeight() const { return page_height_; }
  std::int32_t Resolution() const { return resolution_; }
  void SetTitle(const std::string& s) { title_ = s; }
  void SetSubject(const std::string& s) { subject_ = s; }
  void SetAuthor(const std::string& s) { author_ = s; }
  void SetKeywords(const std::string& s) { keywords_ = s; }

  // ---- encryption (pdf_crypt.cpp) -----------------------------------------
  void SetUserPassword(const std::string& s) { user_password_ = s; }
  void SetOwnerPassword(const std::string& s) { owner_password_ = s; }
  void SetPermissions(std::string_view letters);
  // AES-256 unless set otherwise (before BeginDocument).
  void SetCipher(pdf_cipher kind) { cipher_ = kind; }
  std::int32_t Permissions() const { return permissions_; }
  // P as revision 6 writes it.
  std::int32_t PermissionsR6() const;
  bool Encrypted() const { return !file_key_.empty(); }
  // The size of n stream bytes as written (AES adds an IV and padding).
  std::size_t EncryptedSize(std::size_t n) const;

  // ---- document and pages -------------------------------------------------
  bool BeginDocument();
  void StartPage();
  void ClearPage();
  void EndPage(const std::vector<std::string>* attachments = nullptr);
  // The current page is shown and printed turned a half turn (a page of a
  // reverse orientation); pages start unturned.
  void SetPageTurned(bool turned) { page_turned_ = turned; }
  // Catalog options: "key=value?key=value"; device mode may be null.
  std::int32_t EndDocument(const std::string& catalog_options = {},
                           const pdf_device_mode* device_mode = nullptr);
  // Takes the pages of a whole other PDF (as Ghostscript writes it: a
  // cross-reference table, no object streams) in as this document's next
  // pages, their objects renumbered and encrypted as this document's; the
  // document then ends with EndDocument as for drawn pages.  False
  // (LastError, the document failed) when the file cannot be read.
  bool ImportPages(std::string_view pdf);
  bool WriteFailed() const { return write_failed_; }
  const std::string& LastError() const { return last_error_; }
  std::int32_t PageCount() const { return static_cast<std::int32_t>(pages_.size()); }

  // ---- links, outlines, attachments, signatures (pdf_links.cpp, pdf_sign.cpp)
  // A link rectangle on the current page (device units, x/y the top left).
  // The same rectangle with the same target is kept once; with no page
  // open the anchor is dropped (a markup pass that draws nothing).
  bool AddAnchor(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                 const std::string& target);
  // A named place on the current page that links "#name" and outline
  // entries of kind 2 jump to; the first definition of a name holds.
  bool AddDestination(const std::string& name, std::int32_t x, std::int32_t y);
  // Outline entries: levels separated by byte 01, optionally followed by
  // byte 00, the target, byte 00 and the action kind in decimal.
  bool WriteOutlines(const std::vector<std::string>& entries,
                     const std::vector<std::string>* attachments,
                     const std::vector<std::string>* descriptions);
  bool WriteEmbeddedFiles(const std::vector<std::string>& files,
                          const std::vector<std::string>* descriptions);
  // The /A entry of one action kind on a target; empty when the kind
  // writes nothing.  Its strings are plain (the object that holds it
  // encrypts them as it is written).
  std::string LinkAction(std::int32_t kind, const std::string& target,
                         const std::vector<std::string>* attachments) const;
  // Signature request of the job's signature call (the page is the current
  // page) and of the PDF options.  False (and "Invalid certificate") when
  // the options can't be read; the values read so far stay.
  void SetSignature(const pdf_sign_request& request);
  bool SetSignatureOptions(const pdf_sign_request& request, const std::string& style_text,
                           const std::string& page_text);
  const pdf_sign_request& SignatureRequest() const { return sign_; }
  // Why the document was not signed, when the writer itself refused.
  const std::string& SignRefusal() const { return sign_refusal_; }

  // ---- low level ----------------------------------------------------------
  // Every object is written as BeginObject, then its text with Write and
  // its stream's bytes with WriteStreamBytes, up to the next object (or the
  // cross-reference table).  Callers write strings plain, literal "(...)"
  // or hex "<...>": in an encrypted document Write encrypts each string of
  // an object's text for that object (the encryption dictionary's own
  // excepted), and WriteStreamBytes the stream's bytes.
  void Write(std::string_view text, bool line_end = false);
  std::int32_t AllocObject();
  // Records the current offset as the start of the object and writes "n 0 obj".
  void BeginObject(std::int32_t number, bool line_end = true);
  // Bytes of the open object's stream, whole or in pieces, the last one
  // with `last`; the stream's /Length is EncryptedSize of them all.
  void WriteStreamBytes(std::string_view bytes, bool last = true);
  device_point DeviceToPdf(std::int32_t x, std::int32_t y) const;
  std::string GetContent() const { return content_; }
  std::int32_t ContentLength() const { return static_cast<std::int32_t>(content_.size()); }
  void SetContent(std::string_view text);
  void AppendContent(std::string_view text);
  // Content beyond this many bytes is deflated into a private temporary
  // file as the page is drawn, so a page of millions of drawings holds no
  // more memory than a small one; GetContent then holds only the rest.
  void SetContentSpill(std::size_t bytes) { content_spill_ = bytes; }
  void PdfError(const std::string& message) const;
  void PdfNotImplemented(const std::string& what) const;
  // Writes the rest of a stream object: `dict_open` + "/Length n" (+ the
  // filters when compressing, ASCII85 on top when that is on) + " >>", then
  // "stream", the bytes (encrypted for the object), "endstream", "endobj".
  void WriteStream(std::int32_t object_number, std::string_view data, bool compress,
                   std::string_view dict_open = "<< ", int deflate_level = k_deflate_fast);

  // ---- vector graphics (pdf_vector.cpp) -----------------------------------
  struct pen_brush_ops {
    std::string ops;
    bool fill = false;
    bool stroke = false;
    std::int32_t pen_width = 1;
    std::uint32_t pen_style = 0;
    bool extended_pen = false;
  };
  pen_brush_ops SelectPenBrush(const pdf_brush* brush, const pdf_pen* pen);
  void Rectangle(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                 const pdf_pen* pen, const pdf_brush* brush);
  void RoundRect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                 std::int32_t corner_width, std::int32_t corner_height, const pdf_pen* pen,
                 const pdf_brush* brush);
  void FillRect(const device_rect& rect, const pdf_brush* brush);
  void PatBlt(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
              const pdf_brush* brush);
  void LineTo(std::int32_t from_x, std::int32_t from_y, std::int32_t to_x, std::int32_t to_y,
              std::int32_t width, rgb_color color);
  void Polyline(std::span<const device_point> points, double miter_limit, std::uint32_t join,
                std::uint32_t cap, std::int32_t width, rgb_color color);
  void PolylineTo(const device_point& current, std::span<const device_point> points,
                  double miter_limit, std::uint32_t join, std::uint32_t cap, std::int32_t width,
                  rgb_color color);
  void PolyPolyline(std::span<const device_point> points, std::span<const std::int32_t> counts,
                    double miter_limit, std::uint32_t join, std::uint32_t cap,
                    std::int32_t width, rgb_color color);
  void PolyBezier(std::span<const device_point> points, std::int32_t width, rgb_color color);
  void Polygon(std::span<const device_point> points, double miter_limit, std::int32_t fill_mode,
               const pdf_pen* pen, const pdf_brush* brush);
  void PolyPolygon(std::span<const device_point> points, std::span<const std::int32_t> counts,
                   double miter_limit, std::int32_t fill_mode, const pdf_pen* pen,
                   const pdf_brush* brush);
  void PaintPath(std::span<const device_point> points, std::span<const std::uint8_t> types,
                 const pdf_pen* pen, const pdf_brush* brush, bool stroke, bool fill,
                 std::int32_t fill_mode, double miter_limit = 10);
  void Arc(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
           std::int32_t x_start, std::int32_t y_start, std::int32_t x_end, std::int32_t y_end,
           std::int32_t direction, rgb_color color, std::int32_t width);
  void ArcTo(device_point& current, std::int32_t left, std::int32_t top, std::int32_t right,
             std::int32_t bottom, std::int32_t x_start, std::int32_t y_start,
             std::int32_t x_end, std::int32_t y_end, std::int32_t direction, rgb_color color,
             std::int32_t width);
  void AngleArc(device_point& current, std::int32_t x, std::int32_t y, std::int32_t radius,
                double start_angle, double sweep_angle, rgb_color color, std::int32_t width);
  // kind 0 pie, 1 chord, 2 full ellipse
  void ChordPie(std::int32_t kind, std::int32_t left, std::int32_t top, std::int32_t right,
                std::int32_t bottom, std::int32_t x_start, std::int32_t y_start,
                std::int32_t x_end, std::int32_t y_end, std::int32_t direction,
                const pdf_brush* brush, const pdf_pen* pen);
  // null: clip off.
  void SetClipRect(const std::vector<device_rect>* region);
  // The clip as outlines in device units, each layer intersected with the
  // ones before (see engine/job/clip_outline.h); none: clip off.
  void SetClipOutline(const job::clip_outline& outline);
  void AppendClip(std::string& text) const;
  bool ClipActive() const { return clip_active_; }
  // The pattern of a pattern brush in the document's list (added when new),
  // or -1.  `color` stays as it is: an uncoloured pattern is painted in the
  // colour its caller chose, a coloured one in its own.
  std::int32_t BrushToPattern(const pdf_brush& brush, rgb_color& color);
  // The non-stroking colour operators for pattern `index` (from
  // BrushToPattern); `color` paints an uncoloured pattern.
  void AppendPatternFill(std::string& text, std::int32_t index, rgb_color color) const;
  std::int32_t PatternCount() const { return static_cast<std::int32_t>(patterns_.size()); }

  // ---- images and form XObjects (pdf_image.cpp) ---------------------------
  // `rop` is the raster operation code (index in bits 16-23).  The source
  // rectangle is in the DIB's pixels, its rows counted from the bottom for a
  // bottom-up DIB.
  bool StretchDIBits(std::int32_t x, std::int32_t y, std::int32_t dest_width,
                     std::int32_t dest_height, const pdf_dib& dib, std::int32_t src_x, std::int32_t src_y,
                     std::int32_t src_width, std::int32_t src_height, std::uint32_t rop,
                     const pdf_brush* brush, rgb_color color);
  // A white-is-zero page of Group 4 fax data (`columns` x `rows` pixels)
  // placed as it is in an image the PDF decodes.
  bool DrawFaxImage(std::int32_t x, std::int32_t y, std::int32_t dest_width, std::int32_t dest_height,
                    std::int32_t columns, std::int32_t rows, std::string_view data);
  // A whole JPEG file of `components` 1, 3 or 4 (CMYK, `inverted` when
  // written the Adobe way) placed as it is in an image the PDF decodes.
  bool DrawJpegImage(std::int32_t x, std::int32_t y, std::int32_t dest_width, std::int32_t dest_height,
                     std::int32_t columns, std::int32_t rows, int components, bool inverted,
                     std::string_view data);
  bool DrawBitmapTransparent(std::int32_t x, std::int32_t y, std::int32_t dest_width,
                             std::int32_t dest_height, const pdf_dib& dib, std::int32_t src_x,
                             std::int32_t src_y, std::int32_t src_width,
                             std::int32_t src_height, std::int32_t transparent_index,
                             rgb_color transparent_color);
  // A monochrome bitmap as an image mask in the text colour; null: the
  // bitmap could not be read.
  void DrawBitmap(const pdf_bitmap* bitmap, std::int32_t x, std::int32_t y, std::int32_t width,
                  std::int32_t height);
  void DrawImageMask(const pdf_bitmap* bitmap, std::int32_t x, std::int32_t y,
                     std::int32_t dest_width, std::int32_t dest_height, std::int32_t first_column,
                     std::int32_t first_row, std::int32_t width, std::int32_t rows);
  bool IsNewXObject(std::int32_t n) const;
  // Marks where the drawing of form XObject n begins in the page content;
  // DrawFormXObject takes only what was drawn after it.
  void BeginFormXObject(std::int32_t n);
  void DrawFormXObject(std::int32_t n);
  std::int32_t ImageCount() const { return static_cast<std::int32_t>(images_.size()); }

  // ===== fonts and text (pdf_fonts*.cpp, pdf_text.cpp) =====================
  // This block belongs to the fonts side; the core reads fonts_ (object
  // number, used), calls WriteFont and resets last_font_/last_size_/
  // last_width_ to -1 at every page start and form XObject.
 public:
  // Where system fonts come from; null: every face that is not one of the
  // standard 14 is drawn in Helvetica.
  void SetFontProvider(pdf_font_provider* provider) { text_.provider = provider; }
  // A Windows logical font: height negative = character height, positive =
  // cell height (device units); escapement in degrees.
  void SelectFont(std::string_view face, std::uint8_t charset, bool bold, bool italic,
                  bool underline, std::int32_t height, std::int32_t width,
                  std::int32_t escapement);
  bool TextOut(std::u16string_view text, std::int32_t& x, std::int32_t y);
  // Draws a run at (x, y), the top of the character cell; x advances by the
  // run's width.  `advances` empty or one per character; of the options
  // only glyph indices (0x10) are looked at.
  bool ExtTextOut(std::u16string_view text, std::int32_t& x, std::int32_t y,
                  std::int32_t break_count, std::int32_t break_extra,
                  std::span<const std::int32_t> advances, std::uint32_t options);
  text_size TextExtent(std::u16string_view text, bool fixed);
  // The current font's baseline direction: cos and sin of its escapement
  // (counter-clockwise, exact at the right angles).
  void TextDirection(double& c, double& s) const;
  text_size TextExtentUnits(std::u16string_view text, bool fixed);
  // The factor a run without given advances is widened by to keep the
  // requested average width (1 for the natural width).
  double HorizontalScale() const;
  pdf_text_metrics GetTextMetrics() const;
  std::string GetFaceName() const;
  bool IsEquivalentFace(std::string_view requested, std::string_view obtained) const;
  font_range_list GetFontUnicodeRanges() const;
  // Leading characters (code points) that the current font shows as text.
  std::int32_t MapTextToFont(std::u32string_view text) const;
  std::int32_t CurrentFontIndex() const;
  // 0 standard font, 1 standard font through an alias, 2 system font.
  std::uint8_t FontClass() const { return text_.font_class; }
  std::string EncodeForFont(std::u32string_view text) const;
  void DrawCharAsBitmap(char32_t ch, std::int32_t& x, std::uint32_t options,
                        const std::int32_t* advance, std::int32_t height, std::int32_t width,
                        std::int32_t& y);
  // A character of U+2500-U+25FF drawn as a picture over the cell at (x,
  // y) (its top left, device units) also written there as invisible text
  // on the current font's baseline, so that it can be found and copied;
  // other characters are left as they are.
  void HiddenText(char32_t ch, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
  // Text colour and background are shared with the image masks and patterns.
  void SetTextColor(rgb_color c) { text_color_ = c; }
  void SetBkColor(rgb_color c) { bk_color_ = c; }
  void SetBkMode(bool opaque) { bk_opaque_ = opaque; }
  rgb_color TextColor() const { return text_color_; }
  // Called by the core at EndDocument for every font marked used, in list
  // order, after the patterns and XObjects.
  void WriteFont(std::size_t index);
  // The fonts of the document, in order of creation.
  const std::vector<pdf_font>& Fonts() const { return fonts_; }

 private:
  const pdf_font* current_font() const;
  const font_info& current_standard_row() const;
  const pdf_system_face* current_system_face() const;
  std::int32_t find_or_add_font(const pdf_font& f, std::shared_ptr<pdf_system_face> face);
  bool select_system_font(std::string_view face, std::int32_t height);
  // The face drawn for a request: the stand-in of a printer face nothing
  // answers to, else the face asked for.
  std::string served_name(const std::string& face) const;
  void apply_system_metrics(const sfnt_face& face, std::int32_t height);
  // The face's tables, read once per face file (see pdf_text_state::parsed_faces).
  std::shared_ptr<const sfnt_face> parsed_face(const pdf_font_source& source);
  void measure_run(std::u16string_view text, bool fixed, double em, std::int32_t& cx);
  std::int32_t char_width(char32_t ch, double em);
  double horizontal_scale(const pdf_font& font) const;
  std::int32_t cached_char_width(char32_t ch, bool per_1000 = false);
  void use_font(std::int32_t object_number);
  const pdf_system_face* standard_fallback_face();
  bool text_run(std::u16string_view units, std::int32_t& x, std::int32_t& y, std::int32_t break_count,
                std::int32_t break_extra, std::span<const std::int32_t> unit_advances, std::uint32_t options);
  std::size_t fallback_face_text(std::u32string_view text, std::span<const std::int32_t> advances, std::int32_t& x,
                                 std::int32_t& y);
  std::int32_t fallback_width_1000(char32_t ch);
  static void text_run_ops(std::string& out, const std::string& bytes, std::size_t bytes_per_char,
                           std::span<const std::int32_t> kerning, bool array_form);
  std::int32_t cid_run_length(std::u32string_view text, bool glyph_indices) const;
  std::int32_t cid_companion();
  void write_truetype_font(const pdf_font& f, const pdf_system_face& face);
  void write_cid_font(const pdf_font& f, const pdf_system_face& face);
  void write_font_descriptor(std::int32_t object, const std::string& name, std::int32_t flags,
                             const sfnt_face& face, std::int32_t font_file);
  void write_font_file(std::int32_t object, const std::vector<std::uint8_t>& file);
  void write_hidden_text_font(const pdf_font& f);

  std::vector<pdf_font> fonts_;
  std::int32_t last_font_ = -1, last_size_ = -1, last_width_ = -1;
  // Character spacing in force (thousandths of a text unit); unknown where
  // a page or form XObject begins (last_font_ is -1 there).
  static constexpr std::int64_t k_unknown_spacing = INT64_MIN;
  std::int64_t last_spacing_ = k_unknown_spacing;
  // The text colour the last run left set, and the content length then.
  rgb_color last_text_color_ = 0;
  std::size_t text_color_end_ = std::size_t(-1);
  rgb_color text_color_ = 0;
  bool bk_opaque_ = false;
  rgb_color bk_color_ = 0xFFFFFF;
  pdf_text_state text_;
  // The font of invisible text (0: none yet) and the codes written with it.
  std::int32_t hidden_font_ = 0;
  std::bitset<256> hidden_codes_;
  // ===== end of fonts and text ===============================================

 private:
  friend struct pdf_out_test_access;

  // core
  void write_raw(const char* data, std::size_t size);
  void flush_output();
  void write_pieces(const char* data, std::size_t size);
  void fail_write(const std::string& what);
  void write_info();
  void write_catalog(const std::string& options, const pdf_device_mode* dm);
  void write_xref_and_trailer();
  void write_end_objects(const std::string& options, const pdf_device_mode* dm);
  void end_page();
  // Closes the file; after a failed write a partial regular file is removed.
  void close_output();
  void append_resources(std::string& out) const;  // page and form resources body
  void append_font_resources(std::string& out) const;
  void reset_text_origin() { text_x_ = 0; text_y_ = 0; }
  std::string file_identifier();
  std::string pdf_date() const;
  std::int32_t page_height_units() const;

  // encryption
  // The bytes encrypted for an object (unchanged when not encrypted).
  std::string EncryptForObject(std::string_view bytes, std::int32_t object_number) const;
  // Ends the object being written (what a string never closed held goes
  // out as it came).
  void close_object();
  void WriteEncryptDictionary();
  void write_encrypt_dictionary_r6();

  // vector helpers
  // Strokes an arc of ellipse (cx, cy, rx, ry) from `start` over `sweep`
  // degrees; with `current`, from there with a line and updating it.
  void stroke_arc(device_point* current, std::int32_t cx, std::int32_t cy, std::int32_t rx,
                  std::int32_t ry, double start, double sweep, rgb_color color, std::int32_t width);
  // One subpath per count ("h" after each when closing); counts that run
  // past the points end the list.
  void append_subpaths(std::string& text, std::span<const device_point> points,
                       std::span<const std::int32_t> counts, bool close) const;
  void finish_figure(std::string& text);
  void begin_figure(std::string& text) const;
  void write_pattern(std::size_t index);

  // image helpers
  // An inline image in the DIB's own colours, from row `top` (counted from
  // the top) and column `x`; from "BI" to "EI".
  static void append_colour_image(std::string& text, const pdf_dib& dib, std::int64_t top, std::int32_t x,
                                  std::int32_t width, std::int32_t height);
  // Stores an image XObject (dictionary entries without /Length) and
  // appends its use to `text`.
  void add_image_xobject(std::string& text, std::string dictionary, std::string_view data);
  // The same, as an image XObject once past the inline-image size (one-bit
  // images: pages of raster rows).
  void append_image(std::string& text, const pdf_dib& dib, std::int64_t top, std::int32_t x, std::int32_t width,
                    std::int32_t height);
  // Stores an image XObject; its number for "/Im<n> Do".
  std::size_t store_image_xobject(std::string dictionary, std::string_view data);
  // A one-bit stencil of packed rows painting the samples of value
  // `painted` in the current fill colour: inline while small, else an
  // image XObject.
  void append_mask(std::string& text, std::string_view bits, std::int32_t width, std::int32_t height,
                   int painted);
  // An image of already encoded data over the destination box.
  bool place_encoded_image(std::int32_t x, std::int32_t y, std::int32_t dest_width, std::int32_t dest_height,
                           std::string dictionary, std::string_view data);
  void write_form_xobject(std::size_t index);
  // Writes image `index` once, with `data` as its stream.
  void write_image_xobject(std::size_t index, std::string_view data);

  pdf_out_services services_;
  std::string content_;
  // page content spilled so far (pdf_out_content.cpp)
  struct content_spill;
  std::shared_ptr<content_spill> spill_;
  std::size_t content_spill_ = std::size_t(1) << 20;
  void spill_content();
  void write_spilled_content();
  std::string page_content_head() const;
  std::string stream_dictionary(std::string_view dict_open, std::size_t length, bool compress) const;

  // clip
  device_rect clip_bounds_{};
  bool clip_active_ = false;
  std::string clip_ops_;

  std::string variable_context_;
  std::string file_name_ = "Tessara_Output.PDF";
  bool unique_name_ = true;
  bool name_expanded_ = false;
  std::string overwrite_policy_ = "Overwrite";
  bool compress_ = true;
  bool ascii85_ = false;
  std::string producer_version_;

  std::int32_t catalog_obj_ = 0, outlines_obj_ = 0, pages_obj_ = 0, procset_obj_ = 0,
               colorspace_obj_ = 0, info_obj_ = 0;
  std::int32_t page_obj_ = 0, contents_obj_ = 0;
  std::int32_t resolution_ = 600;
  std::int32_t x_offset_ = 0, y_offset_ = 0;
  std::int32_t encrypt_obj_ = 0;

  // output
  int fd_ = -1;  // the output's descriptor, or standard output's
  files::output_file output_;
  bool hold_name_ = false;
  // Standard output, a device or a FIFO: written as a printer's port is.
  spool::RawPort device_;
  bool to_stdout_ = false;
  std::string opened_name_;
  std::string out_buf_;
  std::int64_t offset_ = 0;
  bool write_failed_ = false;
  std::string last_error_;
  // offsets by object number - 1; -1: handed out but never written
  std::vector<std::int64_t> xref_;
  std::int32_t last_object_ = 0;

  std::vector<pattern_type> patterns_;
  std::vector<xObj_type> forms_;
  std::vector<image_xObj_type> images_;
  std::size_t page_first_image_ = 0;     // images_ from here on are the page's
  std::int32_t form_mark_n_ = -1;        // form XObject being drawn
  std::size_t form_mark_pos_ = 0;        // where its drawing began

  std::int32_t text_x_ = 0, text_y_ = 0;  // text line origin

  std::vector<std::int32_t> pages_;
  std::int32_t page_width_ = 2100, page_height_ = 2970;
  bool page_turned_ = false;
  std::string file_id_;

  // security
  std::string user_password_, owner_password_;
  std::int32_t permissions_ = -64;
  pdf_cipher cipher_ = pdf_cipher::aes256;
  std::string file_key_;  // 32 bytes (AES-256) or 5 (RC4) when encrypted
  // The object being written (0: none) and, when it is encrypted, its
  // strings' and its stream's ciphers.
  std::int32_t open_object_ = 0;
  std::unique_ptr<object_string_cipher> object_strings_;
  std::unique_ptr<object_cipher> stream_cipher_;

  std::string title_, subject_, author_, keywords_;

  // links, outlines, embedded files, signature (pdf_links.cpp, pdf_sign.cpp)
  struct destination {
    std::int32_t page = 0;  // page object
    double top = 0;         // points from the bottom
  };
  struct deferred_annots {
    std::int32_t page_index = 0;  // 0-based
    std::int32_t array_obj = 0;
    std::string entries;          // the array's body
    std::int32_t field_obj = 0;   // the empty SIGN field of the page, or 0
    std::string field;            // its dictionary entries
    std::size_t value_at = std::string::npos, value_length = 0;  // its "/V n 0 R" once signed
  };
  std::string annotation_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) const;
  // Appends the /Annots entry to the page dictionary and writes (or, while
  // a signature is pending, keeps) the page's annotation objects.
  // `existing` gives the entries a taken-in page had already, written for
  // the array object it is given.
  using annotation_source = std::function<std::string(std::int32_t)>;
  void page_annotations(std::string& page_dict, const annotation_source& existing = {});
  class import_writer;
  // Entries of a taken-in document's catalog that lead into its own pages
  // (its outlines, named destinations, page labels), with their values as
  // written here; the catalog keeps each that this document does not set.
  std::vector<std::pair<std::string, std::string>> imported_catalog_;
  // The taken-in file's own document information (Title, Author, ...), its
  // strings' bytes; a setting of this document's own comes first.
  std::vector<std::pair<std::string, std::string>> imported_info_;
  std::string imported_catalog_entry(std::string_view key) const;
  void write_annotation_objects();
  void write_outlines_root();
  void write_names();
  void append_catalog_links(std::string& catalog, bool page_mode_given) const;
  void append_catalog_acroform(std::string& catalog);
  void write_acroform();
  std::string outline_title(std::string_view utf8) const;
  std::string pdf_date_of(std::int64_t when) const;
  // signing (pdf_sign.cpp): the signature objects before the end objects,
  // and the byte range filled in once the file is complete.
  void prepare_signature();
  std::int32_t finish_signature();
  struct sign_state;
  std::int32_t make_signature(sign_state& state);
  // Text at file offset `at` that a failed signing overwrites with
  // `unsigned_text` (padded with blanks to the same length).
  void on_signing_failure(std::int64_t at, std::size_t length, std::string unsigned_text);
  std::string signature_appearance(double width, double height) const;
  // The picture of a visible signature, or "" when none is set or loads.
  std::string signature_picture(double width, double height) const;

  std::vector<anchor_type> anchors_;
  std::vector<std::pair<std::string, destination>> destinations_;
  std::vector<std::string> pending_destinations_;  // named while no page was open
  void place_pending_destinations();
  std::vector<deferred_annots> pending_annots_;
  std::int32_t first_outline_ = 0, last_outline_ = 0, outline_count_ = 0;
  std::int32_t names_obj_ = 0, embedded_obj_ = 0;
  std::vector<std::string> embedded_names_;  // name-tree entries "(name) n 0 R"
  std::int32_t sig_field_obj_ = -1;  // the document's empty signature field
  std::int32_t acroform_obj_ = 0;
  std::int32_t acroform_field_ = 0;  // the field the AcroForm names
  pdf_sign_request sign_;
  std::string sign_refusal_;
  std::shared_ptr<sign_state> signing_;        // a signature to place
  std::shared_ptr<sign_state> signing_final_;  // placed, to be made once the file is closed
  bool signed_field_ = false;
  const std::vector<std::string>* attachments_of_page_ = nullptr;
};

}  // namespace tessara::output
