// The part of a stream that is its content, as the stream comes in pieces:
// the bytes before it and after it are passed over.  An EPS behind its DOS
// header holds its PostScript between a header and a preview picture.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

namespace tessara::job {

class content_window {
 public:
  // All of the stream.
  content_window() = default;
  // The `length` bytes from byte `from` of the stream.
  content_window(std::uint64_t from, std::uint64_t length) : skip_(from), left_(length), bounded_(true) {}
  // The bytes an input's identity names as its content (`body`, `length`).
  template <class Identity>
  static content_window of(const Identity& identity) {
    content_window w(identity.body, identity.length);
    w.bounded_ = identity.length != Identity::npos;
    if (!w.bounded_) w.left_ = std::numeric_limits<std::uint64_t>::max();
    return w;
  }

  // The part of the next piece of the stream that is content.
  std::string_view take(std::string_view piece) {
    if (!bounded_) return piece;
    const std::uint64_t passed = std::min<std::uint64_t>(skip_, piece.size());
    skip_ -= passed;
    piece.remove_prefix(static_cast<std::size_t>(passed));
    const std::uint64_t kept = std::min<std::uint64_t>(left_, piece.size());
    left_ -= kept;
    return piece.substr(0, static_cast<std::size_t>(kept));
  }
  // Whether the content has a length of its own (not the stream's end).
  bool bounded() const { return bounded_; }
  // Whether the stream, ended, held less than the content it named.
  bool cut() const { return bounded_ && left_ > 0; }
  // Whether all of the content has come: nothing more of the stream is.
  bool done() const { return bounded_ && skip_ == 0 && left_ == 0; }
  // The content's bytes still to come.
  std::uint64_t missing() const { return bounded_ ? left_ : 0; }

 private:
  std::uint64_t skip_ = 0;
  std::uint64_t left_ = std::numeric_limits<std::uint64_t>::max();
  bool bounded_ = false;
};

}  // namespace tessara::job
