// The tag reader and dispatcher: tag text is collected across lines and
// blocks, looked up in the tag set, its parameters applied one by one and
// the tag carried out.
#include <algorithm>
#include <cmath>

#include "engine/input/charset.h"
#include "engine/job/char_entities.h"
#include "engine/job/glyph_fallback.h"
#include "engine/markup/ztml.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/gdi/objects.h"

namespace tessara::markup {

using job::JobDebugLog;
using job::JobLog;
using job::NearestInt;

const std::array<std::string_view, kUnknownTag> TagNames = {
    "!DOCTYPE", "HTML",   "BODY",   "XMP",     "LISTING",  "PLAINTEXT", "PRE",       "HEAD",     "PAGESIZE", "B",
    "U",        "I",      "GOTO",   "HR",      "FONT",     "IMG",       "BARCODE",   "BASE",     "BR",       "SUP",
    "SUB",      "LEGACY", "ZTML",   "P",       "DIV",      "BIG",       "SMALL",     "H1",       "H2",       "H3",
    "H4",       "H5",     "H6",     "META",    "REPLACE",  "LINE",      "TABLE",     "TBODY",    "TR",       "TD",
    "STRONG",   "FORMFEED", "LABELFEED", "TH", "INDEX",    "ATTACH",    "TAIL",      "ARCTEXT",  "PASSTHRU", "SIGNATURE",
    "A",        "SPAN",   "TITLE",  "FORM",    "APPLET",   "SCRIPT",    "STYLE",     "CENTER",   "ENV",
    "DRAW"};

int FindTag(std::string_view name) {
  for (size_t i = 0; i < TagNames.size(); ++i)
    if (shell::iequals(name, TagNames[i])) return int(i);
  return kUnknownTag;
}

int32_t CountChar(std::string_view text, char c) { return int32_t(std::count(text.begin(), text.end(), c)); }

namespace {

constexpr size_t kTagTextCap = 1024;
// Names of the engine's own job variables that ENV may print.
constexpr std::string_view kEngineVariables[] = {"ZT_DATE", "ZT_TIME", "ZT_DOCNAME", "ZT_DOCPATH", "ZT_DOCEXT",
                                                 "ZT_UNIQ", "ZT_PROGRAM", "ZT_VERSION"};

bool is_name_end(char c) { return c == 0 || c == '\t' || c == ' '; }

}  // namespace

std::unique_ptr<job::markup_reader> MakeMarkupReader(job::zt_job& job) { return std::make_unique<ztml>(job); }

ztml::ztml(job::zt_job& j) : job(j) {}

size_t ztml::ScanTagText(std::string_view text, int mode, bool& go_on) {
  go_on = true;
  if (!InTag) {
    if (!text.empty() && text[0] == '<') {
      InTag = true;
      TagText.clear();
      TagQuoteOpen = false;
    }
    return 1;
  }
  const size_t gt = text.find('>');
  if (gt != std::string_view::npos) {
    const std::string_view part = text.substr(0, gt);
    TagText.append(part);
    if (CountChar(part, '"') % 2 == 1) TagQuoteOpen = !TagQuoteOpen;
    size_t pos = gt + 1;
    if (TagQuoteOpen) {
      TagText.push_back('>');  // the ">" stood inside a quoted value
      return pos;
    }
    InTag = false;
    if (mode == 0 || mode == 1) {
      int number = kUnknownTag;
      go_on = ProcessTag(mode == 1, number);
      if (mode == 1 && (number == t_formfeed || number == t_labelfeed)) {
        if (pos < text.size() && text[pos] == '\r') ++pos;
        if (pos < text.size() && text[pos] == '\n') ++pos;
      }
    }
    return pos;
  }
  if (TagText.size() + text.size() < kTagTextCap) {
    std::string_view rest = text;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    TagText.append(rest);
    if (CountChar(rest, '"') % 2 == 1) TagQuoteOpen = !TagQuoteOpen;
    TagText.push_back(' ');  // a line break inside a tag counts as a blank
    return text.size();
  }
  // Too long for a tag: what follows the "<" is taken as text.
  InTag = false;
  return 0;
}

int32_t ztml::ascent() {
  if (!job.DC || job.OpenState != 2) return 0;
  gdi::TextMetric tm;
  job.GetTextMetrics(job.DC, tm);
  return tm.ascent;
}

bool ztml::new_line() {
  job.StartLine();
  job.AtLineStart = true;
  return job.NewLine(false);
}

void ztml::remake_font_keep_baseline() {
  if (job.Escapement != 0) {
    job.CreateTextFont();
    return;
  }
  const double top = job.CurrentY;
  job.CurrentY += ascent();
  const double baseline = job.CurrentY;
  if (PitchGiven) job.SetPitch(job.RequestedPitch);
  job.CreateTextFont();
  job.CurrentY -= ascent();
  // A larger font on the first line of a page would reach above the top
  // margin and be cut: the line moves down instead.  A line placed on its
  // baseline stays there: its text already stood above the margin, and a
  // face of a smaller ascent in between must not move the rest of it.
  const bool placed = std::abs(baseline - PlacedBaseline) < 0.5;
  if (!placed && top >= job.MarginTop && job.CurrentY < job.MarginTop) job.CurrentY = job.MarginTop;
}

void ztml::size_change(float size) {
  job.RequestedFontSize = size;
  job.FontPointSize = size;
  job.SetPitch(0);
  job.CreateTextFont();
  LineSpacingFromSize();
}

void ztml::SetPageEdgesFromMargins() {
  job.PageLeft = job.MarginLeft;
  job.PageRight = job.MarginRight;
}

bool ztml::ProcessTag(bool drawing, int& number) {
  bool go_on = true;
  const bool end = !TagText.empty() && TagText[0] == '/';
  size_t name_end = end ? 1 : 0;
  while (name_end < TagText.size() && !is_name_end(TagText[name_end])) ++name_end;
  const std::string_view name = std::string_view(TagText).substr(end ? 1 : 0, name_end - (end ? 1 : 0));
  number = FindTag(name);
  if (number == kUnknownTag) {
    if (name.substr(0, 100) != "!--") {
      std::string message = "Unknown tag: <" + MaskedTagText(TagText.substr(0, 255)) + ">";
      // The header pass holds its messages: what the replay meets again it
      // reports then.
      if (HoldUnknownTags) {
        if (job.Settings.debug) HeldUnknownTags.push_back({-1, 0, std::move(message)});
      } else {
        JobDebugLog(job, std::move(message));
      }
    }
    return true;
  }
  // A body of pictures and rules alone still prints: the header pass
  // counts tags that draw as the body's content.
  static constexpr int kDrawing[] = {t_hr, t_img, t_barcode, t_br, t_line, t_table, t_formfeed, t_labelfeed,
                                     t_arctext, t_signature, t_env, t_goto, t_draw};
  if (!drawing && std::find(std::begin(kDrawing), std::end(kDrawing), number) != std::end(kDrawing)) {
    DrawingTagSeen = true;
    if (InBody) BodyTextSeen = true;
  }
  // Justified text held for its line goes on past a change of face, size
  // or colour; any other tag may draw, move or end the line, and finds the
  // text drawn where it stands.
  static constexpr int kInline[] = {t_b, t_strong, t_u, t_i, t_font, t_big, t_small};
  if (drawing && std::find(std::begin(kInline), std::end(kInline), number) == std::end(kInline)) job.FlushHeldLine();
  PitchGiven = false;
  bool stop = false;
  go_on = start_step(number, end, drawing, stop);
  if (stop) return go_on;
  Preformatted = InXmp || InListing || InPlaintext || InPre || LegacyMode;
  job.Preformatted = Preformatted;

  // Parameters: blanks and tabs between them; quotes keep blanks inside.
  // A rule is drawn only in output: the header pass leaves its parameters,
  // which would open a page before the document's paper is known.
  const std::string params = !drawing && number == t_hr ? std::string() : TagText.substr(name_end);
  size_t i = 0;
  while (i < params.size()) {
    while (i < params.size() && (params[i] == ' ' || params[i] == '\t')) ++i;
    if (i >= params.size()) break;
    const size_t from = i;
    while (i < params.size() && params[i] != ' ' && params[i] != '\t' && params[i] != '"' && params[i] != '\'') ++i;
    if (i < params.size() && (params[i] == '"' || params[i] == '\'')) {
      const size_t close = params.find(params[i], i + 1);
      i = close == std::string::npos ? params.size() : close + 1;
    }
    ProcessTagParameters(std::string_view(params).substr(from, i - from), number);
  }
  if (!carry_out(number, end, drawing)) go_on = false;
  return go_on;
}

// The one bound on the nesting of tables.  Every TABLE, TR, TD and TH tag
// passes here first; false when it is taken as a table's own tag.  Else it
// only breaks the text of the cell it stands in (a row, a table to a new
// line, a cell apart by a space): the tags of a table opened deeper than
// kMaxTableNesting, or in a cell too narrow to hold the columns of one, up
// to its end tag; and a row, cell or end tag of the table being laid out
// met in its own cell's text, which would change the table while it is
// drawn.  Tables opened so, and not yet closed where a cell stops at a page
// bottom, are open again where the cell goes on (see write_cell).
bool ztml::flat_table_tag(int number, bool end, bool drawing, bool& go_on) {
  const bool own_cell = drawing && TableLayoutDepth >= 0 && TableLevel == TableLayoutDepth;
  if (FlatTables == 0) {
    const bool opens = number == t_table && !end;
    const bool too_deep = opens && TableLevel + 1 >= kMaxTableNesting;
    const double dpi = job.PageMetrics.dpi_x ? job.PageMetrics.dpi_x : 300;
    const bool too_narrow =
        opens && own_cell && !too_deep && job.MarginRight - job.MarginLeft < kMinNestedTableInches * dpi;
    if (!too_deep && !too_narrow && !(own_cell && !opens)) return false;
    if (too_deep && drawing)
      JobLog("Tables nested more than " + std::to_string(kMaxTableNesting) + " deep are printed as plain text");
    if (too_narrow) JobLog("A table in a cell narrower than an inch is printed as plain text");
  }
  go_on = true;
  if (number == t_table) {
    if (!end) ++FlatTables;
    else if (FlatTables > 0) --FlatTables;
  }
  if (!drawing) return true;
  if (number == t_table || number == t_tr) {
    if (!job.AtLineStart) go_on = new_line();
  } else if (!end && !job.AtLineStart) {
    go_on = write_run(u" ", true);
  }
  return true;
}

bool ztml::start_step(int number, bool end, bool drawing, bool& stop) {
  bool flat_go_on = true;
  if ((number == t_table || number == t_tr || number == t_td || number == t_th) &&
      flat_table_tag(number, end, drawing, flat_go_on)) {
    stop = true;
    return flat_go_on;
  }
  switch (number) {
    case t_body:
      if (end) {
        InBody = false;
      } else {
        InBody = true;
        if (!drawing) place_leading_names();
        TagMode = 2;
        DecodeEntities = true;
        job.WrapMode = DefaultWrapMode = 2;
      }
      break;
    case t_xmp:
    case t_listing:
      (number == t_xmp ? InXmp : InListing) = !end;
      if (!end) PageWidthColumns = number == t_xmp ? 80 : 132;
      TagMode = end ? 2 : 1;
      DecodeEntities = end;
      if (drawing) PendingLineBreak = true;
      break;
    case t_plaintext:
      InPlaintext = !end;
      TagMode = 0;
      DecodeEntities = false;
      break;
    case t_pre:
      InPre = !end;
      TagMode = 2;
      DecodeEntities = true;
      if (drawing) PendingLineBreak = true;
      break;
    case t_pagesize:
      job.MarkupResolution = 720;
      job.ImageResolution = 300;
      ImageFileName.clear();
      OverlayRequested = false;
      break;
    case t_b:
    case t_strong:
      job.FontBold = !end;
      break;
    case t_u:
      job.FontUnderline = !end;
      job.CreateTextFont();
      break;
    case t_i:
      job.FontItalic = !end;
      break;
    case t_goto:
      GotoAlign = 0;
      PendingGotoX.clear();
      PendingGotoY.clear();
      GotoXSet = GotoYSet = false;
      break;
    case t_hr:
      RuleSettings = rule_settings{};
      RuleSettings.width = job.MarginRight - job.MarginLeft - 1;
      break;
    case t_font:
      if (end) {
        PopSettings(k_font);
        stop = true;
      } else {
        PushSettings(k_font);
        PitchGiven = LineSpacingGiven = false;
        job.RequestedFontSize = -1;
      }
      break;
    case t_img:
    case t_signature:
      if (number == t_signature) SignatureSettings = signature_settings{};
      ImageFileName.clear();
      ImageSettings = image_settings{};
      ImageSettings.align = TableLayoutDepth >= 0 ? 0 : 2;
      break;
    case t_sup:
    case t_sub:
      if (!drawing) {
        stop = true;
      } else if (end) {
        PopSettings(number == t_sup ? k_sup : k_sub);
        stop = true;
      } else {
        PushSettings(number == t_sup ? k_sup : k_sub);
      }
      break;
    case t_legacy:
      LegacyMode = !end;
      TagMode = end ? 2 : 0;
      DecodeEntities = end;
      LegacyEscape = 26;
      // LEGACY text stands on lines of its own; but a LEGACY section that
      // was closed only for tags (a PCL page set-up, a margin) and opens
      // again with no text between runs on where it stood.
      if (drawing) PendingLineBreak = end || !(LegacyClosedForTags && PendingLineBreak);
      LegacyClosedForTags = end && drawing;
      break;
    case t_p:
    case t_div: {
      const uint8_t kind = number == t_p ? k_p : k_div;
      if (!drawing) {
        stop = true;
      } else if (end) {
        PopSettings(kind);
        stop = true;
        return new_line();
      } else {
        PushSettings(kind);
      }
      break;
    }
    case t_replace:
      job.Replacements.add(std::string(), std::string(), 0);
      break;
    case t_line:
      LineSettings = line_settings{};
      break;
    case t_barcode:
      BarcodeSettings.src.clear();
      BarcodeSettings.supplement.clear();
      break;
    case t_table:
      if (end) {
        if (TableLevel < 0) {
          if (drawing) JobLog("Table end without a table ignored");
          stop = true;
          return true;
        }
        bool ok = true;
        if (drawing) {
          // The end tag's own text yields no parameters.
          TagText.clear();
          ++TableLayoutDepth;
          const bool saved = Preformatted;
          const bool begun = Tables[size_t(TableLevel)].layout.has_value();
          ok = (begun || (new_line() && job.EnsureOpen())) && LayoutTable(TableLevel, true);
          Preformatted = saved;
          job.Preformatted = saved;
          --TableLayoutDepth;
        }
        Tables[size_t(TableLevel)] = table_type{};
        Tables.resize(size_t(TableLevel));
        --TableLevel;
        stop = true;
        return ok;
      }
      ++TableLevel;
      Tables.resize(size_t(TableLevel) + 1);
      Tables[size_t(TableLevel)] = table_type{};
      break;
    case t_tr:
      if (end) break;
      if (TableLevel < 0) {
        if (drawing) JobLog("Table row without a table ignored");
        stop = true;
        return true;
      }
      // A table read while it is drawn (at the top, or in the cell of a
      // table being laid out) is drawn in batches of rows.
      if (drawing && TableLevel == TableLayoutDepth + 1 &&
          Tables[size_t(TableLevel)].rows.size() >= kTableBatchRows && !flush_table_rows())
        return false;
      Tables[size_t(TableLevel)].rows.emplace_back();
      break;
    case t_td:
    case t_th:
      if (TableLevel < 0) {
        if (drawing) JobLog("Table cell without a table ignored");
        stop = true;
        return true;
      }
      if (end) {
        InCell = false;
      } else if (!Tables[size_t(TableLevel)].rows.empty()) {
        Tables[size_t(TableLevel)].rows.back().cells.emplace_back();
        Tables[size_t(TableLevel)].rows.back().cells.back().header = number == t_th;
        InCell = true;
      }
      break;
    case t_index:
      IndexSettings = index_settings{};
      break;
    case t_attach:
      AttachSettings = attach_settings{};
      break;
    case t_tail:
      InTail = !end;
      break;
    case t_passthru:
      PassThroughFile.clear();
      break;
    case t_arctext:
      ArcTextSettings = arc_text_settings{};
      LineSettings.x = LineSettings.y = LineSettings.x2 = LineSettings.y2 = -32000;
      break;
    case t_a:
      if (end) {
        if (!InLink) break;  // an end tag without its start changes nothing
        InLink = false;
        // The underline of the link ends with it, also for a named place.
        job.FontUnderline = SavedUnderline;
        job.CreateTextFont();
        if (!LinkTarget.empty()) {
          const double end_x = job.CurrentX, end_y = job.CurrentY + job.LineHeight;
          job.AddAnchor(NearestInt(LinkStartX - job.PageMetrics.offset_x),
                        NearestInt(LinkStartY - job.PageMetrics.offset_y), LinkTarget,
                        NearestInt(end_y - LinkStartY), NearestInt(end_x - LinkStartX));
        }
      } else {
        InLink = true;
        LinkTarget.clear();
        LinkName.clear();
        LinkStartX = job.CurrentX;
        LinkStartY = job.CurrentY;
        SavedUnderline = job.FontUnderline;
        job.FontUnderline = true;
        job.CreateTextFont();
      }
      break;
    case t_span:
      if (!drawing) {
        stop = true;
      } else if (end) {
        PopSettings(k_span);
        SpanMode = false;
        stop = true;
      } else {
        PushSettings(k_span);
        SpanMode = true;
        SpanWidth = -32000;
      }
      break;
    case t_center:
      job.TextAlign = end ? 5 : 2;
      break;
    case t_env:
      EnvFile.clear();
      break;
    case t_draw:
      DrawNumber = 0;
      DrawKey.clear();
      break;
    default:
      break;
  }
  return true;
}

// A long table is drawn while it is read: once its first rows have fixed
// the column widths, the rows collected so far are laid out and dropped.
bool ztml::flush_table_rows() {
  const std::string tag = TagText;  // the cells' tags reuse the tag text
  const bool in_cell = InCell;
  ++TableLayoutDepth;
  const bool saved = Preformatted;
  // The last row stays for the next batch, so that the table's end, or a
  // wider row that starts it again, always has a row to close it with.
  const int level = TableLevel;
  table_row_type last = std::move(Tables[size_t(level)].rows.back());
  Tables[size_t(level)].rows.pop_back();
  const bool ok = (Tables[size_t(level)].layout || (new_line() && job.EnsureOpen())) && LayoutTable(level, false);
  Tables[size_t(level)].rows.push_back(std::move(last));
  Preformatted = saved;
  job.Preformatted = saved;
  --TableLayoutDepth;
  TagText = tag;
  InCell = in_cell;
  return ok;
}

// What a tag does after its parameters.
bool ztml::carry_out(int number, bool end, bool drawing) {
  switch (number) {
    case t_pagesize:
      if (OverlayRequested && !DeferOverlays) {
        // Each file of the list is found like any other name of the job;
        // BLANK, CONTINUE and a placement after "?" stay as written.
        std::string list;
        for (const std::string& entry : shell::split_comma_list(ImageFileName)) {
          std::string item = entry;
          if (!shell::iequals(entry, "BLANK") && !shell::iequals(entry, "CONTINUE")) {
            const size_t q = entry.find('?');
            bool refused = false;
            item = ResolveJobPath(entry.substr(0, q), refused);
            if (refused) {
              JobLog("Overlay refused: " + item);
              continue;
            }
            if (q != std::string::npos) item += entry.substr(q);
          }
          list += (list.empty() ? "" : ",") + item;
        }
        job.SetOverlays(list, OverlayPrinted);
      }
      return true;
    case t_b:
    case t_strong:
    case t_i:
    case t_font:
      remake_font_keep_baseline();
      if (number == t_font) LineSpacingFromSize();
      return true;
    case t_goto:
      return drawing ? goto_move() : true;
    case t_hr:
      return drawing ? draw_rule() : true;
    case t_br:
      return drawing ? new_line() : true;
    case t_sup:
    case t_sub:
      if (drawing) {
        const int32_t a = ascent();
        job.CurrentY += number == t_sup ? -0.125 * a : 0.625 * a;
        job.FontPointSize *= 0.75f;
        job.SetPitch(job.Pitch * 0.75);
        job.CreateTextFont();
      }
      return true;
    case t_p:
    case t_div:
      return drawing ? new_line() : true;
    case t_big:
    case t_small:
      if (drawing) {
        const bool up = (number == t_big) != end;
        size_change(float(NearestInt(up ? job.FontPointSize * 5 / 4.0 : job.FontPointSize * 4 / 5.0)));
      }
      return true;
    case t_h1:
    case t_h2:
    case t_h3:
    case t_h4:
    case t_h5:
    case t_h6:
      if (drawing) {
        static constexpr float kSizes[] = {24, 18, 14, 12, 10, 7};
        job.CellSizeFont = false;
        job.RequestedFontSize = end ? 12 : kSizes[number - t_h1];
        job.FontPointSize = job.RequestedFontSize;
        job.SetPitch(0);
        const bool bold = job.FontBold;
        if (!end) job.FontBold = true;
        job.CreateTextFont();
        job.FontBold = bold;
        LineSpacingFromSize();
      }
      return true;
    case t_line:
      return drawing ? draw_line() : true;
    case t_formfeed:
      return drawing ? job.NextPage(true) : true;
    case t_labelfeed:
      return drawing ? job.NextLabel() : true;
    case t_index:
      if (drawing) add_index_entry();
      return true;
    case t_a:
      if (!end) {
        // Only a link is underlined; a named place (A NAME) prints as it is.
        if (LinkTarget.empty() && InLink) {
          job.FontUnderline = SavedUnderline;
          job.CreateTextFont();
        }
        add_destination(drawing);
      }
      return true;
    case t_attach:
      if (!AttachSettings.src.empty()) {
        bool refused = false;
        const std::string file = ResolveJobPath(AttachSettings.src, refused);
        if (!refused)
          job.AddAttachment(file, AttachSettings.desc);
        else if (drawing)  // said once, not in the header pass too
          JobLog("Attachment refused: " + file);
      }
      return true;
    case t_img:
      return drawing ? draw_image() : true;
    case t_barcode:
      return drawing ? draw_barcode() : true;
    case t_signature:
      return drawing ? add_signature() : true;
    case t_arctext:
      return drawing ? draw_arc_text() : true;
    case t_passthru:
      return drawing ? send_pass_through() : true;
    case t_env:
      return drawing ? write_env() : true;
    case t_draw:
      return drawing && !end ? play_drawing() : true;
    default:
      return true;
  }
}

bool ztml::goto_move() {
  if (!job.ReadyToDraw()) return false;
  const double D = job.MarkupResolution, dx = job.PageMetrics.dpi_x ? job.PageMetrics.dpi_x : 300,
               dy = job.PageMetrics.dpi_y ? job.PageMetrics.dpi_y : 300;
  const double ox = job.PageMetrics.offset_x, oy = job.PageMetrics.offset_y;
  int cell = 0;
  double d = 0, s = 0;
  if (GotoAlign != 0) {
    gdi::TextMetric tm;
    job.GetTextMetrics(job.DC, tm);
    d = GotoAlign == 1 ? -tm.ascent : -tm.height;
    if (job.Escapement != 0) {
      const double angle = job.Escapement * M_PI / 180;
      s = NearestInt(std::sin(angle) * d);
      d = std::cos(angle) * d;
    }
  }
  if (GotoXSet) {
    const double r = job.MeasureString(PendingGotoX, 1, 0, cell, (job.CurrentX + ox - s) * D / dx);
    job.CurrentX = NearestInt(r * dx / D - ox + s);
  }
  if (GotoYSet) {
    const double r = job.MeasureString(PendingGotoY, 1, 0, cell, (oy + job.CurrentY - d) * D / dy);
    job.CurrentY = r * dy / D - oy + d;
    YByBaseline = GotoAlign != 0;
    PlacedBaseline = job.CurrentY + ascent();
  }
  if (job.CurrentX > job.MarginRight) return new_line();
  if (job.CurrentY >= job.MarginBottom) return job.NextLabel();
  return true;
}

// The marker of a queued drawing: it plays at the text position, its y on
// the baseline (where a translator's cursor stands).
bool ztml::play_drawing() {
  if (DrawNumber == 0) return true;
  if (!job.ReadyToDraw()) return false;
  job::draw_place at;
  at.x = job.CurrentX;
  at.y = job.CurrentY + ascent();
  if (job.PageMetrics.dpi_x > 0) at.dpi_x = job.PageMetrics.dpi_x;
  if (job.PageMetrics.dpi_y > 0) at.dpi_y = job.PageMetrics.dpi_y;
  return job.PlayDrawing(DrawNumber, DrawKey, at);
}

bool ztml::draw_rule() {
  if (!job.ReadyToDraw()) return false;
  job.CurrentY += job.LineHeight * 1.5;
  int32_t x = job.MarginLeft + (job.MarginRight - job.MarginLeft - RuleSettings.width) / 2;
  if (RuleSettings.x >= -31999) x = RuleSettings.x;
  if (RuleSettings.y >= -31999) job.CurrentY = RuleSettings.y;
  gdi::Rect r{x, NearestInt(job.CurrentY), x + RuleSettings.width + 1, 0};
  r.bottom = r.top + RuleSettings.thickness + 1;
  const gdi::HBrush brush = gdi::create_solid_brush(RuleSettings.color);
  if (RuleSettings.outline < 1) {
    job.FillRect(job.DC, r, brush);
  } else {
    if (RuleSettings.thickness < 2) r.bottom += 1;
    const gdi::HPen pen = gdi::create_pen(gdi::pen_style::insideframe, RuleSettings.outline, gdi::black);
    const gdi::Handle old_pen = job.SelectObject(job.DC, pen);
    const gdi::Handle old_brush = job.SelectObject(job.DC, brush);
    job.Rectangle(job.DC, r.left, r.top, r.right, r.bottom);
    job.SelectObject(job.DC, old_pen);
    job.SelectObject(job.DC, old_brush);
    gdi::delete_object(pen);
  }
  gdi::delete_object(brush);
  job.CurrentX = job.MarginLeft;
  job.ColumnNumber = job.TabColumn = 1;
  job.CurrentY += RuleSettings.thickness + job.LineHeight / 2;
  return true;
}

bool ztml::draw_line() {
  if (!job.ReadyToDraw()) return false;
  if (LineSettings.x >= -31999) job.CurrentX = LineSettings.x;
  if (LineSettings.y >= -31999) job.CurrentY = LineSettings.y;
  // A line without an end point ends where it starts.
  const int32_t x2 = LineSettings.x2 >= -31999 ? LineSettings.x2 : job.CurrentX;
  const int32_t y2 = LineSettings.y2 >= -31999 ? LineSettings.y2 : NearestInt(job.CurrentY);
  job.MoveToEx(job.DC, job.CurrentX, NearestInt(job.CurrentY), nullptr);
  const gdi::HPen pen = gdi::ext_create_pen(gdi::pen_style::geometric | gdi::pen_style::endcap_flat,
                                            uint32_t(std::max(1, LineSettings.thickness)), LineSettings.color, {});
  const gdi::Handle old_pen = job.SelectObject(job.DC, pen);
  job.LineTo(job.DC, x2, y2);
  job.SelectObject(job.DC, old_pen);
  gdi::delete_object(pen);
  job.CurrentX = x2;
  job.UpdateColumn(true);
  job.CurrentY = y2;
  return true;
}

// PASSTHRU sends its text to the printer as it is, with character entities
// ("&#27;" for an escape) decoded into bytes.
bool ztml::send_pass_through() {
  std::string out;
  std::string_view src = PassThroughFile;
  while (!src.empty() && out.size() < 255) {
    if (src.front() != '&') {
      out.push_back(src.front());
      src.remove_prefix(1);
      continue;
    }
    size_t n = 1;
    while (n < src.size() && src[n] != ';' && uint8_t(src[n]) > ' ') ++n;
    char32_t c = 0;
    if (n > 1 && job::EntityToChar(src.substr(1, std::min<size_t>(n - 1, 10)), c)) {
      if (c < 256) out.push_back(char(c));
      else input::append_utf8(out, c);
      src.remove_prefix(n < src.size() ? n + 1 : n);
    } else {
      out.push_back('&');
      src.remove_prefix(1);
    }
  }
  if (out.empty()) return true;
  if (!job.EnsureOpen()) return false;
  if (job.PrintLevel == 0) {
    // A drawn page (PDF, EMF, a driver's raster) has no byte stream for it.
    JobDebugLog(job, "Pass-through data is not sent to a drawn page (" + std::to_string(out.size()) + " bytes)", true);
    return true;
  }
  return job.WriteRawString(out);
}

// ENV prints a job variable.  Markup comes from job data, so only the
// engine's own variables and the names the settings list expand: the
// process environment is not open to a received job.
bool ztml::write_env() {
  std::string name = shell::to_upper(StripQuotes(EnvFile));
  std::string value;
  if (name == "ZT_PAGENUMBER") {
    value = std::to_string(job.PageNumber);
  } else if (std::find(std::begin(kEngineVariables), std::end(kEngineVariables), name) != std::end(kEngineVariables)) {
    value = shell::ExpandVariables("${" + name + "}");
  } else {
    bool listed = false;
    if (shell::ReceivedJobMay(shell::capability::environment_variable, job.Settings.from_outside).allowed)
      for (const std::string& allowed : shell::split_comma_list(job.Settings.env_variables))
        if (shell::iequals(allowed, name)) listed = true;
    if (listed) {
      value = shell::GetEnvVar(name);
    } else {
      JobDebugLog(job, "ENV variable not available to markup: " + name);
      return true;
    }
  }
  EnvFile = value;
  if (value.empty()) return true;
  return write_run(to_wide(value, job.InputEncoding == 3), false);
}

}  // namespace tessara::markup
