#include "engine/input/image/tiff_merge.h"
#include "engine/input/image/tiff_fields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/files/output_file.h"

namespace tessara::image {

namespace {

// Tags whose values are offsets into the file.
constexpr std::uint16_t kStripOffsets = 273, kStripByteCounts = 279, kFreeOffsets = 288, kTileOffsets = 324,
                        kTileByteCounts = 325, kJpegInterchange = 513,
                        kJpegQTables = 519, kJpegDcTables = 520, kJpegAcTables = 521;
// Tags whose values are offsets of further directories.
constexpr std::uint16_t kSubIfds = 330, kExifIfd = 34665, kGpsIfd = 34853, kInteropIfd = 40965;

bool is_offset_tag(std::uint16_t tag) {
  switch (tag) {
    case kStripOffsets: case kFreeOffsets: case kTileOffsets: case kJpegInterchange: case kJpegQTables:
    case kJpegDcTables: case kJpegAcTables: return true;
    default: return false;
  }
}
bool is_ifd_tag(std::uint16_t tag) {
  return tag == kSubIfds || tag == kExifIfd || tag == kGpsIfd || tag == kInteropIfd;
}

// Directories per file, sub-directories included: far beyond any real
// document, and a bound on the work a crafted file can ask for.
constexpr std::size_t kMaxDirectories = 100000;
constexpr int kMaxDepth = 4;

// One input within the buffer, read and changed in its own byte order.
class tiff_file {
 public:
  tiff_file(std::uint8_t* data, std::uint64_t size, std::uint32_t base) : d_(data), size_(size), base_(base) {}

  bool header(std::string& why) {
    if (size_ < 8) return fail(why, "shorter than a TIFF header");
    if (d_[0] == 'I' && d_[1] == 'I') little_ = true;
    else if (d_[0] == 'M' && d_[1] == 'M') little_ = false;
    else return fail(why, "not a TIFF file");
    const std::uint16_t magic = get16(2);
    if (magic == 43) return fail(why, "a BigTIFF file cannot be merged into a classic TIFF");
    if (magic != 42) return fail(why, "not a TIFF file");
    first_ = get32(4);
    return true;
  }
  bool little() const { return little_; }
  std::uint32_t first_ifd() const { return first_; }

  // Walks the chain from `ifd` and every directory hanging off it, moving
  // the offsets by the file's base when `relocate`.  With `patch` (a
  // position in the whole buffer), each chained directory is linked into
  // the next-offset field there when relocating, and `patch` ends at the
  // chain's last next-offset field.
  bool walk(std::uint32_t ifd, bool relocate, int depth, std::string& why, std::uint64_t* patch) {
    while (ifd != 0) {
      if (ifd > size_ || size_ - ifd < 6) return fail(why, "a directory offset lies outside the file");
      if (!seen_.insert(ifd).second) return fail(why, "the directory chain loops");
      if (seen_.size() > kMaxDirectories) return fail(why, "too many directories");
      const std::uint64_t count = get16(ifd);
      const std::uint64_t next_at = ifd + 2 + count * 12;
      if (next_at + 4 > size_) return fail(why, "a directory runs past the end of the file");
      if (!data_in_file(ifd, count, why)) return false;
      if (patch && relocate) put32(*patch - base_, ifd + base_);
      for (std::uint64_t i = 0; i < count; ++i)
        if (!entry(ifd + 2 + i * 12, relocate, depth, why)) return false;
      if (patch) *patch = base_ + next_at;
      ifd = get32(next_at);
    }
    return true;
  }


 private:
  static bool fail(std::string& why, const char* text) {
    why = text;
    return false;
  }
  std::uint16_t get16(std::uint64_t at) const {
    return little_ ? std::uint16_t(d_[at] | d_[at + 1] << 8) : std::uint16_t(d_[at] << 8 | d_[at + 1]);
  }
  std::uint32_t get32(std::uint64_t at) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(d_[at + std::uint64_t(little_ ? i : 3 - i)]) << (8 * i);
    return v;
  }
  // `at` counts from the file's start; a link into the previous file's
  // last directory lies before it (the byte orders are the same).
  void put32(std::uint64_t at, std::uint32_t v) {
    std::uint8_t* p = d_ - base_ + (at + base_);
    for (int i = 0; i < 4; ++i) p[little_ ? i : 3 - i] = std::uint8_t(v >> (8 * i));
  }
  void put16(std::uint64_t at, std::uint16_t v) {
    d_[at + (little_ ? 0 : 1)] = std::uint8_t(v);
    d_[at + (little_ ? 1 : 0)] = std::uint8_t(v >> 8);
  }

  // Where a field's values are, when they are whole numbers inside the file.
  struct field {
    bool present = false;
    unsigned size = 0;
    std::uint64_t count = 0, values = 0;
  };
  field locate(std::uint64_t at) const {
    field f;
    f.size = TiffTypeSize(get16(at + 2));
    f.count = get32(at + 4);
    if (f.size != 2 && f.size != 4) return f;
    f.values = f.count * f.size > 4 ? get32(at + 8) : at + 8;
    f.present = f.values <= size_ && size_ - f.values >= f.count * f.size;
    return f;
  }
  std::uint64_t value(const field& f, std::uint64_t i) const {
    return f.size == 2 ? get16(f.values + i * 2) : get32(f.values + i * 4);
  }

  // Every strip and tile, with its byte count, lies inside the file: data
  // cut off would otherwise be joined to the next file's bytes.
  bool data_in_file(std::uint64_t ifd, std::uint64_t count, std::string& why) const {
    field strips, strip_bytes, tiles, tile_bytes;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = ifd + 2 + i * 12;
      switch (get16(at)) {
        case kStripOffsets: strips = locate(at); break;
        case kStripByteCounts: strip_bytes = locate(at); break;
        case kTileOffsets: tiles = locate(at); break;
        case kTileByteCounts: tile_bytes = locate(at); break;
        default: break;
      }
    }
    for (const auto& [offsets, bytes] : {std::pair{strips, strip_bytes}, std::pair{tiles, tile_bytes}}) {
      if (!offsets.present || !bytes.present) continue;
      for (std::uint64_t i = 0; i < std::min(offsets.count, bytes.count); ++i) {
        const std::uint64_t at = value(offsets, i), n = value(bytes, i);
        if (at > size_ || size_ - at < n) return fail(why, "image data lies outside the file");
      }
    }
    return true;
  }

  bool entry(std::uint64_t at, bool relocate, int depth, std::string& why) {
    const std::uint16_t tag = get16(at), type = get16(at + 2);
    const std::uint64_t count = get32(at + 4);
    const unsigned size = TiffTypeSize(type);
    if (size == 0) return fail(why, "a field has a type of unknown size");
    const std::uint64_t bytes = count * size;
    std::uint64_t values = at + 8;  // where the values are
    if (bytes > 4) {
      values = get32(at + 8);
      if (values > size_ || size_ - values < bytes) return fail(why, "a field's values lie outside the file");
      if (relocate && values != 0) put32(at + 8, std::uint32_t(values + base_));
    }
    if (!is_offset_tag(tag) && !is_ifd_tag(tag)) return true;
    if (size != 2 && size != 4) return fail(why, "an offset field has a type that holds no offsets");
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t where = values + i * size;
      const std::uint32_t v = size == 2 ? get16(where) : get32(where);
      if (v > size_) return fail(why, "an offset lies outside the file");
      if (is_ifd_tag(tag) && v != 0) {
        if (depth >= kMaxDepth) return fail(why, "directories nest too deeply");
        if (!walk(v, relocate, depth + 1, why, nullptr)) return false;
      }
      // A value array two fields share is moved once.
      if (!relocate || !moved_.insert(where).second) continue;
      const std::uint64_t moved = std::uint64_t(v) + base_;
      if (size == 2) {
        if (moved > 0xFFFF) return fail(why, "a 16-bit offset cannot be moved that far");
        put16(where, std::uint16_t(moved));
      } else {
        put32(where, std::uint32_t(moved));
      }
    }
    return true;
  }

  std::uint8_t* d_;
  std::uint64_t size_;
  std::uint32_t base_;
  bool little_ = true;
  std::uint32_t first_ = 0;
  std::unordered_set<std::uint32_t> seen_;
  std::unordered_set<std::uint64_t> moved_;
};

// Reads exactly `size` bytes of the file (its size when it was listed) into
// `out`: 0 or an errno value.
int read_file(const std::string& name, std::uint8_t* out, std::uint64_t size) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  std::uint64_t done = 0;
  while (error == 0 && done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else if (n == 0) error = EIO;  // shorter than it was a moment ago
    else done += std::uint64_t(n);
  }
  ::close(fd);
  return error;
}

}  // namespace

bool RelocateTiffIfds(std::span<std::uint8_t> buffer, std::span<const std::uint64_t> sizes, std::string& why,
                      std::size_t& bad_file) {
  std::uint64_t total = 0;
  for (auto s : sizes) total += s;
  if (sizes.empty() || total != buffer.size()) {
    bad_file = 0;
    why = "the sizes do not add up to the buffer";
    return false;
  }
  if (total > 0xFFFFFFFFu) {
    bad_file = sizes.size() - 1;
    why = "the merged file would pass the 4 GB that TIFF offsets reach";
    return false;
  }
  std::uint64_t patch = 0;  // the next-offset field the following directory is linked into
  bool first_little = true;
  std::uint32_t base = 0;
  for (std::size_t i = 0; i < sizes.size(); base += std::uint32_t(sizes[i]), ++i) {
    bad_file = i;
    tiff_file file(buffer.data() + base, sizes[i], base);
    if (!file.header(why)) return false;
    if (i == 0) first_little = file.little();
    if (file.little() != first_little) {
      why = "its byte order differs from the first file's";
      return false;
    }
    if (file.first_ifd() == 0) {
      why = "it has no directory";
      return false;
    }
    // The first file is only checked; each later one is moved by its start
    // and linked behind the chain so far.
    if (!file.walk(file.first_ifd(), i > 0, 0, why, &patch)) return false;
  }
  return true;
}

bool MergeTifs(const std::string& target_name, const std::string& names,
               const std::function<void(const std::string&)>& log) {
  if (target_name.empty()) {
    log("Debug:  MergeTifs failed with no file to merge into");
    return false;
  }
  std::vector<std::string> list;
  for (std::size_t at = 0; at <= names.size();) {
    std::size_t end = names.find('\n', at);
    if (end == std::string::npos) end = names.size();
    std::string line = names.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) list.push_back(line);
    at = end + 1;
  }
  if (list.size() < 2) {
    log("Debug:  MergeTifs failed, must have more than 1 file name to merge");
    return false;
  }
  std::vector<std::uint64_t> sizes;
  std::uint64_t total = 0;
  for (const auto& name : list) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      log("Debug:  MergeTifs file " + name + " does not exist");
      return false;
    }
    sizes.push_back(S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0);
    total += sizes.back();
  }
  std::string target = target_name;
  const auto slash = target.find_last_of('/');
  auto dot = target.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = target.size();
  if (target.compare(dot, std::string::npos, ".tif") != 0) target = target.substr(0, dot) + ".tif";
  std::string joined;
  for (const auto& name : list) joined += (joined.empty() ? "" : ",") + name;
  log("Debug:  MergeTifs files [" + joined + "] into file " + target);

  // Every input is read before the target is touched.
  if (total > 0xFFFFFFFFu) {
    log("Debug:  MergeTifs refused " + list.back() + ": the merged file would pass the 4 GB that TIFF offsets reach");
    return false;
  }
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(total));
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < list.size(); at += sizes[i], ++i) {
    if (int error = read_file(list[i], buffer.get() + at, sizes[i])) {
      log("Not able to get file information, file may be in use");
      log("Debug:  MergeTifs " + list[i] + ": " + std::strerror(error));
      return false;
    }
  }
  std::string why;
  std::size_t bad = 0;
  if (!RelocateTiffIfds(std::span(buffer.get(), std::size_t(total)), sizes, why, bad)) {
    log("Debug:  MergeTifs refused " + list[bad] + ": " + why);
    return false;
  }
  files::output_file out;
  int rc = out.open(target, files::collision::replace);
  if (rc == 0 && !files::write_all(out.fd(), std::string_view(reinterpret_cast<const char*>(buffer.get()), std::size_t(total))))
    rc = errno;
  if (rc == 0) rc = out.commit();
  if (rc != 0) {
    out.abandon();
    log("Debug:  MergeTifs not able to create new file " + target);
    log("Debug:  MergeTifs " + target + ": " + std::strerror(rc));
    return false;
  }
  return true;
}

}  // namespace tessara::image
