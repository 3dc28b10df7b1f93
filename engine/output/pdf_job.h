// pdf_job_class: the job whose output device is a PDF file.  It answers the
// job engine's device operations itself and turns them into calls of its one
// pdf_out writer; device contexts are two small handles into state records
// of the job (1 the page, 2 the memory context of CreateCompatibleDC).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job/glyph_ranges.h"
#include "engine/job/zt_job.h"
#include "engine/output/mail/job_email.h"
#include "engine/output/pdf_out.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/types.h"

namespace tessara::output {

// The pseudo device context handles.
inline constexpr gdi::Hdc kPageDC{1};
inline constexpr gdi::Hdc kMemoryDC{2};

// The drawing state of one pseudo device context.
struct pdf_dc_state {
  std::int32_t bk_mode = 0;  // 2 opaque
  gdi::ColorRef text_color = 0, bk_color = 0;
  std::int32_t stretch_mode = 0;
  std::int32_t map_mode = 0;
  gdi::HFont font{};
  gdi::HPen pen{};
  gdi::HBrush brush{};
  gdi::HBitmap bitmap{};
  std::optional<std::vector<device_rect>> clip;  // none: no clip region
  std::int32_t fill_mode = 0;
  float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;  // transform
  gdi::Point window_org, window_ext, viewport_org, viewport_ext;
  std::int32_t arc_direction = 0;
  std::uint32_t text_align = 0;
  std::int32_t break_count = 0, break_extra = 0;
  gdi::Point position;
  double miter_limit = 0;
  gdi::Hdc real_dc{};  // a real context while a path is recorded
  bool real_in_use = false;
  std::int32_t rop2 = 0;
};

// The e-mail request the options fill; it is completed at the end of the
// document and handed to the mail sender.
using pdf_email_request = job_email_request;

// The signature request of the "cert" options.
struct pdf_signature_request {
  std::string file, author, reason, password, style, image, page;
  std::string key_file;  // "cert_key": a PEM key kept apart from the certificate
  std::string width = "1in", height = "1in", x = "1in", y = "1in";
};

class pdf_job_class : public job::zt_job {
 public:
  // `options`: the text after "PDF://" (empty when made otherwise).
  explicit pdf_job_class(std::string options = {});
  ~pdf_job_class() override;

  // ---- job-level operations ----
  bool WantsPreview() override;
  std::string DefaultFixedFace() override;
  std::string DefaultProportionalFace() override;
  gdi::Hdc CreateJobDC(bool information_only) override;
  void InitRawMode() override;
  void InitJobSettings() override;
  bool WriteRaw(std::string_view data) override;
  std::vector<std::string> PostScriptDevice() override;
  job::output_form OutputForm() override { return job::output_form::pdf; }
  bool PlaceTurnedPostScript(int fd, std::string& why) override;
  bool GetPrinterSetup() override;
  std::string GetDeviceName() override;
  bool ChoosePrinter() override;
  std::optional<spool::DevModeBlock> GetDefaultDevMode() override;

  // ---- document and pages ----
  int StartDoc(gdi::Hdc dc) override;
  int StartPage(gdi::Hdc dc) override;
  int EndPage(gdi::Hdc dc) override;
  int EndDoc(gdi::Hdc dc) override;
  bool DeleteDC(gdi::Hdc dc) override;
  // Copies the device mode (or the default one) and makes the writer;
  // answers handle 1.
  gdi::Hdc CreateDC(std::string_view driver, std::string_view device, std::string_view output,
                    const spool::DevModeBlock* dev_mode) override;
  gdi::Hdc CreateCompatibleDC(gdi::Hdc dc) override;
  gdi::Hdc ResetDC(gdi::Hdc dc, const spool::DevModeBlock& dev_mode) override;
  bool PrintDlg(job::print_dialog_type& dialog) override;

  // Plays an enhanced metafile into the page (pdf_emf.cpp).
  bool PlayMetafile(gdi::Hdc dc, std::span<const uint8_t> emf, const gdi::Rect& where) override;

  // ---- drawing and device operations (pdf_device_job.cpp) ----
  bool DrawBitmapColorMask(gdi::Hdc dc, gdi::HBitmap bitmap, gdi::ColorRef color, const gdi::Rect& where) override;
  bool DrawTransparentBitmap(gdi::Hdc dc, gdi::HBitmap bitmap, gdi::ColorRef transparent,
                             const gdi::Rect& where) override;
  int EnumFontFamiliesEx(gdi::Hdc dc, const gdi::LogFont& request, const job::font_enum_proc& proc) override;
  gdi::Handle SelectObject(gdi::Hdc dc, gdi::Handle object) override;
  bool GetTextMetrics(gdi::Hdc dc, gdi::TextMetric& out) override;
  std::string GetTextFace(gdi::Hdc dc) override;
  std::string GetFontFaceName(gdi::Hdc dc) override;
  int SetBkMode(gdi::Hdc dc, int mode) override;
  int GetBkMode(gdi::Hdc dc) override;
  gdi::ColorRef SetTextColor(gdi::Hdc dc, gdi::ColorRef color) override;
  gdi::ColorRef GetTextColor(gdi::Hdc dc) override;
  gdi::ColorRef SetBkColor(gdi::Hdc dc, gdi::ColorRef color) override;
  gdi::ColorRef GetBkColor(gdi::Hdc dc) override;
  int GetDeviceCaps(gdi::Hdc dc, int index) override;
  int32_t DeviceCapabilities(std::string_view device, std::string_view port, uint16_t capability,
                             std::vector<uint8_t>* out, const spool::DevModeBlock* dev_mode) override;
  bool TextOutA(gdi::Hdc dc, int32_t x, int32_t y, std::string_view text) override;
  bool TextOutW(gdi::Hdc dc, int32_t x, int32_t y, std::u16string_view text) override;
  bool ExtTextOutA(gdi::Hdc dc, int32_t x, int32_t y, uint32_t options, const gdi::Rect* rect,
                   std::string_view text, std::span<const int32_t> dx) override;
  bool ExtTextOutW(gdi::Hdc dc, int32_t x, int32_t y, uint32_t options, const gdi::Rect* rect,
                   std::u16string_view text, std::span<const int32_t> dx) override;
  int SetMapMode(gdi::Hdc dc, int mode) override;
  int GetMapMode(gdi::Hdc dc) override;
  int GetStretchBltMode(gdi::Hdc dc) override;
  int SetStretchBltMode(gdi::Hdc dc, int mode) override;
  bool DrawsCompressedImages() override;
  // The writer keeps no page: for the page context this is the recording of
  // the page kept for jobs that want one (null otherwise, and for the memory
  // context).
  gdi::Hdc DrawnPageDC(gdi::Hdc dc) override;
  static bool is_pseudo_dc(gdi::Hdc dc) { return dc == kPageDC || dc == kMemoryDC; }
  bool DrawCompressedImage(gdi::Hdc dc, const gdi::Rect& where, image::compressed_page& page) override;
  bool StretchBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, gdi::Hdc src, int32_t sx, int32_t sy,
                  int32_t sw, int32_t sh, uint32_t rop) override;
  int StretchDIBits(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx, int32_t sy, int32_t sw,
                    int32_t sh, std::span<const uint8_t> packed_dib, uint32_t rop) override;
  int Escape(gdi::Hdc dc, int escape, std::span<const uint8_t> in, gdi::Point* out) override;
  bool Rectangle(gdi::Hdc dc, int32_t left, int32_t top, int32_t right, int32_t bottom) override;
  bool FillRect(gdi::Hdc dc, const gdi::Rect& rect, gdi::HBrush brush) override;
  bool DPtoLP(gdi::Hdc dc, std::span<gdi::Point> points) override;
  int ExtEscape(gdi::Hdc dc, int escape, std::span<const uint8_t> in, std::vector<uint8_t>* out) override;
  gdi::Handle GetCurrentObject(gdi::Hdc dc, gdi::ObjType type) override;
  bool GetTextExtentPointA(gdi::Hdc dc, std::string_view text, gdi::Size& out) override;
  bool GetTextExtentPoint32A(gdi::Hdc dc, std::string_view text, gdi::Size& out) override;
  bool GetTextExtentPoint32W(gdi::Hdc dc, std::u16string_view text, gdi::Size& out) override;
  bool GetTextExtentPointW(gdi::Hdc dc, std::u16string_view text, gdi::Size& out) override;
  bool GetTextExtentExPointW(gdi::Hdc dc, std::u16string_view text, int32_t max_extent, int32_t* fit,
                             std::vector<int32_t>* partial, gdi::Size& out) override;
  bool DrawMonoBitmap(gdi::Hdc dc, gdi::HBitmap bitmap, int32_t height, int32_t width, int32_t y,
                      int32_t x) override;
  bool SetTextJustification(gdi::Hdc dc, int32_t extra, int32_t count) override;
  bool IsEquivalentFace(std::string_view requested, std::string_view obtained) override;
  bool GetFontRanges(gdi::Hdc dc, job::char_ranges& out) override;
  uint32_t GetGlyphOutlineA(gdi::Hdc dc, uint32_t code, uint32_t format, gdi::GlyphMetrics& metrics,
                            std::vector<uint8_t>* buffer, const gdi::Mat2& transform) override;
  uint32_t GetGlyphOutlineW(gdi::Hdc dc, uint32_t code, uint32_t format, gdi::GlyphMetrics& metrics,
                            std::vector<uint8_t>* buffer, const gdi::Mat2& transform) override;
  uint32_t GetGlyphIndex(gdi::Hdc dc, char32_t c) override;
  // False: the writer cannot look at glyphs, so a fallback face is chosen
  // by its coverage alone.
  bool IsMissingGlyph(gdi::Hdc dc, std::u16string_view text) override;
  std::string GetTextFaceString(gdi::Hdc dc) override;
  bool MoveToEx(gdi::Hdc dc, int32_t x, int32_t y, gdi::Point* old) override;
  bool LineTo(gdi::Hdc dc, int32_t x, int32_t y) override;
  int SetPolyFillMode(gdi::Hdc dc, int mode) override;
  bool Polygon(gdi::Hdc dc, std::span<const gdi::Point> points) override;
  bool PolyPolygon(gdi::Hdc dc, std::span<const gdi::Point> points, std::span<const int32_t> counts) override;
  bool Polyline(gdi::Hdc dc, std::span<const gdi::Point> points) override;
  bool PolyPolyline(gdi::Hdc dc, std::span<const gdi::Point> points, std::span<const uint32_t> counts) override;
  bool PolyBezier(gdi::Hdc dc, std::span<const gdi::Point> points) override;
  bool PolyBezierTo(gdi::Hdc dc, std::span<const gdi::Point> points) override;
  bool PolylineTo(gdi::Hdc dc, std::span<const gdi::Point> points) override;
  int SelectClipRgn(gdi::Hdc dc, gdi::HRgn region) override;
  int SelectClipOutline(gdi::Hdc dc, gdi::HRgn region, const job::clip_outline& outline) override;
  bool SetMiterLimit(gdi::Hdc dc, float limit, float* old) override;
  bool BeginPath(gdi::Hdc dc) override;
  bool FlattenPath(gdi::Hdc dc) override;
  bool EndPath(gdi::Hdc dc) override;
  int GetPath(gdi::Hdc dc, gdi::PathData& out) override;
  bool CloseFigure(gdi::Hdc dc) override;
  bool AbortPath(gdi::Hdc dc) override;
  bool FillPath(gdi::Hdc dc) override;
  bool StrokePath(gdi::Hdc dc) override;
  bool StrokeAndFillPath(gdi::Hdc dc) override;
  gdi::HBitmap CreateDIBitmap(gdi::Hdc dc, std::span<const uint8_t> packed_dib) override;
  uint32_t GetFontLanguageInfo(gdi::Hdc dc) override;
  uint32_t SetTextAlign(gdi::Hdc dc, uint32_t flags) override;
  uint32_t GetCharacterPlacementA(gdi::Hdc dc, std::string_view text, int32_t max_extent,
                                  gdi::CharacterPlacement& out, uint32_t flags) override;
  uint32_t GetCharacterPlacementW(gdi::Hdc dc, std::u16string_view text, int32_t max_extent,
                                  gdi::CharacterPlacement& out, uint32_t flags) override;
  gdi::HBitmap CreateCompatibleBitmap(gdi::Hdc dc, int32_t width, int32_t height) override;
  bool PatBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rop) override;
  bool GetCurrentPositionEx(gdi::Hdc dc, gdi::Point& out) override;
  bool TransparentBlt(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, gdi::Hdc src, int32_t sx, int32_t sy,
                      int32_t sw, int32_t sh, gdi::ColorRef transparent) override;

  // An overlay page is drawn into a form once per document and each page
  // after refers to it.
  bool PlayOverlay(gdi::Hdc dc, int page) override;

  // Outlines, attachments, signature requests and link targets.
  bool AddIndexEntry(const std::string& text, uint8_t action, const std::string& target) override;
  bool AddAttachment(const std::string& file, const std::string& description) override;
  bool AddSignature(const gdi::Rect& position, const std::string& image, bool visible,
                    const std::vector<std::string>& texts) override;
  bool AddAnchor(int32_t x, int32_t y, const std::string& target, int32_t height, int32_t width) override;
  bool AddDestination(const std::string& name, int32_t x, int32_t y) override;
  // Whether the job's data may name a certificate or key file: not when the
  // job came from outside the machine.
  bool MayNameCertificate() const;

  // Reads the option text into the job and its writer; false when the set-up
  // was refused.
  bool ParsePdfOptions(std::string text);

  // ---- what the options and the document set ----
  const std::string& OptionText() const { return options_; }
  pdf_out* Writer() { return writer_.get(); }
  const spool::DevMode& DeviceMode() const { return device_mode_; }
  const std::vector<std::string>* Outlines() const { return outlines_.get(); }
  const pdf_email_request& EmailRequest() const { return email_; }
  bool EmailWanted() const { return email_wanted_; }
  bool ViewWanted() const { return view_; }
  const pdf_signature_request& Signature() const { return signature_; }
  // The document information of the last ParsePdfOptions.
  std::string user_password, owner_password, permissions = "PMCA";
  // AES-256 unless the profile's "pdf-encryption" or the "encryption" option says rc4.
  pdf_cipher cipher_ = pdf_cipher::aes256;
  std::string title, subject, author, keywords;
  // Catalog options of the markup's JOBOPTIONS (key=value?key=value).
  std::string JobOptions;

  // The drawing state of a pseudo handle (null for any other handle).
  pdf_dc_state* State(gdi::Hdc dc);

  // The page size (tenths of a millimetre, portrait) of a device mode: the
  // paper code's size, its own size for user-defined paper, Letter for an
  // unknown code.
  static void PaperSizeOf(const spool::DevMode& dm, std::int32_t& width, std::int32_t& length);
  // The 156-byte default device mode (Letter, portrait, one copy).
  static spool::DevMode DefaultDeviceMode();

 private:
  void apply_page_size();
  // The text field an option key sets; null for other keys.
  std::string* text_option(std::string_view key);
  void abandon_document();
  void make_writer();
  gdi::Hdc make_page_dc(const spool::DevMode* device_mode);
  // The context a slot passes to the device layer: a real context given as
  // such, or the one a pseudo context owns while a path is recorded; null
  // when the pseudo context draws into the PDF.
  gdi::Hdc real_of(gdi::Hdc dc);
  // A memory context compatible with the screen, for font questions.
  gdi::Hdc screen_dc();
  template <class F>
  auto with_screen_font(gdi::Hdc dc, F&& call);
  void not_implemented(int code);
  bool draw_transparent(gdi::HBitmap bitmap, std::int32_t index, gdi::ColorRef color, const gdi::Rect& where);
  bool draw_text(gdi::Hdc dc, int32_t x, int32_t y, std::u16string_view text, bool ext, uint32_t options,
                 std::span<const int32_t> dx, const gdi::Rect* rect);
  text_size drawn_extent(std::u16string_view text) const;
  bool extent(gdi::Hdc dc, std::u16string_view text, gdi::Size& out);
  bool draw_bezier(gdi::Hdc dc, std::span<const gdi::Point> points);
  // Paints the path recorded on the page context with its pen and brush.
  bool paint_path(gdi::Hdc dc, bool stroke, bool fill);
  bool blit_dib(gdi::Hdc dc, int32_t x, int32_t y, int32_t w, int32_t h, const pdf_dib& dib, int32_t sx,
                int32_t sy, int32_t sw, int32_t sh, uint32_t rop);
  void wire_services();

  // ---- the recording of the page (pdf_shadow.cpp) ----
  // While a page is open and the job wants its drawn page, everything drawn
  // on the page context is drawn on a recording context too, so that what
  // lies beneath a drawing can be read back.
  // The recording of `dc`'s page, started on first use; null when none is kept.
  gdi::Dc* shadow_of(gdi::Hdc dc);
  // Does `draw` on the recording when `dc` is the page context and one is kept.
  template <class F>
  void tee(gdi::Hdc dc, F&& draw) {
    if (gdi::Dc* d = shadow_of(dc)) draw(*d);
  }
  void start_shadow();
  void end_shadow();
  // The bitmap selected in `src` (a pseudo or a real context), drawn on the
  // recording by `blit(recording, source context)`.
  void tee_from(gdi::Hdc dc, gdi::Hdc src, const std::function<void(gdi::Dc&, gdi::Dc&)>& blit);
  // A monochrome bitmap's 0 bits in the text colour, the rest left as it is.
  void tee_mono(gdi::Hdc dc, gdi::HBitmap bitmap, const gdi::Rect& where);
  // A bitmap without its pixels of a palette index (`index` >= 0) or a colour.
  void tee_transparent(gdi::Hdc dc, gdi::HBitmap bitmap, std::int32_t index, gdi::ColorRef color,
                       const gdi::Rect& where);
  gdi::Hdc shadow_{};
  gdi::Hdc shadow_source_{};  // a memory context for blits from the memory pseudo context
  bool page_open_ = false;
  // Nothing is recorded while a metafile plays into the PDF (it plays into
  // the recording on its own), nor for the rest of a page whose recording
  // could no longer follow it.
  bool shadow_paused_ = false, shadow_lost_ = false;
  void end_of_document_mail();

  friend std::unique_ptr<job::zt_job> MakePdfJob(std::string_view options);
  std::string options_;
  bool named_by_print_to_ = false;  // the file name has been through the output naming
  std::unique_ptr<pdf_out> writer_;
  std::string page_buffer_;  // a compressed page's data read from its file
  bool document_open_ = false;  // BeginDocument ran and EndDocument has not
  bool document_done_ = false;
  bool write_failure_noted_ = false;  // the reason of a failed write is logged once
  void note_write_failure();
  // The end of the document for drawn and turned pages alike: its outlines,
  // attachments, catalog, encryption and signature, its mail, its name.
  // 1, or 0 with the reason in end_failure_ (and the log).
  int end_document(bool count_pages);
  std::string end_failure_;
  int split_part_ = 0;  // documents begun after the first (split jobs)  // EndDoc ran: a further StartDoc needs a new writer
  spool::DevMode device_mode_ = DefaultDeviceMode();
  std::string doc_output_name_;
  pdf_dc_state dc_[2];
  gdi::Hdc screen_dc_{};
  std::unique_ptr<std::vector<std::string>> outlines_;
  std::unique_ptr<std::vector<std::string>> attachments_, descriptions_;
  pdf_email_request email_;
  bool email_wanted_ = false;
  bool signature_refused_ = false;  // the options asked for a signature that cannot be placed
  bool view_ = false;
  pdf_signature_request signature_;
  // Form numbers of the writer by what was drawn: the overlay page and the
  // paper and placement it was fitted to.
  std::map<std::tuple<int, int32_t, int32_t, int32_t, int32_t, std::string>, std::int32_t> overlay_forms_;
};

// What a pattern brush's record refers to while the brush is used.
struct pdf_pattern_storage {
  pdf_bitmap bitmap;
  pdf_dib dib;
};

// The pen and brush objects of the device layer as the writer reads them.
pdf_pen PdfPenOf(gdi::HPen handle);
pdf_brush PdfBrushOf(gdi::HBrush handle, pdf_pattern_storage& pattern);
// A bitmap of the device layer as the writer's image record (a view of it).
pdf_dib PdfDibOf(const gdi::Bitmap& bitmap, bool bottom_up);

// Whether the job arrived from outside the machine (raw TCP, LPD, FTP, a
// watched folder).  The job record carries no such mark yet, so every job
// counts as local until it does.
bool job_from_outside(const job::zt_job& job);

// The background mode the recording of a page takes for the page context's.
int RecordedBkMode(int mode);

// The job of a "PDF://" print-to name, from the option text after the scheme.
std::unique_ptr<job::zt_job> MakePdfJob(std::string_view options);

}  // namespace tessara::output
