// TIFF files joined into one multi-page file without decoding any image:
// the files are put one after another byte for byte, and the directories of
// every file after the first are moved by the file's start and chained
// behind the first file's last directory.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tessara::image {

// Relocates, in `buffer` (the files one after another, `sizes` their sizes
// in order), every directory of the files after the first, with each offset
// they hold (strips, tiles, values stored apart, EXIF, GPS and sub-directories)
// and links them into the first file's chain.  Every file is checked first
// against its own size: a header that is not classic TIFF, a byte order
// other than the first file's, an offset outside the file, a directory
// chain that loops, a field type whose size is unknown, or a merged file
// beyond 32-bit offsets fails with `why` and `bad_file` (its index); the
// buffer is then left partly changed.
bool RelocateTiffIfds(std::span<std::uint8_t> buffer, std::span<const std::uint64_t> sizes, std::string& why,
                      std::size_t& bad_file);

// Merges the files named in `names` (one a line) into `target` (its
// extension becomes ".tif").  Every input is read before the target is
// written, and the target appears whole or not at all, so a target that is
// also an input is never lost.  Each step and failure goes to `log`.
bool MergeTifs(const std::string& target, const std::string& names, const std::function<void(const std::string&)>& log);

}  // namespace tessara::image
