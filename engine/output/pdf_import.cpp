// pdf_out: the pages of a finished PDF (Ghostscript's, for PostScript and
// PDF input) taken in as this document's own.  Every object is written
// again under a number of this document, with its strings and streams
// encrypted as this document's are; the pages join this document's page
// list, so the document then ends as one of drawn pages does: its
// information, catalog settings, encryption and signature are the same.
#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <stdexcept>

#include "engine/input/pdf_lexer.h"
#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"

namespace tessara::output {

namespace {

// Declared ahead so that pdf_value can hold a vector of entries, each of which holds a pdf_value
// in turn.
struct pdf_entry;

// One parsed value of the source file. An atom keeps its token as written: a name with its leading
// "/", a number, or a keyword such as true or null. A string holds its decoded bytes. A dict keeps
// its entries in file order, duplicates included. A ref keeps only its object number; the
// generation is read and dropped.
struct pdf_value {
  enum class kind { atom, string, array, dict, ref };
  kind k = kind::atom;
  std::string text;  // an atom as written; a string's bytes
  // The object number of a ref; it stays zero for every other kind.
  std::int32_t number = 0;
  std::vector<pdf_value> items;
  // A struct of its own, not a pair: a pair of an incomplete value does not
  // build with every standard library and compiler (clang's fuzz build).
  std::vector<pdf_entry> entries;  // keys without their "/"

  // A linear search that returns the first entry with that key, or null when there is none. A
  // dictionary with a repeated key therefore answers with its earliest value.
  const pdf_value* find(std::string_view key) const;
  // Compares without the slash, so "/Page" matches "Page". A bare "Page" does not match, because
  // its text after the first character is "age".
  bool is_name(std::string_view name) const { return k == kind::atom && text.size() > 1 && text.substr(1) == name; }
};

struct pdf_entry {
  std::string key;
  pdf_value value;
};

const pdf_value* pdf_value::find(std::string_view key) const {
  for (const auto& [name, value] : entries)
    if (name == key) return &value;
  return nullptr;
}

// Every failure to read the source file is thrown as this error. ImportPages catches it and turns
// it into a failed write with the message appended.
struct import_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};


// Takes only whole decimal integers that fit in 64 bits. One leading '+' is dropped, and
// from_chars handles a '-'. "12.5" fails because parsing stops at the '.'. An empty text, a lone
// "+" and a value that overflows all give nullopt.
std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t v = 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Returns -1 for anything that is not a hex digit; the hex-string reader skips such characters.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the objects of a PDF from their offsets.
class object_reader {
 public:
  // Holds only a view, so the bytes must outlive the reader and everything it returns.
  explicit object_reader(std::string_view data) : d_(data) {}

  // An offset equal to the size is accepted and places the reader at the end.
  void seek(std::size_t at) {
    if (at > d_.size()) throw import_error("an offset lies past the end of the file");
    at_ = at;
  }
  std::size_t at() const { return at_; }

  void skip_blanks() { at_ = input::pdf::skip_space(d_, at_); }

  // A run of regular characters (a number or a keyword).
  std::string_view token() {
    // At a delimiter or at the end of the data the token is empty, so number() and expect() then
    // fail.
    skip_blanks();
    const std::size_t from = at_;
    while (at_ < d_.size() && input::pdf::is_regular(d_[at_])) ++at_;
    return d_.substr(from, at_ - from);
  }

  std::int64_t number() {
    auto v = integer(token());
    if (!v) throw import_error("a number was expected at byte " + std::to_string(at_));
    return *v;
  }

  void expect(std::string_view keyword) {
    if (token() != keyword) throw import_error("\"" + std::string(keyword) + "\" was expected at byte " + std::to_string(at_));
  }

  // A recursive-descent parser. The depth cap turns very deep nesting into an error rather than a
  // stack overflow. "<<" is tested before a lone "<" so that a dictionary is never read as a hex
  // string.
  pdf_value value(int depth = 0) {
    if (depth > 200) throw import_error("objects nest too deep");
    skip_blanks();
    if (at_ >= d_.size()) throw import_error("the file ends inside an object");
    pdf_value v;
    const char c = d_[at_];
    // A name stays an atom; its text keeps the "/" and runs until the first non-regular character.
    if (c == '/') {
      const std::size_t from = at_++;
      while (at_ < d_.size() && input::pdf::is_regular(d_[at_])) ++at_;
      v.text = std::string(d_.substr(from, at_ - from));
    } else if (c == '(') {
      v.k = pdf_value::kind::string;
      v.text = literal_string();
    } else if (c == '<' && at_ + 1 < d_.size() && d_[at_ + 1] == '<') {
      v.k = pdf_value::kind::dict;
      at_ += 2;
      for (;;) {
        skip_blanks();
        // At the end of the data this compares an empty view, so an unclosed dictionary fails in
        // the next value() call with "the file ends inside an object".
        if (d_.substr(at_, 2) == ">>") {
          at_ += 2;
          break;
        }
        // Keys must be names; the slash is removed before the key is stored.
        pdf_value key = value(depth + 1);
        if (key.k != pdf_value::kind::atom || key.text.empty() || key.text[0] != '/')
          throw import_error("a dictionary key is not a name at byte " + std::to_string(at_));
        v.entries.push_back({key.text.substr(1), value(depth + 1)});
      }
    } else if (c == '<') {
      // Whitespace and any other non-hex characters between the brackets are skipped.
      v.k = pdf_value::kind::string;
      ++at_;
      int high = -1;
      while (at_ < d_.size() && d_[at_] != '>') {
        const int h = hex_digit(d_[at_++]);
        if (h < 0) continue;
        if (high < 0) {
          high = h;
        } else {
          v.text.push_back(static_cast<char>(high * 16 + h));
          high = -1;
        }
      }
      // An odd last digit is padded with zero, so <ABC> gives the two bytes 0xAB and 0xC0.
      if (high >= 0) v.text.push_back(static_cast<char>(high * 16));
      ++at_;
    } else if (c == '[') {
      v.k = pdf_value::kind::array;
      ++at_;
      for (;;) {
        skip_blanks();
        // An unclosed array also ends in the error that value() throws at the end of the data.
        if (at_ < d_.size() && d_[at_] == ']') {
          ++at_;
          break;
        }
        v.items.push_back(value(depth + 1));
      }
    } else if (c == '{' || c == '}' || c == ')' || c == '>' || c == ']') {
      throw import_error("an unexpected \"" + std::string(1, c) + "\" at byte " + std::to_string(at_));
    } else {
      v.text = std::string(token());
      // "n g R" is a reference.
      if (auto n = integer(v.text); n && *n > 0 && *n < (std::int64_t(1) << 30)) {
        const std::size_t back = at_;
        if (auto g = integer(token()); g && *g >= 0 && token() == "R") {
          v.k = pdf_value::kind::ref;
          v.number = static_cast<std::int32_t>(*n);
        } else {
          at_ = back;
        }
      }
    }
    return v;
  }

 private:
  // Starts at the opening '('. Nested parentheses are counted: the outermost pair is dropped and
  // balanced inner pairs are kept as bytes. An escaped paren takes the escape branch and so never
  // changes the count. A backslash before a line end joins the lines. Up to three octal digits
  // make one byte, keeping its low eight bits. Any other escaped character stands for itself, so
  // "\(" gives "(".
  std::string literal_string() {
    std::string out;
    int open = 0;
    while (at_ < d_.size()) {
      char c = d_[at_++];
      if (c == '(') {
        if (open++ == 0) continue;
      } else if (c == ')') {
        if (--open == 0) return out;
      } else if (c == '\\' && at_ < d_.size()) {
        c = d_[at_++];
        switch (c) {
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case '\r':
            if (at_ < d_.size() && d_[at_] == '\n') ++at_;
            continue;
          case '\n': continue;
          default:
            if (c >= '0' && c <= '7') {
              int code = c - '0';
              for (int i = 0; i < 2 && at_ < d_.size() && d_[at_] >= '0' && d_[at_] <= '7'; ++i)
                code = code * 8 + (d_[at_++] - '0');
              c = static_cast<char>(code & 0xFF);
            }
        }
      }
      out.push_back(c);
    }
    throw import_error("a string does not end");
  }

  std::string_view d_;
  std::size_t at_ = 0;
};

// The stream is a view into the source bytes, so those bytes must outlive the object. The stored
// data is kept with its filters and is not decoded.
struct stored_object {
  pdf_value value;
  std::string_view stream;  // the stream's bytes as stored, for a stream
  bool has_stream = false;
};

// The constructor reads the cross-reference table and throws on anything but one classic,
// unencrypted table section. Afterwards objects are read on demand by moving one shared reader.
class source_pdf {
 public:
  explicit source_pdf(std::string_view data) : d_(data), r_(data) { read_xref(); }

  const pdf_value& trailer() const { return trailer_; }

  // A string given in place or as an object of its own.
  std::optional<std::string> string_at(const pdf_value& v) {
    if (v.k == pdf_value::kind::string) return v.text;
    if (v.k != pdf_value::kind::ref) return std::nullopt;
    try {
      const pdf_value held = head(v.number);
      if (held.k == pdf_value::kind::string) return held.text;
    } catch (const import_error&) {
    }
    return std::nullopt;
  }
  const std::map<std::int32_t, std::size_t>& offsets() const { return offsets_; }

  // Reads the object's value, then checks whether the next token is "stream". After the keyword,
  // one CR and/or one LF is skipped before the data begins.
  stored_object object(std::int32_t number) {
    stored_object o;
    o.value = head(number);
    if (r_.token() != "stream") return o;
    o.has_stream = true;
    std::size_t from = r_.at();
    if (from < d_.size() && d_[from] == '\r') ++from;
    if (from < d_.size() && d_[from] == '\n') ++from;
    std::int64_t length = -1;
    if (const pdf_value* l = o.value.find("Length")) {
      // A length kept elsewhere counts only when that object is a plain
      // number; its own stream is never read, so lengths that name each
      // other cannot lead round in a circle.
      if (l->k == pdf_value::kind::ref) {
        // head() moves the shared reader, so the position after "stream" is saved here and
        // restored afterwards.
        const std::size_t back = r_.at();
        try {
          const pdf_value held = head(l->number);
          if (held.k == pdf_value::kind::atom && r_.token() != "stream")
            if (auto n = integer(held.text)) length = *n;
        } catch (const import_error&) {
          // A length the file does not hold: the stream ends at its keyword.
        }
        r_.seek(back);
      } else if (auto n = integer(l->text)) {
        length = *n;
      }
    }
    // A length that does not end at "endstream" is not trusted: the
    // stream then ends where the keyword is.
    auto ends_there = [&](std::size_t end) {
      std::size_t at = end;
      while (at < d_.size() && input::pdf::is_space(d_[at])) ++at;
      return d_.substr(at, 9) == "endstream";
    };
    // The declared length is used only if whitespace and then "endstream" follow it. For example,
    // a Length of 100 with "endstream" at byte 120 falls through to the search below.
    if (length >= 0 && from + static_cast<std::size_t>(length) <= d_.size() && ends_there(from + std::size_t(length))) {
      o.stream = d_.substr(from, static_cast<std::size_t>(length));
    } else {
      // Takes the first "endstream" after the data and drops one end-of-line before it.
      std::size_t end = d_.find("endstream", from);
      if (end == std::string_view::npos) throw import_error("a stream of object " + std::to_string(number) + " does not end");
      if (end > from && d_[end - 1] == '\n') --end;
      if (end > from && d_[end - 1] == '\r') --end;
      o.stream = d_.substr(from, end - from);
    }
    return o;
  }

 private:
  // The value of object `number`, the reader left just after it.
  pdf_value head(std::int32_t number) {
    auto it = offsets_.find(number);
    if (it == offsets_.end()) throw import_error("object " + std::to_string(number) + " is not in the file");
    r_.seek(it->second);
    if (r_.number() != number) throw import_error("object " + std::to_string(number) + " is not where the table says");
    r_.number();
    r_.expect("obj");
    return r_.value();
  }

  // "startxref" must be the last one in the file and must lie within its final 2048 bytes. The
  // offset it gives is clamped to the file size before seeking.
  void read_xref() {
    const std::size_t tail = d_.size() > 2048 ? d_.size() - 2048 : 0;
    const std::size_t sx = d_.rfind("startxref");
    if (sx == std::string_view::npos || sx < tail) throw import_error("the file has no cross-reference");
    r_.seek(sx + 9);
    r_.seek(static_cast<std::size_t>(std::clamp<std::int64_t>(r_.number(), 0, std::int64_t(d_.size()))));
    if (r_.token() != "xref") throw import_error("the cross-reference is not a table");
    for (;;) {
      const std::string_view word = r_.token();
      if (word == "trailer") break;
      auto first = integer(word);
      const std::int64_t count = r_.number();
      // Each subsection is "first count" followed by count entries. Object numbers are capped at
      // 2^24.
      if (!first || *first < 0 || count < 0 || *first + count > (std::int64_t(1) << 24))
        throw import_error("the cross-reference table cannot be read");
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t offset = r_.number();
        r_.number();
        const std::string_view type = r_.token();
        // Free entries are ignored. So are in-use entries whose offset is zero or beyond the file,
        // and references to any of these are later written as null.
        if (type == "n" && offset > 0 && static_cast<std::size_t>(offset) < d_.size())
          offsets_[static_cast<std::int32_t>(*first + i)] = static_cast<std::size_t>(offset);
        else if (type != "n" && type != "f")
          throw import_error("the cross-reference table cannot be read");
      }
    }
    trailer_ = r_.value();
    if (trailer_.k != pdf_value::kind::dict) throw import_error("the trailer is not a dictionary");
    if (trailer_.find("Encrypt")) throw import_error("the file is encrypted");
    if (trailer_.find("Prev")) throw import_error("the file was updated in increments");
  }

  std::string_view d_;
  object_reader r_;
  pdf_value trailer_;
  std::map<std::int32_t, std::size_t> offsets_;
};

// What a page takes from the nodes above it when it does not say itself.
constexpr std::string_view kInherited[] = {"Resources", "MediaBox", "CropBox", "Rotate"};

// Holds the values a leaf gets from its ancestors, with the nearest ancestor's value winning.
struct leaf_page {
  std::int32_t number = 0;
  std::vector<std::pair<std::string, pdf_value>> inherited;
};

// Walks the tree depth-first in Kids order, so leaves come out in page order. Every node visited,
// leaves included, goes into nodes, and a repeat throws. A node is a leaf if its Type is /Page;
// when it has no Type, it is a leaf if it has no Kids. inherited is passed by value, so siblings
// never see each other's values.
void collect_pages(source_pdf& pdf, std::int32_t node, std::vector<std::pair<std::string, pdf_value>> inherited,
                   std::vector<leaf_page>& pages, std::set<std::int32_t>& nodes, int depth) {
  if (depth > 64 || !nodes.insert(node).second) throw import_error("the page tree is not a tree");
  const stored_object o = pdf.object(node);
  const pdf_value* kids = o.value.find("Kids");
  const pdf_value* type = o.value.find("Type");
  const bool is_leaf = type ? type->is_name("Page") : kids == nullptr;
  for (std::string_view key : kInherited)
    if (const pdf_value* v = o.value.find(key)) {
      // A nearer value replaces an ancestor's. For example, MediaBox A on the root and B on a
      // child node give B to the pages under the child. A leaf's own value stays in its
      // dictionary, so it is only removed from the inherited list.
      std::erase_if(inherited, [&](const auto& e) { return e.first == key; });
      if (!is_leaf) inherited.emplace_back(std::string(key), *v);
    }
  if (is_leaf) {
    pages.push_back({node, std::move(inherited)});
    return;
  }
  if (!kids || kids->k != pdf_value::kind::array) throw import_error("a node of the page tree has no pages");
  for (const pdf_value& kid : kids->items) {
    if (kid.k != pdf_value::kind::ref) throw import_error("a page is not a reference");
    collect_pages(pdf, kid.number, inherited, pages, nodes, depth + 1);
  }
}

}  // namespace

// Writes a value of the taken-in file with its references renumbered; its
// strings are written plain, and encrypted as this document's when the
// object that holds them is written.
class pdf_out::import_writer {
 public:
  // Keeps a reference to the number map, which must outlive the writer.
  explicit import_writer(const std::map<std::int32_t, std::int32_t>& numbers) : numbers_(numbers) {}

  std::string text(const pdf_value& v) const {
    std::string s;
    append(s, v);
    return s;
  }

  // Strings are always written as literal strings, so hex strings come out escaped in parentheses.
  // References are written with generation 0. Every dictionary entry ends with CRLF and the
  // dictionary closes with ">>", which ImportPages relies on when it inserts /Length.
  void append(std::string& s, const pdf_value& v) const {
    switch (v.k) {
      case pdf_value::kind::atom: s += v.text; break;
      case pdf_value::kind::string: cat(s, "(", EscapePdfString(v.text), ")"); break;
      case pdf_value::kind::ref: {
        auto it = numbers_.find(v.number);
        // A reference to an object the file does not hold is null.
        if (it == numbers_.end()) s += "null";
        else cat(s, it->second, " 0 R");
        break;
      }
      case pdf_value::kind::array:
        s += "[";
        for (std::size_t i = 0; i < v.items.size(); ++i) {
          if (i) s += " ";
          append(s, v.items[i]);
        }
        s += "]";
        break;
      case pdf_value::kind::dict:
        s += "<<";
        for (const auto& [key, value] : v.entries) {
          cat(s, "/", key, " ");
          append(s, value);
          s += "\r\n";
        }
        s += ">>";
        break;
    }
  }

 private:
  const std::map<std::int32_t, std::int32_t>& numbers_;
};

// The source is parsed fully before any page is added. The source's catalog, the tree's inner
// nodes and Info are left out; every other in-use object gets a new number. Objects other than
// pages are written first, and the page dictionaries are rebuilt afterwards.
bool pdf_out::ImportPages(std::string_view pdf) {
  // A negative fd_ means the document was never begun, and an earlier error message is kept.
  if (fd_ < 0) {
    if (last_error_.empty()) last_error_ = "document was not begun";
    return false;
  }
  // A page begun for drawing before the pages came makes way for them.
  if (page_obj_ != 0) {
    // The open page is removed from the list only if it is the last one there.
    if (!pages_.empty() && pages_.back() == page_obj_) pages_.pop_back();
    page_obj_ = 0;
    SetContent({});
  }
  try {
    source_pdf source(pdf);
    const pdf_value* root = source.trailer().find("Root");
    if (!root || root->k != pdf_value::kind::ref) throw import_error("the file has no catalog");
    const stored_object catalog = source.object(root->number);
    const pdf_value* tree = catalog.value.find("Pages");
    if (!tree || tree->k != pdf_value::kind::ref) throw import_error("the file has no pages");
    std::vector<leaf_page> leaves;
    std::set<std::int32_t> nodes;
    collect_pages(source, tree->number, {}, leaves, nodes, 0);
    // The leaves were recorded in nodes too, so they are taken back out of this set.
    std::set<std::int32_t> left_out{root->number};
    for (std::int32_t n : nodes) left_out.insert(n);
    for (const leaf_page& leaf : leaves) left_out.erase(leaf.number);
    // The document's own catalog, page tree and information replace these;
    // the file's title, author and the like carry over into that.
    if (const pdf_value* info = source.trailer().find("Info"); info && info->k == pdf_value::kind::ref) {
      left_out.insert(info->number);
      const stored_object held = source.object(info->number);
      for (const char* key : {"Title", "Author", "Subject", "Keywords", "Creator"}) {
        const pdf_value* v = held.value.find(key);
        if (!v) continue;
        auto text = source.string_at(*v);
        // A creator naming this program says nothing the producer does not.
        if (!text || text->empty() || (std::string_view(key) == "Creator" && text->starts_with("Tessara"))) continue;
        // The first value seen for each key is kept, so a later import cannot overwrite it.
        if (std::none_of(imported_info_.begin(), imported_info_.end(), [&](const auto& e) { return e.first == key; }))
          imported_info_.emplace_back(key, std::move(*text));
      }
    }

    // New numbers are allocated in ascending order of source number.
    std::map<std::int32_t, std::int32_t> numbers;
    for (const auto& [number, offset] : source.offsets())
      if (!left_out.count(number)) numbers[number] = AllocObject();
    const import_writer writer(numbers);

    // These five catalog entries are kept as text with their references already renumbered.
    for (const auto& [key, value] : catalog.value.entries)
      if (key == "Outlines" || key == "Names" || key == "Dests" || key == "PageLabels" || key == "PageMode")
        imported_catalog_.emplace_back(key, writer.text(value));

    std::set<std::int32_t> page_numbers;
    for (const leaf_page& leaf : leaves) page_numbers.insert(leaf.number);
    // Page objects are skipped here and written in the loop below with rebuilt dictionaries.
    for (const auto& [number, ours] : numbers) {
      if (page_numbers.count(number)) continue;
      stored_object o = source.object(number);
      if (const pdf_value* type = o.value.find("Type"); type && (type->is_name("XRef") || type->is_name("ObjStm")))
        throw import_error("the file keeps objects in streams");
      BeginObject(ours);
      if (!o.has_stream) {
        Write(writer.text(o.value) + "\r\nendobj", true);
        continue;
      }
      if (o.value.k != pdf_value::kind::dict) throw import_error("a stream of object " + std::to_string(number) + " has no dictionary");
      // The stored Length is replaced with the size the stream will have once encrypted. Inserting
      // two characters before the end puts it just ahead of ">>". For example, "<</Filter
      // /FlateDecode\r\n>>" gains "/Length N\r\n" before the ">>".
      std::erase_if(o.value.entries, [](const auto& e) { return e.key == "Length"; });
      std::string dict = writer.text(o.value);
      dict.insert(dict.size() - 2, "/Length " + std::to_string(EncryptedSize(o.stream.size())) + "\r\n");
      Write(dict + "\r\nstream\r\n");
      WriteStreamBytes(o.stream);
      Write("\r\nendstream\r\nendobj", true);
    }

    for (const leaf_page& leaf : leaves) {
      stored_object o = source.object(leaf.number);
      // page_obj_ holds the page's new number while its dictionary is built, and goes back to zero
      // once the page is written.
      page_obj_ = numbers.at(leaf.number);
      pages_.push_back(page_obj_);
      pdf_value page = std::move(o.value);
      // An inherited value is added only where the page has none of its own.
      for (const auto& [key, value] : leaf.inherited)
        if (!page.find(key)) page.entries.push_back({key, value});
      // The page's size places a signature's field as on a drawn page.
      if (const pdf_value* box = page.find("MediaBox"); box && box->k == pdf_value::kind::array && box->items.size() == 4) {
        // A corner that does not parse stays 0, because a failed from_chars leaves it unchanged; a
        // reference has empty text and so also gives 0.
        double corner[4] = {};
        for (int i = 0; i < 4; ++i) {
          const std::string& t = box->items[static_cast<std::size_t>(i)].text;
          std::from_chars(t.data(), t.data() + t.size(), corner[i]);
        }
        // Points are converted to tenths of a millimetre. A 612 by 792 box gives 2159 by 2794.
        const double w = (corner[2] - corner[0]) * 254.0 / 72.0, h = (corner[3] - corner[1]) * 254.0 / 72.0;
        if (w >= 1 && h >= 1 && w < 1e7 && h < 1e7)
          SetPageSize(static_cast<std::int32_t>(w + 0.5), static_cast<std::int32_t>(h + 0.5));
      }
      pdf_value annots;
      bool has_annots = false;
      // Parent and Type are dropped because they are written anew. Annots is set aside to be
      // merged with this document's own annotations.
      std::erase_if(page.entries, [&](auto& e) {
        if (e.key == "Annots") {
          annots = std::move(e.value);
          has_annots = true;
          return true;
        }
        return e.key == "Parent" || e.key == "Type";
      });
      std::string s;
      cat(s, "<< /Type /Page\r\n/Parent ", pages_obj_, " 0 R\r\n");
      for (const auto& [key, value] : page.entries) {
        cat(s, "/", key, " ");
        writer.append(s, value);
        s += "\r\n";
      }
      // For an array, the callback lists the existing annotations' renumbered references, each
      // followed by a space, and ignores its argument. Any other Annots value is written as it
      // stands.
      annotation_source existing;
      if (has_annots && annots.k == pdf_value::kind::array)
        existing = [&](std::int32_t) {
          std::string list;
          for (const pdf_value& a : annots.items) {
            writer.append(list, a);
            list += " ";
          }
          return list;
        };
      else if (has_annots)
        cat(s, "/Annots ", writer.text(annots), "\r\n");
      page_annotations(s, existing);
      s += ">>\r\nendobj\r\n";
      BeginObject(page_obj_);
      Write(s);
      page_obj_ = 0;
      write_annotation_objects();
    }
  } catch (const import_error& e) {
    fail_write(std::string("the pages could not be taken in: ") + e.what());
    return false;
  } catch (const std::exception& e) {
    fail_write(std::string("the pages could not be taken in: ") + e.what());
    return false;
  }
  // A write failure recorded during writing returns false even though nothing was thrown.
  return !write_failed_;
}

// Returns the first stored value for the key, or an empty string when no imported catalog holds
// it.
std::string pdf_out::imported_catalog_entry(std::string_view key) const {
  for (const auto& [name, value] : imported_catalog_)
    if (name == key) return value;
  return {};
}

}  // namespace tessara::output
