// The text writer of markup input: runs of text between tags, character
// entities, literal sections, and the header pass of the look-ahead.
#include <algorithm>
#include <array>

#include "engine/input/charset.h"
#include "engine/input/charset_compose.h"
#include "engine/job/char_entities.h"
#include "engine/markup/ztml.h"
#include "engine/shell/util.h"

namespace tessara::markup {

using job::JobDebugLog;
using job::JobLog;
using job::NearestInt;

namespace {

constexpr char kBackspace = 8, kTab = 9, kLineFeed = 10, kFormFeed = 12, kReturn = 13, kFieldSep = 28;

bool is_line_space(char16_t c) { return c == u' ' || c == u'\r' || c == u'\n' || c == u'\t'; }

// Flowing text: leading and trailing white space goes, inner runs of it
// become one space.
std::u16string normalise(std::u16string_view run) {
  std::u16string out;
  bool space = false;
  for (char16_t c : run) {
    if (is_line_space(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(u' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

void append_char(std::u16string& out, char32_t c) {
  if (c > 0xFFFF) {
    out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    out.push_back(char16_t(c));
  }
}

// The end tag of an open XMP or LISTING block: "<", blanks, "/", blanks,
// the name, blanks, ">"; its length, or 0.
size_t match_literal_end(std::string_view text, std::string_view name) {
  size_t i = 1;
  auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  blanks();
  if (i >= text.size() || text[i] != '/') return 0;
  ++i;
  blanks();
  if (!shell::istarts_with(text.substr(i), name)) return 0;
  i += name.size();
  blanks();
  return i < text.size() && text[i] == '>' ? i + 1 : 0;
}

}  // namespace

std::u16string ztml::to_wide(std::string_view bytes, bool utf8) {
  auto convert = [&](std::string_view b) {
    return utf8 ? input::Utf8ToWide(b) : job.InputEncoding == 1 ? input::OemToWide(b) : input::AnsiToWide(b);
  };
  const char legacy = LegacyMode ? char(LegacyEscape) : '&';
  if (!DecodeEntities && !LegacyMode) return input::ComposeCharPairs(convert(bytes));
  // "&" and a name or number of up to 10 characters, ending at ";" or at
  // the first character that cannot belong to it; false when none is known.
  auto entity_at = [&](std::string_view at, std::u16string& out, size_t& used) {
    size_t n = 1;
    while (n < at.size() && n <= 10 && (std::isalnum(static_cast<unsigned char>(at[n])) || (n == 1 && at[n] == '#')))
      ++n;
    char32_t c = 0;
    if (n == 1 || !job::EntityToChar(at.substr(1, n - 1), c)) return false;
    append_char(out, c);
    used = n + (n < at.size() && at[n] == ';' ? 1 : 0);
    return true;
  };
  std::u16string out;
  while (!bytes.empty()) {
    const size_t special = bytes.find_first_of(DecodeEntities ? std::string{'&', legacy} : std::string{legacy});
    out += convert(bytes.substr(0, special));
    if (special == std::string_view::npos) break;
    bytes.remove_prefix(special);
    size_t used = 0;
    if (bytes.front() == '&' && DecodeEntities && entity_at(bytes, out, used)) {
      bytes.remove_prefix(used);
    } else if (LegacyMode && bytes.front() == legacy && bytes.size() > 1) {
      // In LEGACY text the trigger byte brings in one encoded character:
      // an entity or a UTF-8 sequence, whatever the input's encoding.
      bytes.remove_prefix(1);
      if (bytes.front() == '&' && entity_at(bytes, out, used)) {
        bytes.remove_prefix(used);
      } else {
        const uint8_t lead = uint8_t(bytes.front());
        size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        n = std::min(n, bytes.size());
        out += lead >= 0xC0 ? input::Utf8ToWide(bytes.substr(0, n)) : convert(bytes.substr(0, 1));
        bytes.remove_prefix(n);
      }
    } else if (LegacyMode && bytes.front() == legacy) {
      bytes.remove_prefix(1);  // a trigger at the very end brings nothing
    } else {
      out += convert(bytes.substr(0, 1));
      bytes.remove_prefix(1);
    }
  }
  return input::ComposeCharPairs(out);
}

bool ztml::write_run(std::u16string run, bool flowing) {
  if (PendingLineBreak && !job.AtLineStart && !normalise(run).empty()) {
    // A literal block begins or ends: its text stands on lines of its own.
    PendingLineBreak = false;
    if (!new_line()) return false;
  }
  bool space_after = false;
  if (flowing) {
    // White space at either end of a run (a blank or a line break before or
    // after a tag) is one word space between it and its neighbours.
    const bool space_before = !run.empty() && is_line_space(run.front());
    space_after = !run.empty() && is_line_space(run.back());
    run = normalise(run);
    if (space_before) SpaceDue = true;
    if (!run.empty() && SpaceDue && !job.AtLineStart) run.insert(run.begin(), u' ');
    if (!run.empty() || space_after) SpaceDue = space_after;
  }
  if (run.empty()) return true;
  PendingLineBreak = false;
  std::u16string_view r = run;
  int32_t left = job.MarginLeft, right = job.MarginRight + 1;
  if (SpanMode) {
    left = job.CurrentX;
    if (SpanWidth != -32000) {
      right = job.CurrentX + SpanWidth;
    } else {
      const double cell = job.Pitch > 0 ? job.Pitch * job.PageMetrics.dpi_x / 72 : job.CharWidth;
      right = 1 + job.CurrentX + NearestInt(double(r.size()) * cell);
    }
    while (r.size() > 1 && r.back() == u' ') r.remove_suffix(1);
  }
  while (!r.empty()) {
    if (CellWrite && job.PageFull) {
      // The run reaches below the cell's page: what is left of it goes on
      // with the rest of the cell when the row continues on the next page
      // (the table starts pages only between rows).
      CellFull = true;
      job.PageFull = false;
      // The space after the run goes with it, before what follows.
      CellCarry = carried_text(r);
      if (space_after) CellCarry.push_back(' ');
      return true;
    }
    if (!job.ReadyToDraw()) return false;
    if (!SpanMode) {
      // A page or label cell just begun may be turned, resized or placed
      // elsewhere: the line runs between its own margins.
      left = job.MarginLeft;
      right = job.MarginRight + 1;
    }
    const int align = job.TextAlign == 5 ? (job.RightToLeft ? 1 : 0) : job.TextAlign;
    const int32_t n = job.DrawTextRun(r, left, right, job.WrapMode, align);
    if (n < 0) return false;
    r.remove_prefix(std::min(r.size(), size_t(n)));
    if (!r.empty()) {
      if (!new_line()) return false;
      left = job.MarginLeft;
      right = job.MarginRight + 1;
      if (flowing && !r.empty() && r.front() == u' ') r.remove_prefix(1);
    }
  }
  job.AtLineStart = false;
  if (SpanMode) {
    job.CurrentX = right;
  } else if (job.CurrentX > right && job.WrapMode != 0 && job.WrapMode != 3) {
    return new_line();
  }
  return true;
}

bool ztml::in_capture() const { return TableLevel >= 0 && TableLayoutDepth < TableLevel; }

// While a table is collected, its text and tags go into the current cell.
bool ztml::capture_table_text(std::string_view& rest, bool& go_on) {
  go_on = true;
  table_type& table = Tables[size_t(TableLevel)];
  auto cell_text = [&]() -> std::string* {
    if (table.rows.empty() || table.rows.back().cells.empty()) return nullptr;
    return &table.rows.back().cells.back().text;
  };
  if (InTag || rest.front() == '<') {
    const size_t used = ScanTagText(rest, 2, go_on);
    rest.remove_prefix(std::min(used, rest.size()));
    if (InTag) return true;
    if (used == 0) {  // dropped: the text after it is cell text
      if (std::string* t = cell_text()) t->push_back('<');
      return true;
    }
    if (TagText.empty() && used == 1) return true;  // only the "<" so far
    const bool end = !TagText.empty() && TagText[0] == '/';
    size_t e = end ? 1 : 0;
    while (e < TagText.size() && TagText[e] != ' ' && TagText[e] != '\t') ++e;
    const int number = FindTag(std::string_view(TagText).substr(end ? 1 : 0, e - (end ? 1 : 0)));
    if (table.depth == 0 && (number == t_tr || number == t_td || number == t_th || (number == t_table && end))) {
      int n = 0;
      go_on = ProcessTag(true, n);
      return true;
    }
    if (number == t_table) table.depth += end ? -1 : 1;
    if (std::string* t = cell_text()) t->append("<" + TagText + ">");
    return true;
  }
  size_t stop = rest.find('<');
  if (stop == std::string_view::npos) stop = rest.size();
  std::string* t = cell_text();
  if (t && (table.depth > 0 || InCell)) {
    t->append(rest.substr(0, stop));
    job.CountedLines += int32_t(std::count(rest.begin(), rest.begin() + long(stop), '\n'));
  }
  rest.remove_prefix(stop);
  return true;
}

bool ztml::WriteText(std::string_view text, bool partial, bool utf8) {
  size_t rest_at = 0;
  return write_block(text, partial, utf8, rest_at);
}

bool ztml::WriteTail() {
  if (!TailText.empty()) {
    const std::string tail = std::move(TailText);
    TailText.clear();
    if (!WriteText(tail, false, job.InputEncoding == 3)) return false;
  }
  // A table still collected when the document ends is closed here, as its
  // end tags would close it, so that its text is printed and not dropped.
  // Each end tag closes one level of the table or of a table in its cells.
  for (size_t guard = 0; in_capture() && guard < 4096; ++guard) {
    const int32_t inner = TableLevel >= 0 ? Tables[size_t(TableLevel)].depth : 0;
    std::string ends;
    for (int32_t i = 0; i <= std::max(inner, 0) && i < 4096; ++i) ends += "</TABLE>";
    if (!WriteText(InTag ? ">" + ends : ends, false, false)) return false;
  }
  return true;
}

// Text drawn no further, as markup text that gives it back: characters
// outside plain ASCII, and "<" and "&", as numeric references.
std::string ztml::carried_text(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c >= 0x20 && c < 0x7F && c != '<' && c != '&')
      out.push_back(char(c));
    else
      out += "&#" + std::to_string(uint32_t(c)) + ";";
  }
  return out;
}

// A header cell's text is bold: "<B>" before it, and "</B>" after it once
// it is all written.  The tables printed as plain text that were open where
// the cell stopped on its last page are open again where it goes on, so
// that their end tags close them and not the table being laid out; those
// still open at the cell's end close with it.
bool ztml::write_cell(std::string_view text, bool header, bool utf8, size_t& rest_at, int32_t& flat_open) {
  CellCarry.clear();
  CellFull = false;
  const int32_t outer = FlatTables;
  FlatTables = flat_open;
  size_t tag_at = 0;
  bool ok = !header || write_block("<B>", false, utf8, tag_at);
  ok = ok && write_block(text, false, utf8, rest_at);
  if (ok && header && rest_at == text.size() && CellCarry.empty() && !CellFull)
    ok = write_block("</B>", false, utf8, tag_at);
  flat_open = FlatTables;
  FlatTables = outer;
  CellFull = false;
  job.FlushHeldLine();  // the cell's text is all on its page before the table goes on
  return ok;
}

// Where a piece of a long stretch of cell text, its first `end` bytes, may
// end: after its last white space, else (one long word) before a byte that
// continues a UTF-8 sequence or an entity, never inside either; 0 when it
// cannot be cut (the stretch is then written whole).
size_t ztml::cell_piece_end(std::string_view rest, size_t end) const {
  const std::string_view piece = rest.substr(0, end);
  if (const size_t space = piece.find_last_of(" \r\n"); space != std::string_view::npos) return space + 1;
  if (LegacyMode) return 0;
  size_t at = end;
  while (at > 0 && (uint8_t(rest[at]) & 0xC0) == 0x80) --at;
  const size_t amp = piece.substr(0, at).find_last_of('&');
  if (amp != std::string_view::npos && at - amp <= 12) at = amp;
  return at;
}

bool ztml::write_block(std::string_view text, bool partial, bool utf8, size_t& rest_at) {
  // A partial block writes only up to its last line end, and what waits
  // holds none; a block that brings none, outside a tag, only waits too.
  // It is added to what waits, so a long line read in many blocks is
  // copied once, not once a block.
  if (partial && !InTag && text.find_first_of("\r\n") == std::string_view::npos) {
    if (job.PendingText.empty()) job.PendingUtf8 = utf8;
    job.PendingText.append(text);
    rest_at = 0;
    return true;
  }
  std::string combined;
  if (!job.PendingText.empty()) {
    combined = std::move(job.PendingText);
    combined.append(text);
    job.PendingText.clear();
    utf8 = job.PendingUtf8;
    text = combined;
  }
  // REPLACE rewrites every whole input line once, before it is written.
  std::string rewritten;
  if (!job.Replacements.empty() && TableLayoutDepth < 0 && !CellWrite) {
    int32_t line_number = job.CountedLines;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find_first_of("\r\n", pos);
      if (end == std::string_view::npos) {
        if (partial) {
          rewritten.append(text.substr(pos));  // kept for the next block, then rewritten
          break;
        }
        end = text.size();
      } else {
        if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        ++end;
      }
      rewritten += job.Replacements.apply_line(text.substr(pos, end - pos), line_number++, utf8);
      pos = end;
    }
    text = rewritten;
  }
  std::string_view rest = text;
  // A partial block writes no further than its last line end; what follows
  // waits for the next block.  Found once: searching the rest of the line
  // for each segment made a long line cost its length squared.
  const size_t last_break = partial ? text.find_last_of("\r\n") : std::string_view::npos;
  auto line_end_ahead = [&] {
    return last_break != std::string_view::npos && size_t(rest.data() - text.data()) <= last_break;
  };
  while (!rest.empty()) {
    bool go_on = true;
    if (ReplayLeadTaken && !InTag) drop_lead_page_changes(rest.front());
    // A table cell stops at the page bottom; the table goes on with the rest.
    if (CellWrite && (job.PageFull || CellFull) && !InTag) break;
    if (in_capture()) {
      if (partial && !InTag && !line_end_ahead()) break;
      if (!capture_table_text(rest, go_on)) return false;
      if (!go_on) return false;
      continue;
    }
    if (InTag) {
      rest.remove_prefix(std::min(rest.size(), ScanTagText(rest, 1, go_on)));
      if (!go_on) return false;
      continue;
    }
    if (!Preformatted && job.AtLineStart)
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    if (partial && !line_end_ahead()) break;

    // The segment: text up to the next character that is not plain text.
    // In a cell, a long stretch is written a piece at a time: what does not
    // fit on the cell's page goes back as markup for the next page, and
    // giving back the whole stretch on each page made a cell of many pages
    // cost its length squared.
    auto plain_to = [&](size_t from, size_t limit) {
      for (; from < limit; ++from) {
        const char c = rest[from];
        if (c == kBackspace || c == kTab || c == kFormFeed || c == kFieldSep) break;
        if (c == '<' && TagMode != 0) break;
        if (LegacyMode && uint8_t(c) == LegacyEscape && from + 1 < rest.size() && rest[from + 1] == '<') break;
        if (Preformatted && (c == kReturn || c == kLineFeed)) break;
      }
      return from;
    };
    const size_t scan_to = CellWrite ? std::min(rest.size(), kCellPiece) : rest.size();
    size_t end = plain_to(0, scan_to);
    if (end == scan_to && end < rest.size()) {
      const size_t cut = cell_piece_end(rest, end);
      end = cut > 0 ? cut : plain_to(end, rest.size());
    }
    if (end > 0) {
      if (!write_run(to_wide(rest.substr(0, end), utf8), !Preformatted)) return false;
      rest.remove_prefix(end);
      continue;
    }
    const char c = rest.front();
    if (c == '<' && TagMode == 1) {
      const size_t n = match_literal_end(rest, InXmp ? "XMP" : "LISTING");
      if (n > 0) {
        TagText = std::string("/") + (InXmp ? "XMP" : "LISTING");
        int number = 0;
        go_on = ProcessTag(true, number);
        rest.remove_prefix(n);
        if (!go_on) return false;
      } else {
        if (!write_run(u"<", false)) return false;
        rest.remove_prefix(1);
      }
      continue;
    }
    if (c == '<') {
      rest.remove_prefix(std::min(rest.size(), ScanTagText(rest, 1, go_on)));
      if (!go_on) return false;
      continue;
    }
    if (LegacyMode && uint8_t(c) == LegacyEscape) {
      // The trigger before a "<" makes it a tag even in literal text.
      rest.remove_prefix(1);
      if (!rest.empty() && rest.front() == '<') {
        rest.remove_prefix(std::min(rest.size(), ScanTagText(rest, 1, go_on)));
        if (!go_on) return false;
      }
      continue;
    }
    rest.remove_prefix(1);
    switch (c) {
      case kLineFeed:
        if (!job.NewLine(true) || !job.rule_wrapped_tab_row()) return false;
        job.AutoTabIndex = 0;
        break;
      case kReturn:
        job.StartLine();
        job.AtLineStart = true;
        break;
      case kFormFeed:
        if (!job.NextPage(!job.PageFull)) return false;
        break;
      case kBackspace:
        job.BackSpace();
        break;
      case kFieldSep:
      case kTab: {
        size_t used = 0;
        if (!(c == kTab ? job.WriteTab(rest, used, utf8) : job.WriteFieldSeparator(rest, used))) return false;
        rest.remove_prefix(std::min(used, rest.size()));
        break;
      }
      default:
        break;
    }
  }
  rest_at = text.size() - rest.size();
  if (partial && !rest.empty()) {
    job.PendingText.assign(rest);
    job.PendingUtf8 = utf8;
  }
  return true;
}

// The first text of the replay: the page set-up met before it is the first
// page's, which the look-ahead applied.  The same bytes count as text as in
// the header pass.
void ztml::drop_lead_page_changes(char c) {
  if (c == 0 || c == kTab || c == kLineFeed || c == kFormFeed || c == kReturn || c == '<') return;
  if (LegacyMode && uint8_t(c) == LegacyEscape) return;
  if (!InBody && InTail) return;
  ReplayLeadTaken = false;
  job::page_spec_changes taken;
  TakePageChanges(taken);
  job.PageOrientation = -1;
}

ztml::drawing_settings ztml::save_drawing_settings() const {
  return {RuleSettings, ImageSettings, BarcodeSettings, LineSettings, ArcTextSettings, SignatureSettings, GotoAlign};
}

void ztml::restore_drawing_settings(const drawing_settings& s) {
  RuleSettings = s.rule;
  ImageSettings = s.image;
  BarcodeSettings = s.barcode;
  LineSettings = s.line;
  ArcTextSettings = s.arc_text;
  SignatureSettings = s.signature;
  GotoAlign = s.goto_align;
}

void ztml::BeginReplay() {
  InTag = false;
  TableLevel = -1;
  FlatTables = 0;
  Tables.clear();
}

void ztml::HeaderPass(int32_t& line, int32_t& offset) {
  const auto& lines = job.LookaheadLines;
  const int32_t last = std::min<int32_t>(job.LookaheadLast, int32_t(lines.size()) - 1);
  const int32_t start_line = line, start_offset = offset;
  const size_t replacements_at_start = job.Replacements.size();
  size_t replacements_at_body = replacements_at_start;
  Preformatted = false;
  job.Preformatted = false;
  bool text_met = false;  // text outside any tag (the replay of a document without BODY)
  bool first_page_set = false;
  HoldUnknownTags = true;
  HeldUnknownTags.clear();
  int32_t first_page_orientation = -1;
  std::array<int32_t, 3> first_page_paper{};
  int32_t first_text_line = -1, first_text_offset = 0;
  // The drawing tags' settings where the replay starts: the replay runs the
  // tags from there again, so what later tags set must not reach back.
  const drawing_settings at_start = save_drawing_settings();
  drawing_settings at_body = at_start;
  while (line <= last) {
    const std::string& s = lines[size_t(line)];
    if (size_t(offset) >= s.size()) {
      ++line;
      offset = 0;
      continue;
    }
    if (Preformatted && !InTag) {
      const bool legacy_end = LegacyMode && uint8_t(s[size_t(offset)]) == LegacyEscape &&
                              shell::istarts_with(std::string_view(s).substr(size_t(offset) + 1), "</LEGACY>");
      if (!legacy_end) break;
    }
    if (LegacyMode && uint8_t(s[size_t(offset)]) == LegacyEscape) {
      // The trigger and the end tag it opens are taken together: on its
      // own the "<" would count as LEGACY text and end the pass.
      ++offset;
      if (InTag || size_t(offset) >= s.size()) continue;
    }
    const char c = s[size_t(offset)];
    const bool printable = c != 0 && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != '<';
    if (!InTag && printable) {
      if (!first_page_set && (InBody || !InTail)) {
        // Page set-up from here on is met again when the text replays, and
        // applies from the page after the one it appears on.
        first_page_set = true;
        first_text_line = line;
        first_text_offset = offset;
        DeferOverlays = true;
        TakePageChanges(job.PendingPageSpecs);
        first_page_orientation = job.PageOrientation;
        first_page_paper = {job.RequestedPaper, job.RequestedPaperWidth, job.RequestedPaperLength};
      }
      if (InBody) BodyTextSeen = true;
      if (!InTail) text_met = true;
    }
    std::string_view rest = std::string_view(s).substr(size_t(offset));
    bool go_on = true;
    if (InTail) {
      const bool was_in_tag = InTag;
      const size_t used = ScanTagText(rest, 2, go_on);
      if (was_in_tag && !InTag && used > 0) {
        if (shell::iequals(TagText, "/TAIL")) InTail = false;
        else TailText += "<" + TagText + ">";
      } else if (!was_in_tag && !InTag) {
        TailText.push_back(c);
      }
      offset += int32_t(std::max<size_t>(used, 1));
    } else {
      // A dropped tag consumes nothing: its text is passed over like text.
      offset += int32_t(std::max<size_t>(ScanTagText(rest, 0, go_on), 1));
      if (!HeldUnknownTags.empty() && HeldUnknownTags.back().line < 0) {
        HeldUnknownTags.back().line = line;
        HeldUnknownTags.back().offset = offset;
      }
    }
    if (InBody && BodyStartLine == -1) {
      BodyStartLine = line;
      BodyStartOffset = offset;
      replacements_at_body = job.Replacements.size();
      at_body = save_drawing_settings();
    }
  }
  // The line end right after the tag that stopped the pass (PRE, XMP,
  // LISTING) starts no line of its own; a file may end its lines with LF alone.
  if (line <= last && size_t(offset) < lines[size_t(line)].size()) {
    const std::string_view tail = std::string_view(lines[size_t(line)]).substr(size_t(offset));
    if (tail == "\r\n" || tail == "\n") {
      ++line;
      offset = 0;
    }
  }
  if (BodyStartLine >= 0 && BodyTextSeen) {
    line = BodyStartLine;
    offset = BodyStartOffset;
  } else if (!BodyTextSeen && (text_met || DrawingTagSeen) && line > last) {
    // A document without a BODY still prints its text: the replay runs it
    // from the start again.
    TextSeen = true;
    line = start_line;
    offset = start_offset;
  }
  DeferOverlays = false;
  if (first_page_set) {
    job::page_spec_changes later;
    TakePageChanges(later);
    job.PageOrientation = first_page_orientation;
    job.RequestedPaper = first_page_paper[0];
    job.RequestedPaperWidth = first_page_paper[1];
    job.RequestedPaperLength = first_page_paper[2];
  }
  // When the replay starts at or before the first text, it runs the page
  // set-up tags ahead of it a second time; what they ask was taken for the
  // first page already, so the replay drops it there (a list of bins would
  // otherwise start over on page 2).
  ReplayLeadTaken =
      first_page_set && (first_text_line > line || (first_text_line == line && first_text_offset >= offset));
  HoldUnknownTags = false;
  for (held_message& m : HeldUnknownTags)
    if (m.line < line || (m.line == line && m.offset <= offset)) JobDebugLog(job, std::move(m.text));
  HeldUnknownTags.clear();
  if ((BodyStartLine >= 0 && BodyTextSeen) || TextSeen) {
    // The replay runs these REPLACE tags again.
    job.Replacements.truncate(TextSeen ? replacements_at_start : replacements_at_body);
    restore_drawing_settings(TextSeen ? at_start : at_body);
    TagMode = 2;
    DecodeEntities = true;
    LegacyMode = InXmp = InListing = InPlaintext = InPre = Preformatted = false;
    InBody = false;
    InTag = false;
  }
  job.Preformatted = Preformatted;
}

void ztml::ApplyPageSetup() {
  const auto& pm = job.PageMetrics;
  const double D = job.MarkupResolution, dx = pm.dpi_x ? pm.dpi_x : 300, dy = pm.dpi_y ? pm.dpi_y : 300;
  if (DocumentMargins[1] != -32000) job.MarginRight = NearestInt(DocumentMargins[1] * dx / D - pm.offset_x);
  if (DocumentMargins[0] != -32000) job.MarginLeft = NearestInt(dx * DocumentMargins[0] / D - pm.offset_x);
  if (DocumentMargins[3] != -32000) job.MarginBottom = NearestInt(DocumentMargins[3] * dy / D - pm.offset_y);
  if (DocumentMargins[2] != -32000) job.MarginTop = NearestInt(dy * DocumentMargins[2] / D - pm.offset_y);
  job.PageLeft = job.MarginLeft;
  job.PageRight = job.MarginRight;
  job.PageTop = job.MarginTop;
  job.PageBottom = job.MarginBottom;
  // The label grid: the text area is the first cell.  A cell larger than
  // any sheet (200 inches), or one its gap swallows, is no grid: counted in
  // dots its edge would lie past what a number holds, and nothing could be
  // laid out.
  const double cell_w = dx * LabelGrid[1] / D, cell_h = dy * LabelGrid[3] / D;
  if (LabelGrid[1] > 0 && !(cell_w <= 200 * dx && LabelGrid[2] >= 0 && LabelGrid[2] < LabelGrid[1])) {
    JobLog("COLUMNOFFSET ignored: a label is wider than its gap and at most 200 inches wide");
  } else if (LabelGrid[1] > 0) {
    job.LabelWidth = NearestInt(dx * LabelGrid[1] / D);
    job.LabelGapX = NearestInt(dx * LabelGrid[2] / D);
    job.MarginRight = job.MarginLeft + job.LabelWidth - job.LabelGapX;
  }
  if (LabelGrid[3] > 0 && !(cell_h <= 200 * dy && LabelGrid[4] >= 0 && LabelGrid[4] < LabelGrid[3])) {
    JobLog("ROWOFFSET ignored: a label is taller than its gap and at most 200 inches tall");
  } else if (LabelGrid[3] > 0) {
    job.LabelHeight = NearestInt(dy * LabelGrid[3] / D);
    job.LabelGapY = NearestInt(dy * LabelGrid[4] / D);
    job.MarginBottom = job.MarginTop + job.LabelHeight - job.LabelGapY;
    job.LabelsAcross = LabelsByRow;
  }
  job.ApplyClip();  // the page may be open already: it keeps to its first cell
  if (job.LineSpacingDots > 0) job.LineHeight = job.LineSpacingDots * dy / D;
  if (!RequestedFace.empty()) job.FaceName = RequestedFace;
  job.TextColor = DefaultTextColor;
  job.BackColor = DefaultBackColor;
  job.Escapement = DefaultEscapement;
  job.TextAlign = DefaultTextAlign;
  job.WrapMode = DefaultWrapMode;
  if (TextDirection == 1) job.RightToLeft = true;
  if (TextDirection == 2) job.RightToLeft = false;
  // The replay runs the body again: what the header pass pushed goes.
  if (BodyTextSeen || TextSeen)
    while (!SettingsStack.empty()) PopSettings(SettingsStack.back().kind);
  job.CreateTextFont();
  job.Preformatted = Preformatted;
}

}  // namespace tessara::markup
