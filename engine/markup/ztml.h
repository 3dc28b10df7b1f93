// ZTML, the markup of text jobs: HTML-like tags in angle brackets whose
// parameters are written as word "=" value.  One reader per job holds the
// state of the tags being read; it draws through the job's device
// operations, so markup prints to every output the job can make.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job/zt_job.h"
#include "engine/markup/tables.h"

namespace tessara::markup {

// Tag numbers: the index in TagNames; kUnknownTag for any other name.
enum tag_number : int {
  t_doctype, t_html, t_body, t_xmp, t_listing, t_plaintext, t_pre, t_head, t_pagesize, t_b,
  t_u, t_i, t_goto, t_hr, t_font, t_img, t_barcode, t_base, t_br, t_sup,
  t_sub, t_legacy, t_ztml, t_p, t_div, t_big, t_small, t_h1, t_h2, t_h3,
  t_h4, t_h5, t_h6, t_meta, t_replace, t_line, t_table, t_tbody, t_tr, t_td,
  t_strong, t_formfeed, t_labelfeed, t_th, t_index, t_attach, t_tail, t_arctext, t_passthru, t_signature,
  t_a, t_span, t_title, t_form, t_applet, t_script, t_style, t_center, t_env, t_draw,
  kUnknownTag
};
extern const std::array<std::string_view, kUnknownTag> TagNames;

// The number of a tag name (compared without regard to case).
int FindTag(std::string_view name);

// Kinds of saved text settings.
enum settings_kind : uint8_t { k_font, k_div, k_p, k_sup, k_sub, k_table, k_cell, k_span };

struct stack_item {
  uint8_t kind = 0;
  bool cell_size = true;
  float point_size = 12;
  double pitch = 0;
  std::string face;
  gdi::ColorRef text_color = gdi::black, back_color = gdi::white;
  double line_height = 0;
  int32_t escapement = 0;
  uint8_t align = 5, wrap = 1;
  bool bold = false, italic = false, underline = false, rtl = false;
  int32_t margin_right = 0, margin_left = 0;
};

struct rule_settings {
  int32_t thickness = 1, width = 0;
  gdi::ColorRef color = gdi::black;
  int32_t outline = -1;
  int32_t x = -32000, y = -32000;
};

struct image_settings {
  int32_t x = -32000, y = -32000;
  std::string width_text, height_text;  // as written, in image dots
  uint8_t align = 2;                    // 0 TOP, 1 MIDDLE, 2 BOTTOM
  int32_t border = 0, hspace = 0, vspace = 0;
};

struct barcode_settings {
  std::string face;
  double point_size = -1;
  std::string lead_in, lead_out, src, translation, supplement;
  uint8_t style = 9, subset = 0;
  bool bearer_bars = false, tall_guard_bars = false, guard_chars = false, caption = true;
  float bar_width = 0.012f;  // inches
  uint8_t check_mode = 2;
  int32_t rotation = 0;
  uint8_t align = 0;
  int32_t width_ratio = 2;
};

// ARCTEXT: the text and how it runs around the centre (the points are
// those of line_settings: x, y the start, x2, y2 the centre).
struct arc_text_settings {
  std::string text;
  bool counter_clockwise = false;
  uint8_t align = 0;  // 0 LEFT, 1 RIGHT, 2 CENTER
};

struct line_settings {
  int32_t thickness = 1;
  gdi::ColorRef color = gdi::black;
  int32_t x = -32000, y = -32000, x2 = -32000, y2 = -32000;
};

using job::NextPatternValue;
using job::usage_pattern;

// Value parsers of tag parameters.
int32_t ParseIntValue(std::string_view value);
// A colour as 0x00BBGGRR, or -1 (WHITEOUT: erase to white).
int64_t ParseColor(std::string_view value, int64_t fallback, bool given = true);
std::string StripQuotes(std::string_view value);
bool IsNotOff(std::string_view value);
void ParseNumberPattern(usage_pattern& pattern, std::string_view value, bool on_off = false);
// Names with their codes (paper sizes, bins, media types).
struct named_codes {
  std::vector<std::string> names;
  std::vector<int32_t> codes;
};
// A pattern of names or numbers: a name takes the code of its last match
// in the list (so the printer's own names win over the built-in ones); one
// not found takes the first code and is added to `unknown`.
void ParseNamedPattern(usage_pattern& pattern, std::string_view value, const named_codes& list,
                       std::vector<std::string>* unknown = nullptr);
// The text for a log line: values of keys that name a password are masked.
std::string MaskedValue(std::string_view name, std::string_view value);
// A tag's text for a log line, every password value masked.
std::string MaskedTagText(std::string_view tag);

int32_t CountChar(std::string_view text, char c);

// The angle of `p` seen from `c`, in degrees from 0 up to 360, clockwise
// on the page (y grows downward); 0 for the centre itself.
double PointAngle(double cx, double cy, double px, double py);

// "\x" and two hexadecimal digits become the character of that code.
std::string DecodeHexEscapes(std::string_view text);

class ztml final : public job::markup_reader {
 public:
  explicit ztml(job::zt_job& job);

  // markup_reader
  void HeaderPass(int32_t& line, int32_t& offset) override;
  void ApplyPageSetup() override;
  void BeginReplay() override;
  bool WriteText(std::string_view text, bool partial, bool utf8) override;
  void TakePageChanges(job::page_spec_changes& into) override;
  std::string TakeAutoPageLength() override;
  double DocumentTopMargin() const override { return DocumentMargins[2]; }

  // Collects tag text at `text` (at a "<", or continuing an open tag).
  // Modes: 0 carry tags out with drawing off, 1 with drawing on, 2 only
  // collect.  Returns the bytes consumed; go_on false when the job stops.
  size_t ScanTagText(std::string_view text, int mode, bool& go_on);
  bool ProcessTag(bool drawing, int& number);
  void ProcessTagParameters(std::string_view parameter, int number);

  // Text settings saved by start tags and restored by their end tags.
  void PushSettings(uint8_t kind);
  void PopSettings(uint8_t kind);
  void LineSpacingFromSize();
  void SetPageEdgesFromMargins();
  // The faces after the first comma of a FACE text become the fallback list.
  void SetFallbacksAfterComma(const std::string& faces);
  bool WriteTail() override;
  // The paper, bin and media-type names of PAGESIZE: the built-in ones, then
  // those the job's CUPS destination states.  kind: 0 paper, 1 bin, 2 media.
  const named_codes& NameList(int kind);

  // A file name from job data: "\\" as "/", relative names against the
  // BASE address or the input's folder.  `refused` for URLs, and for names
  // outside the input's folder when the job came from outside the machine.
  std::string ResolveJobPath(std::string name, bool& refused);

  // Tables (tables.cpp).
  // Lays out and draws the rows collected so far; `final` at the end tag
  // (the last row and the bottom frame).
  bool LayoutTable(int level, bool final);
  bool layout_rows(int level, bool final);
  // Whether what a table draws down to `bottom` stays on the page.
  bool table_fits(double bottom) const;
  // Draws the rows of a long outermost table collected so far.
  bool flush_table_rows();
  // The bound on table nesting: TABLE, TR, TD and TH of a table printed as
  // plain text, or a stray one; false when the tag is a table's own.
  bool flat_table_tag(int number, bool end, bool drawing, bool& go_on);

  job::zt_job& job;

  // Tag reading.
  std::string TagText;
  bool InTag = false;
  // Whether the tag read so far holds an odd number of quotes: kept as the
  // tag grows, so that a tag with an unclosed quote, which runs on to the
  // end of the document, is read in one pass and not counted again at each
  // ">" it swallows.
  bool TagQuoteOpen = false;
  int32_t TableLevel = -1;
  int32_t TableLayoutDepth = -1;
  // Tables opened beyond the nesting bound and not yet closed: their tags
  // only break the text (see flat_table_tag).
  int32_t FlatTables = 0;
  // A deque: the tables of a cell being drawn are added while the
  // layout of the outer table holds on to its record.
  std::deque<table_type> Tables;
  bool InCell = false;
  bool InBody = false, InTail = false;
  std::string TailText;
  bool InXmp = false, InListing = false, InPlaintext = false, InPre = false, LegacyMode = false;
  uint8_t LegacyEscape = 26;
  uint8_t TagMode = 2;  // 0 "<" is text, 1 only the XMP/LISTING end tag, 2 tags
  bool DecodeEntities = true;
  bool Preformatted = false;
  bool YByBaseline = false;
  // The baseline a GOTO placed the line on (page units); a font change on
  // that line keeps it even where the text reaches above the top margin.
  double PlacedBaseline = -1e9;
  bool PitchGiven = false, LineSpacingGiven = false;
  bool SpanMode = false;
  int32_t SpanWidth = -32000;
  bool PendingLineBreak = false;
  // The last LEGACY end came with no text after it yet (see t_legacy).
  bool LegacyClosedForTags = false;
  bool SpaceDue = false;  // the last flowing run ended in a line break

  // Look-ahead state of the header pass.
  int32_t BodyStartLine = -1, BodyStartOffset = 0;
  // Unknown tags met by the header pass, with the place after each; logged
  // at its end when the replay does not run them again.
  struct held_message {
    int32_t line, offset;
    std::string text;
  };
  bool HoldUnknownTags = false;
  std::vector<held_message> HeldUnknownTags;
  bool BodyTextSeen = false, TextSeen = false, DrawingTagSeen = false;
  int32_t PageWidthColumns = -1;

  // Settings of the tags.
  std::vector<stack_item> SettingsStack;
  std::string RequestedFace;
  gdi::ColorRef DefaultTextColor = gdi::black, DefaultBackColor = gdi::white;
  int32_t DefaultEscapement = 0;
  uint8_t DefaultTextAlign = 5, DefaultWrapMode = 1;
  uint8_t TextDirection = 0;
  // Left, right, top, bottom in markup dots; -32000 not set.
  std::array<int32_t, 4> DocumentMargins{-32000, -32000, -32000, -32000};
  rule_settings RuleSettings;
  image_settings ImageSettings;
  barcode_settings BarcodeSettings;
  line_settings LineSettings;
  arc_text_settings ArcTextSettings;
  uint8_t GotoAlign = 0;
  std::string PendingGotoX, PendingGotoY;
  // What the last GOTO's rounding to a whole device unit left over (within
  // half a unit): a run of relative moves between words lands where the
  // sum of the moves does, at any resolution.
  double GotoXRemainder = 0;
  bool GotoXSet = false, GotoYSet = false;
  std::string EnvFile;
  // DRAW: a drawing a translator queued on the job (number and key).
  uint32_t DrawNumber = 0;
  std::string DrawKey;
  std::string LinkTarget;
  bool InLink = false, SavedUnderline = false;
  double LinkStartX = 0, LinkStartY = 0;
  std::string BaseAddress, BaseExtension;
  int32_t DuplexMode = -1;
  usage_pattern PaperPattern, BinPattern, MediaPattern, CopiesPattern, CollatePattern, OverlayPattern;
  std::string PaperText, MediaText, PaperLengthText, JobOptionsText, ImageFileName, PassThroughFile;
  int32_t CustomPaperWidth = -1, CustomPaperLength = -1;
  double PageOffsetX = -32000, PageOffsetY = -32000;
  int32_t PreloadSetting = -1;
  bool OverlayRequested = false, OverlayPrinted = false;
  // Overlays named after the first page's text are loaded when the text
  // replays, not by the look-ahead.
  bool DeferOverlays = false;
  // The replay runs again the set-up tags the first page took (see HeaderPass).
  bool ReplayLeadTaken = false;
  std::array<int32_t, 5> LabelGrid{};
  bool LabelsByRow = false;
  int32_t Gutter = 0;
  struct index_settings {
    std::string text, arg1;
    uint8_t action = 1;
  } IndexSettings;
  struct attach_settings {
    std::string src, desc;
  } AttachSettings;
  struct signature_settings {
    std::string author, reason, certificate, password;
    uint8_t style = 2;  // 0 SIGN, 1 INVISIBLE, 2 VISIBLE
  } SignatureSettings;
  std::string LinkName;  // A NAME: a place that "#name" links reach
  struct x_entry {
    int32_t x, column, tab_column;
  };
  struct y_entry {
    float baseline;
    int32_t line;
  };
  std::vector<x_entry> XPositionStack;
  std::vector<y_entry> YPositionStack;

 private:
  bool carry_out(int number, bool end, bool drawing);
  bool start_step(int number, bool end, bool drawing, bool& stop);
  void remake_font_keep_baseline();
  void size_change(float size);
  bool new_line();
  bool goto_move();
  bool draw_rule();
  bool draw_line();
  bool draw_image();
  // An IMG or SIGNATURE picture: resolved, loaded, sized, placed and framed.
  struct placed_image {
    std::string name;
    std::vector<uint8_t> dib;
    std::vector<uint8_t> emf;  // a metafile or PCL page, played
    int32_t transparent = -1;  // palette entry of a picture left out
    bool loaded = false, refused = false;
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t sx = 0, sy = 0, sw = 0, sh = 0;
  };
  placed_image place_image();
  bool signature_parameter(std::string_view name, std::string_view value);
  bool add_signature();
  void add_destination(bool drawing);
  // Places named before BODY: the replay starts at the body and never sees
  // them again, so they name the top of the first page.
  std::vector<std::string> LeadingNames;
  void place_leading_names();
  void add_index_entry();
  bool draw_barcode();
  bool draw_arc_text();
  bool send_pass_through();
  bool play_drawing();

  // The settings of the drawing tags, kept for the replay of the body.
  struct drawing_settings {
    rule_settings rule;
    image_settings image;
    barcode_settings barcode;
    line_settings line;
    arc_text_settings arc_text;
    signature_settings signature;
    uint8_t goto_align;
  };
  drawing_settings save_drawing_settings() const;
  void restore_drawing_settings(const drawing_settings& s);

  void drop_lead_page_changes(char c);
  bool write_env();
  int32_t ascent();
  void report_unknown(std::string_view name, std::string_view value, int number);
  bool write_run(std::u16string run, bool flowing);
  std::string carried_text(std::u16string_view text);
  // A stretch of cell text longer than this is written in pieces.
  static constexpr size_t kCellPiece = 4096;
  size_t cell_piece_end(std::string_view rest, size_t end) const;
  bool write_block(std::string_view text, bool partial, bool utf8, size_t& rest_at);
  // Writes a table cell's text; rest_at is where it stopped at the page bottom.
  // flat_open: the tables printed as plain text open where it goes on, and
  // on return where it stopped.
  bool write_cell(std::string_view text, bool header, bool utf8, size_t& rest_at, int32_t& flat_open);
  bool CellWrite = false, CellFull = false;
  std::string CellCarry;  // text of a cell drawn no further on its page
  std::array<std::optional<named_codes>, 3> name_lists_;
  std::u16string to_wide(std::string_view bytes, bool utf8);
  bool capture_table_text(std::string_view& rest, bool& go_on);
  bool in_capture() const;
};

// The job's markup reader (the table's markup maker).
std::unique_ptr<job::markup_reader> MakeMarkupReader(job::zt_job& job);

}  // namespace tessara::markup
