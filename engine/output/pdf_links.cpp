// pdf_out: link rectangles and their actions, named destinations, the
// outline tree and embedded files.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine/input/charset.h"
#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"

namespace tessara::output {

namespace {

// Separates the levels of one outline entry: "A\x01B" is item B under item A. Within a level, a
// NUL splits the title from an optional target, and a second NUL splits the target from an
// optional link kind.
constexpr char kLevelSeparator = '\x01';

// Accepts at most nine characters drawn only from digits and signs, so the value always fits a
// long. Requiring used == size rejects "1-2", where stol reads 1 but uses one character of three.
// For "12", out is 12 and the result is true.
bool parse_page(std::string_view s, long& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789-+") != std::string_view::npos) return false;
  try {
    std::size_t used = 0;
    out = std::stol(std::string(s), &used);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

std::string base_name(const std::string& path) {
  // Both slash kinds count, so "a\\b/c.pdf" and "a/b\\c.pdf" both give "c.pdf".
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The attachment a link names: the file as attached, or by its name alone
// (the document names "sub.pdf"; the attachment is kept with its folder).
int attachment_index(const std::string& target, const std::vector<std::string>* attachments) {
  // First an exact case-insensitive match on the full path. Only then a match on base names, so
  // target "sub.pdf" finds attachment "docs/sub.pdf".
  if (!attachments || target.empty()) return -1;
  for (std::size_t i = 0; i < attachments->size(); ++i)
    if (iequals((*attachments)[i], target)) return static_cast<int>(i);
  const std::string name = base_name(target);
  for (std::size_t i = 0; i < attachments->size(); ++i)
    if (iequals(base_name((*attachments)[i]), name)) return static_cast<int>(i);
  return -1;
}

std::string untitled_name(int i) {
  char buf[32];
  // Zero-pads to four digits: 7 gives "untitled 0007". WriteEmbeddedFiles uses the same form as
  // the name-tree key of each file, which lets a GoToE link name the file.
  std::snprintf(buf, sizeof buf, "untitled %4.4d", i);
  return buf;
}

std::string export_script(bool from_event, const std::string& target) {
  // Compares each data object's lowercased path with the lowercased base name of the target. For
  // every match, it exports that data object through exportDataObject.
  return std::string(from_event ? "var D = event.target.doc;\r\n" : "var D = this;\r\n") +
         "var MyData = D.dataObjects;\r\nfor (var i in MyData) \r\n"
         "if (String.toLowerCase(MyData[i].path) == \"" +
         lower(base_name(target)) + "\")\r\nD.exportDataObject( { cName : MyData[i].name, nLaunch : 2});";
}

// ---- the outline tree ----

struct outline_node {
  std::string title;  // UTF-8
  std::string target;
  // Kind 1 is LinkAction's search action, so a leaf without an explicit kind searches for its
  // target, or for its title when it has no target.
  std::int32_t kind = 1;
  bool has_target = false;
  std::vector<outline_node> kids;
  std::int32_t object = 0;
  // Stays 0 for leaves. For open parents it holds the visible count; for closed parents it holds
  // minus the number of direct children.
  std::int32_t count = 0;  // as written: negative when closed
};

std::vector<std::string_view> levels_of(std::string_view entry) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  for (;;) {
    auto sep = entry.find(kLevelSeparator, pos);
    if (sep == std::string_view::npos) {
      // The text after the last separator is always kept, even when empty, so an entry without
      // separators yields one part.
      parts.push_back(entry.substr(pos));
      return parts;
    }
    parts.push_back(entry.substr(pos, sep - pos));
    pos = sep + 1;
  }
}

// Level d (1-based) of an entry; an entry with fewer levels answers its last.
std::string_view level_of(std::string_view entry, std::size_t d) {
  auto parts = levels_of(entry);
  // Clamping d makes a shallow entry repeat its last level. For "A" at d = 2, the result is "A",
  // so it still compares equal to its group's key.
  return parts[std::min(d, parts.size()) - 1];
}

std::string_view title_of(std::string_view part) { return part.substr(0, part.find('\0')); }

// Consecutive entries with the same level d form a group: one item with
// children when its first entry goes deeper, otherwise one item per entry.
std::vector<outline_node> build_level(std::span<const std::string> entries, std::size_t d) {
  std::vector<outline_node> items;
  std::size_t i = 0;
  while (i < entries.size()) {
    std::size_t j = i + 1;
    // The group key includes any target and kind after the NUL, so two leaves with the same title
    // but different targets never merge into one group.
    const std::string_view key = level_of(entries[i], d);
    while (j < entries.size() && level_of(entries[j], d) == key) ++j;
    // Only the group's first entry decides. With "A\x01x", "A\x01y" and "B" at d = 1, the first
    // two become item A with children x and y, and "B" becomes a leaf.
    if (levels_of(entries[i]).size() > d) {
      outline_node node;
      node.title = std::string(title_of(key));
      node.kids = build_level(entries.subspan(i, j - i), d + 1);
      items.push_back(std::move(node));
    } else {
      for (std::size_t k = i; k < j; ++k) {
        outline_node leaf;
        std::string_view part = level_of(entries[k], d);
        leaf.title = std::string(title_of(part));
        auto zero = part.find('\0');
        // Without a NUL the leaf has no target, and WriteOutlines then passes the title to
        // LinkAction instead.
        if (zero != std::string_view::npos) {
          std::string_view rest = part.substr(zero + 1);
          auto zero2 = rest.find('\0');
          leaf.has_target = true;
          leaf.target = std::string(rest.substr(0, zero2));
          long kind = 1;
          // The kind stays 1 when it is absent or fails parse_page.
          if (zero2 != std::string_view::npos && parse_page(rest.substr(zero2 + 1), kind))
            leaf.kind = static_cast<std::int32_t>(kind);
        }
        items.push_back(std::move(leaf));
      }
    }
    i = j;
  }
  return items;
}

// Top-level items stay open; deeper items with children are closed.  The
// count is that of the items a reader shows (negative when closed).
std::int32_t count_level(std::vector<outline_node>& items, int level) {
  std::int32_t visible = 0;
  for (auto& n : items) {
    // Recursion runs first so that every child's count is set before its parent's. Example: one
    // top item with two children, each holding three leaves. Each child gets -3 and adds 1 to
    // visible, so the top item gets count 2, and the top level returns 3.
    std::int32_t below = count_level(n.kids, level + 1);
    const bool open = level <= 1;
    n.count = n.kids.empty() ? 0 : (open ? below : -static_cast<std::int32_t>(n.kids.size()));
    visible += 1 + (open ? below : 0);
  }
  return visible;
}

}  // namespace

// ---- anchors and destinations ----

bool pdf_out::AddAnchor(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                        const std::string& target) {
  // Anchors belong to the open page. With no page open, or an empty target, nothing is recorded;
  // the non-empty target also lets page_annotations read target[0].
  if (page_obj_ == 0 || target.empty()) return false;
  // An identical rectangle and target reported again counts as success without adding a second
  // link.
  for (const auto& a : anchors_)
    if (a.x == x && a.y == y && a.width == width && a.height == height && a.target == target) return true;
  anchors_.push_back({x, y, width, height, target});
  return true;
}

bool pdf_out::AddDestination(const std::string& name, std::int32_t /*x*/, std::int32_t y) {
  if (name.empty()) return false;
  // The first position given for a name wins; later ones are ignored.
  for (const auto& d : destinations_)
    if (d.first == name) return true;
  if (page_obj_ == 0) {
    // Named before any page is open (a document's leading tags): the top
    // of the page that starts next.
    if (std::find(pending_destinations_.begin(), pending_destinations_.end(), name) == pending_destinations_.end())
      pending_destinations_.push_back(name);
    return true;
  }
  // page_height_ times resolution_ over 254 gives the page height in y's units. Subtracting y
  // flips the origin to the bottom, and 72/resolution_ converts to points. Example: page_height_
  // 2970, resolution_ 300, y 300 gives 3507.87 - 300 = 3207.87, times 0.24, about 769.9.
  const double top = (static_cast<double>(page_height_) * resolution_ / 254.0 - y) * 72.0 / resolution_;
  destinations_.push_back({name, {page_obj_, top}});
  return true;
}

void pdf_out::place_pending_destinations() {
  // Same formula with y = 0. Example: 2970 × 72 / 254 ≈ 841.9, the page top in points.
  const double top = static_cast<double>(page_height_) * 72.0 / 254.0;
  for (auto& name : pending_destinations_) destinations_.push_back({std::move(name), {page_obj_, top}});
  pending_destinations_.clear();
}

std::string pdf_out::annotation_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) const {
  // Flips y as AddDestination does. The second and fourth numbers are the top and bottom edges in
  // points.
  const double r = resolution_, height = static_cast<double>(page_height_) * r / 254.0;
  std::string s;
  cat(s, "/Rect [ ", x * 72.0 / r, ' ', (height - y) * 72.0 / r, ' ', (x + w) * 72.0 / r, ' ',
      (height - (y + h)) * 72.0 / r, " ]");
  return s;
}

std::string pdf_out::LinkAction(std::int32_t kind, const std::string& target,
                                const std::vector<std::string>* attachments) const {
  std::string s;
  switch (kind) {
    case 1:
      // The target is placed inside a JavaScript string literal, and then the whole script is
      // escaped as a PDF string.
      cat(s, "/A << /S /JavaScript /JS (",
          EscapePdfString("search.stem = false;\r\nsearch.matchWholeWord = true;\r\nsearch.query(\"" + target +
                         "\",\"ActiveDoc\");"),
          ") >>");
      break;
    case 2: {
      long page = 0;
      if (parse_page(target, page) && !pages_.empty()) {
        // An out-of-range number is clamped rather than rejected: "0" goes to page 1, and "99" in
        // a five-page document goes to page 5.
        page = std::clamp<long>(page, 1, static_cast<long>(pages_.size()));
        cat(s, "/A << /S /GoTo /D [", pages_[page - 1], " 0 R /XYZ null null null] >>");
      } else {
        // A named place of this document (with or without its "#").
        std::string name = !target.empty() && target[0] == '#' ? target.substr(1) : target;
        // Only a name already recorded in destinations_ produces an action. Otherwise s stays
        // empty, and the outline item is written without /A.
        for (const auto& d : destinations_)
          if (d.first == name) cat(s, "/A << /S /GoTo /D (", EscapePdfString(name), ") >>");
      }
      break;
    }
    case 3:
      cat(s, "/A << /S /GoToE /D [ 0 /Fit ] /T << /R /C /N (",
          EscapePdfString(untitled_name(attachment_index(target, attachments))), ")>> /NewWindow true >>");
      break;
    case 4:
      cat(s, "/A << /S /GoToR /F (", EscapePdfString(target), ") /D [0 /XYZ null null null] /NewWindow true >>");
      break;
    case 5: cat(s, "/A << /S /Launch /F (", EscapePdfString(target), ") >>"); break;
    case 6: cat(s, "/A << /S /Launch /Win << /F (", EscapePdfString(target), ") /O (print) >>>>"); break;
    case 7: cat(s, "/A << /S /JavaScript /JS (", EscapePdfString(export_script(true, target)), ") >>"); break;
    case 8: cat(s, "/A << /S /URI /URI (", EscapePdfString(target), ") >>"); break;
    case 9: cat(s, "/A << /S /JavaScript /JS (", EscapePdfString(export_script(false, target)), ") >>"); break;
    default: break;
  }
  return s;
}

// ---- page annotations ----

void pdf_out::page_annotations(std::string& page_dict, const annotation_source& existing) {
  // One empty signature field, on the page the request names (its page
  // when the request came while drawing); a request for a page past the
  // end gets its field when the file is signed.
  const bool field = sign_.x >= 0 && sign_.y >= 0 && sign_.style == 0 &&
                     static_cast<std::int32_t>(pages_.size()) == std::max<std::int32_t>(1, sign_.page) &&
                     sig_field_obj_ <= 0;
  // While a signature is to be placed, every page keeps its annotations
  // until the end, so the signature's widget can join the page it is on.
  const bool keep = signing_ != nullptr;
  // Nothing to add and nothing to keep, so only the page's existing entries, if any, get an array
  // object, still written later by write_annotation_objects.
  if (!field && anchors_.empty() && !keep) {
    if (existing) {
      const std::int32_t array = AllocObject();
      cat(page_dict, "/Annots ", array, " 0 R\r\n");
      deferred_annots page;
      page.page_index = static_cast<std::int32_t>(pages_.size()) - 1;
      page.array_obj = array;
      page.entries = existing(array);
      pending_annots_.push_back(std::move(page));
    }
    return;
  }
  deferred_annots page;
  page.page_index = static_cast<std::int32_t>(pages_.size()) - 1;
  page.array_obj = AllocObject();
  if (existing) page.entries = existing(page.array_obj);
  if (field) {
    // Setting sig_field_obj_ here makes the field condition above false on every later page, so at
    // most one field is made.
    page.field_obj = sig_field_obj_ = AllocObject();
    cat(page.entries, " ", page.field_obj, " 0 R ");
    cat(page.field, annotation_rect(sign_.x, sign_.y, sign_.width, sign_.height),
        "\r\n/Subtype /Widget\r\n/F 4\r\n/P ", page_obj_, " 0 R\r\n/T (", EscapePdfString(" Signature1 "),
        ")\r\n/FT /Sig\r\n/Type /Annot\r\n");
  }
  for (const auto& a : anchors_) {
    std::int32_t kind = 8;
    // A "#" target is a named place in this document. A target matching an attachment of the page
    // is opened as an embedded PDF (kind 3) or exported (kind 9). Anything else becomes a URI
    // (kind 8).
    if (a.target[0] == '#') {
      kind = 2;
    } else if (attachment_index(a.target, attachments_of_page_) >= 0) {
      auto dot = a.target.find_last_of('.');
      kind = dot != std::string::npos && iequals(std::string_view(a.target).substr(dot), ".pdf") ? 3 : 9;
    }
    // A named place may lie on a later page: the name is resolved by the
    // reader through the document's destinations.
    std::string action = kind == 2 ? "/A << /S /GoTo /D (" + EscapePdfString(a.target.substr(1)) + ") >>"
                                   : LinkAction(kind, a.target, attachments_of_page_);
    cat(page.entries, "<<\r\n/Type /Annot /Subtype /Link\r\n", annotation_rect(a.x, a.y, a.width, a.height),
        "\r\n/Border [0 0 0]\r\n", action, "\r\n>>\r\n");
  }
  // Anchors were recorded for this page only; clearing them keeps them off the next page.
  anchors_.clear();
  cat(page_dict, "/Annots ", page.array_obj, " 0 R\r\n");
  pending_annots_.push_back(std::move(page));
}

void pdf_out::write_annotation_objects() {
  // While signing_ is set, pending_annots_ is left whole, so the signing step can still add the
  // widget to its page's array.
  if (signing_) return;  // kept for the signature
  for (auto& p : pending_annots_) {
    BeginObject(p.array_obj, false);
    // The entries already hold object references or inline link dictionaries; here they only need
    // the array brackets.
    Write(" [" + p.entries + "] endobj", true);
    if (p.field_obj) {
      BeginObject(p.field_obj, false);
      if (p.value_at != std::string::npos) on_signing_failure(offset_ + 5 + p.value_at, p.value_length, "");
      Write(" <<\r\n" + p.field + ">> endobj", true);
    }
  }
  pending_annots_.clear();
}

// ---- outlines ----

std::string pdf_out::outline_title(std::string_view utf8) const {
  return EscapePdfString(PdfTextString(input::Utf8ToWide(utf8)));
}

bool pdf_out::WriteOutlines(const std::vector<std::string>& entries, const std::vector<std::string>* attachments,
                            const std::vector<std::string>*) {
  // Outlines are written at most once; a second call, or an empty list, returns false and writes
  // nothing.
  if (entries.empty() || first_outline_ != 0) return false;
  std::vector<outline_node> top = build_level(entries, 1);
  outline_count_ = count_level(top, 1);
  // Numbers first: each item names its neighbours.
  auto number = [&](auto& self, std::vector<outline_node>& items) -> void {
    for (auto& n : items) {
      n.object = AllocObject();
      self(self, n.kids);
    }
  };
  number(number, top);
  auto write = [&](auto& self, std::vector<outline_node>& items, std::int32_t parent) -> void {
    for (std::size_t i = 0; i < items.size(); ++i) {
      outline_node& n = items[i];
      std::string s;
      BeginObject(n.object);
      cat(s, "<<\r\n/Title (", outline_title(n.title), ")\r\n/Parent ", parent, " 0 R\r\n");
      if (i > 0) cat(s, "/Prev ", items[i - 1].object, " 0 R\r\n");
      if (i + 1 < items.size()) cat(s, "/Next ", items[i + 1].object, " 0 R\r\n");
      if (!n.kids.empty()) {
        cat(s, "/First ", n.kids.front().object, " 0 R\r\n/Last ", n.kids.back().object, " 0 R\r\n/Count ",
            n.count, "\r\n");
      } else {
        // Parents carry no action. A leaf without a target uses its title, which with the default
        // kind 1 becomes a text search.
        std::string action = LinkAction(n.kind, n.has_target ? n.target : n.title, attachments);
        if (!action.empty()) cat(s, action, "\r\n");
      }
      s += ">>\r\nendobj\r\n";
      Write(s);
      // Children are written right after their parent, depth first, with the parent's object as
      // their /Parent.
      self(self, n.kids, n.object);
    }
  };
  write(write, top, outlines_obj_);
  // top is not empty here, since entries was not empty and each group adds at least one item.
  first_outline_ = top.front().object;
  last_outline_ = top.back().object;
  return true;
}

void pdf_out::write_outlines_root() {
  std::string s;
  BeginObject(outlines_obj_);
  s += "<< /Type /Outlines\r\n";
  // With no outline written, the root still exists, with a count of 0 and no /First or /Last.
  if (first_outline_ != 0)
    cat(s, "/Count ", outline_count_, "\r\n/First ", first_outline_, " 0 R\r\n/Last ", last_outline_, " 0 R\r\n");
  else
    s += "/Count 0\r\n";
  s += ">>\r\nendobj\r\n";
  Write(s);
}

// ---- embedded files ----

bool pdf_out::WriteEmbeddedFiles(const std::vector<std::string>& files, const std::vector<std::string>* descriptions) {
  // Both objects are allocated even when no file is embedded, so write_names then writes an empty
  // embedded-files tree.
  if (names_obj_ == 0) names_obj_ = AllocObject();
  if (embedded_obj_ == 0) embedded_obj_ = AllocObject();
  std::vector<std::string> done;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    // A file named twice (a markup pass and its replay) is embedded once.
    if (std::find(done.begin(), done.end(), file) != done.end()) continue;
    done.push_back(file);
    std::ifstream in(file, std::ios::binary);
    std::string data;
    if (in) {
      char block[16384];
      while (in.read(block, sizeof block) || in.gcount() > 0) data.append(block, static_cast<std::size_t>(in.gcount()));
      // A read error discards the partial data, and the empty check below then skips the file.
      if (in.bad()) data.clear();
    }
    struct stat st{};
    // stat is needed for the modification time used as both dates. A failure skips only this file
    // and reports it; the function still returns true.
    if (data.empty() || ::stat(file.c_str(), &st) != 0) {
      PdfError("attachment not embedded (missing, unreadable or empty): " + file);
      continue;
    }
    const std::int32_t f = AllocObject(), stream = AllocObject();
    std::string s;
    BeginObject(f);
    cat(s, "<<\r\n/F (", EscapePdfString(base_name(file)), ") /EF << /F ", stream, " 0 R >> /Type /Filespec\r\n");
    if (descriptions && i < descriptions->size() && !(*descriptions)[i].empty())
      cat(s, "/Desc (", EscapePdfString((*descriptions)[i]), ")\r\n");
    s += ">>\r\nendobj\r\n";
    Write(s);
    BeginObject(stream);
    const std::string date = EscapePdfString(pdf_date_of(st.st_mtime));
    std::string dict;
    cat(dict, "<< /Type /EmbeddedFile /Params <<\r\n   /CreationDate (", date, ")\r\n   /ModDate (", date,
        ")\r\n/Size ", data.size(), " >>\r\n");
    WriteStream(stream, data, compress_, dict);
    std::string entry;
    // The key uses i, the position in files, including skipped duplicates, so key numbers can have
    // gaps. This matches the indices that attachment_index returns for the same list.
    cat(entry, "(", EscapePdfString(untitled_name(static_cast<int>(i))), ") ", f, " 0 R");
    embedded_names_.push_back(std::move(entry));
  }
  return true;
}

void pdf_out::write_names() {
  // Names are written only when there are embedded files or destinations. Otherwise the catalog
  // gets no /Names entry, since names_obj_ stays 0.
  if (names_obj_ == 0 && destinations_.empty()) return;
  if (names_obj_ == 0) names_obj_ = AllocObject();
  std::int32_t dests = 0;
  if (!destinations_.empty()) {
    // Name trees are sorted by their keys' bytes.
    auto sorted = destinations_;
    // A sorted copy leaves destinations_ in the order of insertion. std::string's < orders the
    // keys byte by byte.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    dests = AllocObject();
    std::string s;
    BeginObject(dests);
    s += "<<\r\n/Names [";
    for (const auto& [name, d] : sorted)
      cat(s, "(", EscapePdfString(name), ") [", d.page, " 0 R /XYZ null ", d.top, " null] ");
    s += "]\r\n>>\r\nendobj\r\n";
    Write(s);
  }
  std::string s;
  if (embedded_obj_ != 0) {
    BeginObject(embedded_obj_);
    s += "<<\r\n/Names [";
    // Entries are concatenated without a separator; each ends in "R" and the next begins with "(".
    for (const auto& e : embedded_names_) s += e;
    s += "]\r\n>>\r\nendobj\r\n";
    Write(s);
    s.clear();
  }
  BeginObject(names_obj_);
  s += "<<\r\n";
  if (embedded_obj_ != 0) cat(s, "/EmbeddedFiles ", embedded_obj_, " 0 R\r\n");
  if (dests != 0) cat(s, "/Dests ", dests, " 0 R\r\n");
  s += ">>\r\nendobj\r\n";
  Write(s);
}

// ---- catalog entries ----

void pdf_out::append_catalog_links(std::string& catalog, bool page_mode_given) const {
  // /Names is added whenever names_obj_ was allocated, even if page_mode_given is true.
  if (names_obj_ != 0) cat(catalog, "   /Names ", names_obj_, " 0 R\r\n");
  if (page_mode_given) return;
  // Outlines take precedence: attachments set the page mode only when no outline was written.
  if (first_outline_ != 0)
    catalog += "   /PageMode /UseOutlines\r\n";
  else if (embedded_obj_ != 0)
    catalog += "   /PageMode /UseAttachments\r\n";
}

}  // namespace tessara::output
