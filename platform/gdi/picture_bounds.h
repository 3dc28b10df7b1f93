// How much picture a reader of outside data may make for the data it holds.
#pragma once

#include <cstdint>

namespace tessara::gdi {

// A picture up to this many bytes is made whatever its data hold: ordinary
// pictures, and files cut short that print with what they have.
constexpr std::uint64_t free_picture_bytes = std::uint64_t{24} << 20;

// Whether `data_bytes` of coded data can make a picture of `picture_bytes`,
// when one byte of the coding gives at most `most_per_byte` bytes of
// picture.  Every reader of outside pictures asks it before it allocates
// for the sizes a file gives, so that a file that lies about them costs no
// more than its data could.
bool picture_fits_data(std::uint64_t picture_bytes, std::uint64_t data_bytes, std::uint64_t most_per_byte);

// The free allowance of one file whose pictures are all held.  Each byte
// of the file's data pays for one picture only, however many pictures
// point at it, and what the data do not pay for uses up the allowance:
// many pages on one strip, or each just under the allowance, cost no more
// than one.
class PictureAllowance {
 public:
  explicit PictureAllowance(std::uint64_t file_bytes = UINT64_MAX) : data_left_(file_bytes) {}

  // As picture_fits_data, against what the file's earlier pictures left.
  bool fits(std::uint64_t picture_bytes, std::uint64_t data_bytes, std::uint64_t most_per_byte);

 private:
  std::uint64_t free_left_ = free_picture_bytes;
  std::uint64_t data_left_;
};

}  // namespace tessara::gdi
