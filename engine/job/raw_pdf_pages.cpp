#include "engine/job/raw_pdf_pages.h"

#include <algorithm>
#include <charconv>
#include <vector>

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
constexpr int kMaxNesting = 64;

bool is_space(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
bool is_regular(char c) { return !is_space(c) && !is_delimiter(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size()) {
    if (is_space(t[i])) {
      ++i;
    } else if (t[i] == '%') {
      while (i < t.size() && t[i] != '\r' && t[i] != '\n') ++i;
    } else {
      break;
    }
  }
  return i;
}

// The end of the value that begins at `i` (a dictionary, an array, a
// string, a name, a number or keyword).
std::size_t value_end(std::string_view t, std::size_t i, int depth = 0) {
  const std::size_t n = t.size();
  if (i >= n) return n;
  if (depth > kMaxNesting) return n;
  const char c = t[i];
  if (c == '<' && i + 1 < n && t[i + 1] == '<') {
    std::size_t j = i + 2;
    for (;;) {
      j = skip_space(t, j);
      if (j >= n) return n;
      if (t[j] == '>' && j + 1 < n && t[j + 1] == '>') return j + 2;
      j = std::max(j + 1, value_end(t, j, depth + 1));
    }
  }
  if (c == '[') {
    std::size_t j = i + 1;
    for (;;) {
      j = skip_space(t, j);
      if (j >= n) return n;
      if (t[j] == ']') return j + 1;
      j = std::max(j + 1, value_end(t, j, depth + 1));
    }
  }
  if (c == '<') {
    const std::size_t end = t.find('>', i + 1);
    return end == std::string_view::npos ? n : end + 1;
  }
  if (c == '(') {
    int open = 0;
    for (std::size_t j = i; j < n; ++j) {
      if (t[j] == '\\') {
        ++j;
      } else if (t[j] == '(') {
        ++open;
      } else if (t[j] == ')' && --open == 0) {
        return j + 1;
      }
    }
    return n;
  }
  std::size_t j = i + 1;
  while (j < n && is_regular(t[j])) ++j;
  return j;
}

bool whole_number(std::string_view v, long long& out) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), is_digit)) return false;
  return std::from_chars(v.data(), v.data() + v.size(), out).ec == std::errc{};
}

// The keys of a dictionary's own level and their values as written (a
// reference as "12 0 R"); empty for an object that is no dictionary.
std::map<std::string_view, std::string_view> top_keys(std::string_view body) {
  std::map<std::string_view, std::string_view> keys;
  std::size_t i = skip_space(body, 0);
  if (!body.substr(i).starts_with("<<")) return keys;
  i += 2;
  for (;;) {
    i = skip_space(body, i);
    if (i >= body.size() || body.substr(i).starts_with(">>")) break;
    if (body[i] != '/') {  // out of place: passed over
      i = std::max(i + 1, value_end(body, i));
      continue;
    }
    const std::size_t key_end = value_end(body, i);
    const std::string_view key = body.substr(i + 1, key_end - i - 1);
    const std::size_t v = skip_space(body, key_end);
    std::size_t end = value_end(body, v);
    long long number = 0;
    if (whole_number(body.substr(v, end - v), number)) {
      // "<number> <generation> R"
      const std::size_t g = skip_space(body, end);
      const std::size_t g_end = value_end(body, g);
      const std::size_t r = skip_space(body, g_end);
      if (whole_number(body.substr(g, g_end - g), number) && r < body.size() && body[r] == 'R' &&
          (r + 1 >= body.size() || !is_regular(body[r + 1])))
        end = r + 1;
    }
    keys.emplace(key, body.substr(v, end - v));
    i = std::max(key_end, end);
  }
  return keys;
}

std::string_view value_of(const std::map<std::string_view, std::string_view>& keys, std::string_view key) {
  const auto it = keys.find(key);
  return it == keys.end() ? std::string_view() : it->second;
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
        const std::size_t found = t.find("obj", from_);
        if (found == std::string_view::npos || found + 3 >= t.size()) {
          from_ = found == std::string_view::npos ? t.size() - std::min<std::size_t>(t.size(), 2) : found;
          more = false;
          break;
        }
        from_ = found + 3;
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
        // The body ends at "endobj", or at "stream" where the data begin.
        std::size_t end = std::string_view::npos;
        bool stream = false;
        for (std::size_t at = from_; end == std::string_view::npos;) {
          const std::size_t e = t.find("endobj", at), s = t.find("stream", at);
          const std::size_t next = std::min(e, s);
          if (next == std::string_view::npos) break;
          at = next + 1;
          const bool is_stream = next == s;
          const std::size_t after = next + 6;  // both keywords are six bytes
          if (!starts_token(t, next)) continue;
          if (after >= t.size()) break;  // the next byte decides
          if (is_stream ? (t[after] != '\r' && t[after] != '\n') : is_regular(t[after])) continue;
          end = next;
          stream = is_stream;
        }
        if (end == std::string_view::npos) {
          if (t.size() - start_ > kMaxBody) {
            // No object's end in reach: read on past it.
            at_ = state::seek;
            from_ = start_;
          } else {
            from_ = std::max(from_, t.size() - std::min<std::size_t>(t.size() - from_, 6));
            more = false;
          }
          break;
        }
        const std::string_view body = t.substr(start_, end - start_);
        object(number_, body);
        if (!stream) {
          at_ = state::seek;
          from_ = end + 6;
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
        if (left_ == 0) at_ = state::seek;
        else more = false;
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

void pdf_page_count::object(int number, std::string_view body) {
  const auto keys = top_keys(body);
  const std::string_view type = value_of(keys, "Type");
  if (type != "/Page" && type != "/Pages") {
    nodes_.erase(number);
    return;
  }
  if (nodes_.size() >= kMaxNodes && !nodes_.contains(number)) {
    unknown_ = true;
    return;
  }
  tree_node node;
  node.page = type == "/Page";
  if (!node.page) {
    node.root = !keys.contains("Parent");
    long long count = 0;
    if (whole_number(value_of(keys, "Count"), count)) node.count = static_cast<int>(std::min<long long>(count, 1 << 30));
  }
  nodes_[number] = node;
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

int pdf_page_count::pages() const {
  int root = -1, pages = 0;
  for (const auto& [number, node] : nodes_) {
    if (node.page) ++pages;
    else if (node.root) root = std::max(root, node.count);
  }
  // The tree's root says how many pages the document has; without one read,
  // its page objects do.
  return root >= 0 ? root : pages;
}

}  // namespace tessara::job
