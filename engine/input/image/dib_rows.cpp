// Pictures made once their data have paid for them.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/input/image/dib_load.h"
#include "platform/gdi/picture_bounds.h"

namespace tessara::image {

namespace {

// Kept pieces go into blocks of this size, so that a lying file's memory
// follows what its data made, a block at a time.  A block's pages are
// mapped in one call: faulting them in one at a time costs more.
constexpr std::size_t kKeptBlock = std::size_t{4} << 20;

}  // namespace

void GrowingDib::Unmap::operator()(std::uint8_t* bytes) const { ::munmap(bytes, size); }

GrowingDib::GrowingDib(std::int32_t width, std::int32_t height, int bits, int colors, Place place)
    : place_(std::move(place)), width_(width), height_(height), bits_(bits), colors_(colors) {
  front_ = DibHeader(width, height, bits, colors);
  if (front_.empty()) return;
  front_.resize(40 + std::size_t(colors) * 4, 0);
  whole_ = std::uint64_t(DibRowBytes(width, bits)) * std::uint64_t(height);
  if (paid()) make();
}

bool GrowingDib::paid() const { return gdi::picture_fits_data(whole_, made_bits_ / 8, 1); }

void GrowingDib::make() {
  if (place_) {
    dib_ = MakeDib(width_, height_, bits_, colors_);
    std::memcpy(dib_.data(), front_.data(), front_.size());
    std::size_t n = 0;
    for (auto& block : kept_) {
      for (std::size_t at = 0; at < block.used; at += kept_sizes_[n], ++n) place_(dib_, n, block.bytes.get() + at);
      block.bytes.reset();
    }
  } else {
    // Rows from the top are the last of a bottom-up DIB: the rows not made
    // yet come first, then the kept ones from the last made, each block let
    // go once copied, so that the kept rows and the picture are not held
    // whole at once.
    const std::size_t row_bytes = std::size_t(DibRowBytes(width_, bits_));
    dib_.reserve(front_.size() + std::size_t(whole_));
    dib_.assign(front_.begin(), front_.end());
    dib_.resize(front_.size() + row_bytes * (std::size_t(height_) - pieces_), 0);
    std::size_t n = pieces_;
    for (auto block = kept_.rbegin(); block != kept_.rend(); ++block) {
      for (std::size_t end = block->used; end > 0;) {
        const std::size_t size = kept_sizes_[--n];
        end -= size;
        dib_.insert(dib_.end(), block->bytes.get() + end, block->bytes.get() + end + size);
        dib_.resize(dib_.size() + row_bytes - size, 0);
      }
      block->bytes.reset();
    }
  }
  kept_.clear();
  kept_sizes_.clear();
}

void GrowingDib::add(const std::uint8_t* piece, std::size_t bytes, std::size_t pixels) {
  if (!valid()) return;
  if (!place_) {
    if (pieces_ >= std::size_t(height_)) return;
    bytes = std::min(bytes, std::size_t(DibRowBytes(width_, bits_)));
  }
  if (!dib_.empty()) {
    if (place_)
      place_(dib_, pieces_, piece);
    else if (pieces_ < std::size_t(height_))
      std::memcpy(DibTopRow(dib_, std::int32_t(pieces_)), piece, bytes);
    ++pieces_;
    return;
  }
  if (kept_.empty() || kept_.back().bytes.get_deleter().size - kept_.back().used < bytes) {
    const std::size_t size = std::max(kKeptBlock, bytes);
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (pages == MAP_FAILED) {
      // As a failed allocation: the new handler hears of it.
      if (const std::new_handler ran_out = std::get_new_handler()) ran_out();
      throw std::bad_alloc();
    }
    kept_.push_back({std::unique_ptr<std::uint8_t, Unmap>(static_cast<std::uint8_t*>(pages), Unmap{size}), 0});
  }
  Block& block = kept_.back();
  std::memcpy(block.bytes.get() + block.used, piece, bytes);
  block.used += bytes;
  kept_sizes_.push_back(std::uint32_t(bytes));
  ++pieces_;
  made_bits_ += std::uint64_t(pixels) * std::uint64_t(bits_);
  if (paid()) make();
}

Dib GrowingDib::finish() {
  if (dib_.empty()) return {};
  front_.clear();
  return std::move(dib_);
}

}  // namespace tessara::image
