#include "engine/input/zlib_decomp.h"

#include <zlib.h>

#include <algorithm>

namespace tessara::input {

struct zlib_decomp::stream {
  z_stream z{};
  bool live = false;
  ~stream() {
    if (live) inflateEnd(&z);
  }
};

zlib_decomp::zlib_decomp(wrapper w) : wrapper_(w), z_(std::make_unique<stream>()) {}
zlib_decomp::~zlib_decomp() = default;

void zlib_decomp::Decompress(const void* bytes, std::size_t count) {
  if (finished_ || failed() || count == 0) return;
  if (pending_pos_ == pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
  }
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  pending_.insert(pending_.end(), p, p + count);
}

bool zlib_decomp::start() {
  int bits = 15 + 16;
  if (wrapper_ == wrapper::deflate) {
    // A zlib header: compression method 8, a window of at most 32 KB, and a
    // check that makes the first two bytes a multiple of 31.
    if (pending_.size() - pending_pos_ < 2) return false;
    unsigned b0 = pending_[pending_pos_], b1 = pending_[pending_pos_ + 1];
    bool zlib_header = (b0 & 0x0F) == 8 && (b0 >> 4) <= 7 && (b0 * 256 + b1) % 31 == 0;
    bits = zlib_header ? 15 : -15;
  }
  if (inflateInit2(&z_->z, bits) != Z_OK) {
    error_ = "the decoder could not be started";
    return false;
  }
  z_->live = true;
  started_ = true;
  return true;
}

void zlib_decomp::ReadOut(void* dest, std::size_t max, std::size_t& count) {
  count = 0;
  if (finished_ || failed() || max == 0) return;
  if (!started_ && !start()) return;
  z_stream& z = z_->z;
  z.next_out = static_cast<Bytef*>(dest);
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(max, 1u << 30));
  for (;;) {
    std::size_t avail = pending_.size() - pending_pos_;
    z.next_in = pending_.data() + pending_pos_;
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(avail, 1u << 30));
    const uInt in_before = z.avail_in, out_before = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    pending_pos_ += in_before - z.avail_in;
    if (rc == Z_STREAM_END) {
      finished_ = true;
      break;
    }
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      error_ = z.msg ? z.msg : "damaged compressed data";
      break;
    }
    // The decoder may hold output back when the destination fills, so it
    // is asked again while it makes progress.
    if (z.avail_out == 0 || (in_before == z.avail_in && out_before == z.avail_out)) break;
  }
  count = max - z.avail_out;
  if (finished_ || failed()) {
    pending_.clear();
    pending_pos_ = 0;
  }
}

}  // namespace tessara::input
