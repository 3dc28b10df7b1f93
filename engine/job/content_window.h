// The part of a stream that is its content, as the stream comes in pieces:
// the bytes before it and after it are passed over.  An EPS behind its DOS
// header holds its PostScript between a header and a preview picture.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tessara::job {

class content_window {
 public:
  // All of the stream.
  content_window() = default;
  // The `length` bytes from byte `from` of the stream.
  content_window(std::uint64_t from, std::uint64_t length) : skip_(from), left_(length), limited_(true) {}
  // What an input's identity names as its content: from its `body` on,
  // `length` bytes of it, or all the rest when it has no length of its own.
  template <class Identity>
  static content_window of(const Identity& identity) {
    content_window w;
    w.skip_ = identity.body;
    if (identity.length != Identity::npos) {
      w.left_ = identity.length;
      w.limited_ = true;
    }
    return w;
  }

  // The part of the next piece of the stream that is content.
  std::string_view take(std::string_view piece) {
    const std::uint64_t passed = std::min<std::uint64_t>(skip_, piece.size());
    skip_ -= passed;
    piece.remove_prefix(static_cast<std::size_t>(passed));
    if (skip_ == 0) opening_.append(piece.substr(0, kOpening - std::min(kOpening, opening_.size())));
    if (!limited_) return piece;
    const std::uint64_t kept = std::min<std::uint64_t>(left_, piece.size());
    left_ -= kept;
    return piece.substr(0, static_cast<std::size_t>(kept));
  }
  // Whether the content has a length of its own (not the stream's end).
  bool bounded() const { return limited_; }
  // Whether the window passes the whole stream.
  bool whole() const { return !limited_ && skip_ == 0; }
  // The content's first bytes, as far as they have come (up to 2).
  std::string_view opening() const { return opening_; }
  // Whether the stream, ended, held less than the content it named.
  bool cut() const { return limited_ && left_ > 0; }
  // Whether all of the content has come: nothing more of the stream is.
  bool done() const { return limited_ && skip_ == 0 && left_ == 0; }

 private:
  static constexpr std::size_t kOpening = 2;
  std::uint64_t skip_ = 0;
  std::string opening_;
  std::uint64_t left_ = std::numeric_limits<std::uint64_t>::max();
  bool limited_ = false;
};

}  // namespace tessara::job
