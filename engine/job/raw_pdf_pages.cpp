#include "engine/job/raw_pdf_pages.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <vector>

#include "engine/input/pdf_lexer.h"
#include "engine/input/zlib_decomp.h"

namespace tessara::job {

namespace {

// What is read of one object: its dictionary at most this long, an object
// stream at most this long coded and decoded.
constexpr std::size_t kMaxBody = std::size_t{1} << 20;
constexpr std::size_t kMaxObjectStream = std::size_t{64} << 20;
// What the object streams of one file may inflate to in all: their objects
// are dictionaries, a few hundred bytes a page; past it the pages are told
// no further (the file then goes whole), so a small file of streams that
// inflate hugely costs no more than this.
constexpr std::size_t kMaxInflated = std::size_t{16} << 20;
// Page objects and tree nodes kept: far past any real document.
constexpr std::size_t kMaxNodes = std::size_t{1} << 22;
// Bytes kept before the scan point for the "<number> <generation>" of an
// "obj" keyword that a block border cut off.
constexpr std::size_t kLookBack = 32;
// References kept from the Kids of the page tree's nodes, in all.
constexpr std::size_t kMaxKids = std::size_t{1} << 22;

using input::pdf::entry;
using input::pdf::is_digit;
using input::pdf::is_regular;
using input::pdf::is_space;
using input::pdf::kMaxNesting;
using input::pdf::reference;
using input::pdf::skip_space;
using input::pdf::value_end;
using input::pdf::whole_number;

auto top_keys(std::string_view body) { return input::pdf::dict_entries(body); }
std::string_view value_of(const std::map<std::string_view, std::string_view>& keys, std::string_view key) {
  return entry(keys, key);
}

// A keyword at `at` stands alone: no regular byte right before it.
bool starts_token(std::string_view t, std::size_t at) { return at == 0 || !is_regular(t[at - 1]); }

}  // namespace

void pdf_page_count::add(std::string_view data) {
  if (data.empty()) return;
  held_.append(data);
  scan();
}

void pdf_page_count::scan() {
  for (bool more = true; more;) {
    const std::string_view t = held_;
    switch (at_) {
      case state::seek: {
        const std::size_t object = t.find("obj", from_), trailer = t.find("trailer", from_);
        const std::size_t found = std::min(object, trailer);
        const std::size_t length = found == trailer ? 7 : 3;
        if (found == std::string_view::npos || found + length >= t.size()) {
          // "trailer" may be cut after six bytes.
          from_ = found == std::string_view::npos ? t.size() - std::min<std::size_t>(t.size(), 6) : found;
          more = false;
          break;
        }
        from_ = found + length;
        if (found == trailer) {
          if (starts_token(t, found) && !is_regular(t[from_])) at_ = state::trailer;
          break;
        }
        if (is_regular(t[found + 3])) break;
        // "<number> <generation> obj"
        std::size_t j = found;
        auto back = [&](bool (*is)(char)) {
          const std::size_t end = j;
          while (j > 0 && is(t[j - 1])) --j;
          return end - j;
        };
        if (back(is_space) == 0 || back(is_digit) == 0 || back(is_space) == 0) break;
        const std::size_t number_end = j;
        const std::size_t digits = back(is_digit);
        if (digits == 0 || digits > 9 || (j > 0 && is_regular(t[j - 1]))) break;
        long long number = 0;
        whole_number(t.substr(j, number_end - j), number);
        number_ = static_cast<int>(number);
        at_ = state::body;
        start_ = from_;
        break;
      }
      case state::body: {
        // The body ends at "endobj", or at "stream" where the data begin,
        // read value by value: the words inside a string are no keywords.
        // An "obj" before either is the next object: this one had no end.
        std::size_t end = std::string_view::npos;
        bool stream = false, next_object = false;
        for (std::size_t i = from_;;) {
          i = skip_space(t, i);
          const std::size_t e = value_end(t, i);
          if (e >= t.size()) break;  // the value may go on: the next bytes decide
          const std::string_view word = t.substr(i, e - i);
          if (word == "endobj" || word == "obj" || (word == "stream" && (t[e] == '\r' || t[e] == '\n'))) {
            end = i;
            stream = word == "stream";
            next_object = word == "obj";
            break;
          }
          from_ = i = e;
        }
        if (end == std::string_view::npos) {
          if (t.size() - start_ > kMaxBody) {
            // No object's end in reach: read on past it.
            at_ = state::seek;
            from_ = start_;
          } else {
            more = false;
          }
          break;
        }
        const std::string_view body = t.substr(start_, end - start_);
        object(number_, body);
        if (!stream) {
          at_ = state::seek;
          // The next object's number stays for the seek to read.
          from_ = next_object ? end : end + 6;
          break;
        }
        // The data begin after the keyword's line end (CR LF or LF).
        std::size_t data = end + 6;
        if (t[data] == '\r') {
          if (data + 1 >= t.size()) {
            from_ = end;
            more = false;
            break;
          }
          if (t[data + 1] == '\n') ++data;
        }
        ++data;
        const auto keys = top_keys(body);
        long long length = -1;
        if (!whole_number(value_of(keys, "Length"), length)) length = -1;
        const bool object_stream = value_of(keys, "Type") == "/ObjStm";
        if (object_stream && length > std::int64_t(kMaxObjectStream)) unknown_ = true;
        if (object_stream && length <= std::int64_t(kMaxObjectStream)) {
          stream_dict_ = std::string(body);
          stream_.clear();
          at_ = state::object_stream;
        } else {
          at_ = length >= 0 ? state::skip_stream : state::find_stream_end;
        }
        left_ = length;
        from_ = data;
        break;
      }
      case state::skip_stream: {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, std::int64_t(t.size() - from_)));
        from_ += n;
        left_ -= std::int64_t(n);
        if (left_ == 0) at_ = state::stream_end;
        else more = false;
        break;
      }
      case state::stream_end: {
        // A length that stops short of "endstream" is not trusted: the
        // rest up to the keyword is the stream's too, not objects.
        const std::size_t i = t.find_first_not_of("\r\n \t\f", from_);
        if (i == std::string_view::npos || t.size() - i < 9) {
          if (i != std::string_view::npos && !std::string_view("endstream").starts_with(t.substr(i))) {
            at_ = state::find_stream_end;
          } else {
            from_ = std::min(i, t.size());
            more = false;
          }
          break;
        }
        at_ = t.substr(i, 9) == "endstream" ? state::seek : state::find_stream_end;
        if (at_ == state::seek) from_ = i + 9;
        break;
      }
      case state::trailer: {
        const std::size_t v = skip_space(t, from_);
        const std::size_t end = value_end(t, v);
        if (end >= t.size()) {
          if (t.size() - from_ > kMaxBody) at_ = state::seek;
          else more = false;
          break;
        }
        trailer(t.substr(v, end - v));
        at_ = state::seek;
        from_ = end;
        break;
      }
      case state::find_stream_end: {
        const std::size_t end = t.find("endstream", from_);
        if (end == std::string_view::npos) {
          from_ = std::max(from_, t.size() - std::min<std::size_t>(t.size() - from_, 8));
          more = false;
        } else {
          from_ = end + 9;
          at_ = state::seek;
        }
        break;
      }
      case state::object_stream: {
        std::size_t take = t.size() - from_;
        bool done = false;
        if (left_ >= 0) {
          take = static_cast<std::size_t>(std::min<std::int64_t>(left_, std::int64_t(take)));
          left_ -= std::int64_t(take);
          done = left_ == 0;
        } else if (const std::size_t end = t.find("endstream", from_); end != std::string_view::npos) {
          take = end - from_;
          done = true;
        } else {
          take -= std::min<std::size_t>(take, 8);  // "endstream" may be cut
        }
        stream_.append(t.substr(from_, take));
        from_ += take;
        if (stream_.size() > kMaxObjectStream) {
          unknown_ = true;
          stream_.clear();
          at_ = left_ >= 0 ? state::skip_stream : state::find_stream_end;
          break;
        }
        if (!done) {
          more = false;
          break;
        }
        if (left_ < 0) {
          // The line end before "endstream" is no data.
          if (stream_.ends_with("\r\n")) stream_.resize(stream_.size() - 2);
          else if (stream_.ends_with("\n") || stream_.ends_with("\r")) stream_.pop_back();
        }
        object_stream(stream_);
        stream_.clear();
        stream_.shrink_to_fit();
        at_ = state::seek;
        break;
      }
    }
  }
  // What was read goes: a body being read stays whole, the bytes of a
  // stream are taken as they pass, and a few bytes before the scan point
  // stay for the number of an "obj" a block border cut.
  std::size_t keep_from = from_;
  if (at_ == state::body) keep_from = std::min(start_, from_);
  else if (at_ == state::seek) keep_from -= std::min(from_, kLookBack);
  held_.erase(0, keep_from);
  from_ -= keep_from;
  if (at_ == state::body) start_ -= keep_from;
}

namespace {

// The objects an array of references names, in order; false for an array
// that holds anything else (or a reference to an array kept elsewhere).
bool references_in(std::string_view array, std::vector<int>& out) {
  std::size_t i = skip_space(array, 0);
  if (i >= array.size() || array[i] != '[') return false;
  for (i = skip_space(array, i + 1); i < array.size() && array[i] != ']'; i = skip_space(array, i)) {
    // "<number> <generation> R"
    std::size_t end = i;
    for (int word = 0; word < 3; ++word) end = value_end(array, skip_space(array, end));
    const int number = reference(array.substr(i, end - i));
    if (number == 0) return false;
    out.push_back(number);
    i = end;
  }
  return i < array.size();
}

}  // namespace

void pdf_page_count::object(int number, std::string_view body) {
  const auto keys = top_keys(body);
  const std::string_view type = value_of(keys, "Type");
  // A cross-reference stream's dictionary is its trailer.
  if (type == "/XRef") trailer(body);
  tree_node node;
  if (type == "/Page") {
    node.k = tree_node::kind::page;
  } else if (type == "/Pages" || (type.empty() && keys.contains("Kids"))) {
    node.k = tree_node::kind::pages;
    node.typed = !type.empty();
    node.root = !keys.contains("Parent");
    long long count = 0;
    if (whole_number(value_of(keys, "Count"), count)) node.count = static_cast<int>(std::min<long long>(count, 1 << 30));
    if (!references_in(value_of(keys, "Kids"), node.kids)) node.kids_read = false;
  } else if (const int tree = reference(value_of(keys, "Pages")); tree != 0) {
    node.k = tree_node::kind::catalog;
    node.pages = tree;
  } else {
    forget(number);
    return;
  }
  if (nodes_.size() >= kMaxNodes && !nodes_.contains(number)) {
    unknown_ = true;
    return;
  }
  forget(number);
  if (kids_held_ + node.kids.size() > kMaxKids) {
    node.kids.clear();
    node.kids_read = false;
  }
  kids_held_ += node.kids.size();
  nodes_[number] = std::move(node);
}

void pdf_page_count::forget(int number) {
  const auto it = nodes_.find(number);
  if (it == nodes_.end()) return;
  kids_held_ -= it->second.kids.size();
  nodes_.erase(it);
}

void pdf_page_count::trailer(std::string_view dictionary) {
  // The last trailer that names the catalog is the document's revision.
  if (const int root = reference(value_of(top_keys(dictionary), "Root")); root != 0) root_ = root;
}

void pdf_page_count::object_stream(std::string_view encoded) {
  const auto keys = top_keys(stream_dict_);
  std::string_view filter = value_of(keys, "Filter");
  if (filter.starts_with("[")) {
    filter.remove_prefix(1);
    filter = filter.substr(skip_space(filter, 0));
    filter = filter.substr(0, value_end(filter, 0));
  }
  const std::string_view parms = value_of(keys, "DecodeParms");
  long long count = 0, first = 0;
  if ((filter != "/FlateDecode" && !filter.empty()) || parms.find("Predictor") != std::string_view::npos ||
      !whole_number(value_of(keys, "N"), count) || !whole_number(value_of(keys, "First"), first)) {
    unknown_ = true;
    return;
  }
  std::string decoded;
  if (filter.empty()) {
    decoded.assign(encoded);
  } else {
    // A zlib stream (an encrypted one is none).
    const auto b0 = static_cast<unsigned char>(encoded.size() > 1 ? encoded[0] : 0);
    const auto b1 = static_cast<unsigned char>(encoded.size() > 1 ? encoded[1] : 0);
    if ((b0 & 0x0F) != 8 || (b0 >> 4) > 7 || (b0 * 256 + b1) % 31 != 0) {
      unknown_ = true;
      return;
    }
    input::zlib_decomp z(input::zlib_decomp::wrapper::deflate);
    z.Decompress(encoded.data(), encoded.size());
    std::string block(65536, '\0');
    for (;;) {
      std::size_t got = 0;
      z.ReadOut(block.data(), block.size(), got);
      if (got == 0) break;
      decoded.append(block, 0, got);
      if (decoded.size() > kMaxObjectStream || inflated_ + decoded.size() > kMaxInflated) break;
    }
    inflated_ += decoded.size();
    if (z.failed() || !z.finished() || decoded.size() > kMaxObjectStream || inflated_ > kMaxInflated) {
      unknown_ = true;
      return;
    }
  }
  if (first < 0 || std::size_t(first) > decoded.size()) {
    unknown_ = true;
    return;
  }
  // The header: a number and an offset from /First for each object.
  const std::string_view all = decoded;
  const std::string_view header = all.substr(0, std::size_t(first));
  std::vector<std::pair<long long, long long>> entries;
  for (std::size_t i = skip_space(header, 0); i < header.size() && entries.size() < std::size_t(count);) {
    long long number = 0, offset = 0;
    const std::size_t a = value_end(header, i);
    const std::size_t j = skip_space(header, a);
    const std::size_t b = value_end(header, j);
    if (!whole_number(header.substr(i, a - i), number) || !whole_number(header.substr(j, b - j), offset)) break;
    entries.emplace_back(number, offset);
    i = skip_space(header, b);
  }
  if (entries.size() != std::size_t(count)) unknown_ = true;
  const std::string_view objects = all.substr(std::size_t(first));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const long long from = entries[k].second;
    const long long to = k + 1 < entries.size() ? entries[k + 1].second : static_cast<long long>(objects.size());
    if (from < 0 || to < from || std::size_t(to) > objects.size() || entries[k].first > (1LL << 30)) {
      unknown_ = true;
      continue;
    }
    object(static_cast<int>(entries[k].first), objects.substr(std::size_t(from), std::size_t(to - from)));
  }
}

std::optional<int> pdf_page_count::tree_pages() const {
  const auto catalog = nodes_.find(root_);
  if (catalog == nodes_.end() || catalog->second.k != tree_node::kind::catalog) return std::nullopt;
  // Each node is met once at most, no deeper than real trees ever go.
  std::unordered_set<int> met;
  std::vector<std::pair<int, int>> to_read{{catalog->second.pages, 0}};  // node, depth
  int pages = 0;
  while (!to_read.empty()) {
    const auto [number, depth] = to_read.back();
    to_read.pop_back();
    const auto it = nodes_.find(number);
    if (it == nodes_.end() || depth > kMaxNesting || !met.insert(number).second) return std::nullopt;
    const tree_node& node = it->second;
    if (node.k == tree_node::kind::page) {
      ++pages;
      continue;
    }
    if (node.k != tree_node::kind::pages || !node.kids_read) return std::nullopt;
    for (auto kid = node.kids.rbegin(); kid != node.kids.rend(); ++kid) to_read.emplace_back(*kid, depth + 1);
  }
  return pages;
}

int pdf_page_count::pages() const {
  if (const auto counted = tree_pages()) return *counted;
  // The tree the last trailer names cannot be read (no trailer yet, a node
  // missing, in a stream not read here, or leading round in a loop): as
  // before the tree was read, the largest tree without a parent says how
  // many pages the document has, or without one its page objects do.
  int root = -1, pages = 0;
  for (const auto& [number, node] : nodes_) {
    if (node.k == tree_node::kind::page) ++pages;
    else if (node.k == tree_node::kind::pages && node.typed && node.root) root = std::max(root, node.count);
  }
  return root >= 0 ? root : pages;
}

}  // namespace tessara::job
