// pdf_out: a page's content that outgrows the spill size is deflated into a
// private temporary file while the page is drawn, and copied into the
// document (encrypted on the way) when the page ends.  Pages under the size
// never touch the file and come out as before.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine/output/pdf_crypt.h"
#include "engine/output/pdf_format.h"
#include "engine/output/pdf_out.h"

namespace tessara::output {

namespace {

constexpr std::size_t k_piece = 65536;
// zlib's level 4: on page content within 3% of the size of level 6 at well
// under half its time (zlib's level 6 is much slower than libdeflate's).
constexpr int k_spill_level = 4;

// A file no other process can open, gone when it is closed.
int open_private_temp() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = std::string(dir) + "/tessara-page-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

struct pdf_out::content_spill {
  int fd = -1;
  bool deflating = false;
  z_stream z{};
  std::uint64_t size = 0;  // bytes in the file
  std::string error;       // the first failure
  std::string buffer;

  ~content_spill() {
    if (deflating) deflateEnd(&z);
    if (fd >= 0) ::close(fd);
  }

  void put(const char* data, std::size_t n) {
    while (n > 0 && error.empty()) {
      ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = std::string("temporary page file: ") + (w < 0 ? std::strerror(errno) : "nothing written");
        return;
      }
      data += w;
      n -= std::size_t(w);
      size += std::uint64_t(w);
    }
  }

  void feed(std::string_view bytes, bool finish) {
    if (!deflating) {
      put(bytes.data(), bytes.size());
      return;
    }
    buffer.resize(k_piece);
    do {
      const std::size_t n = std::min<std::size_t>(bytes.size(), std::size_t(1) << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      z.avail_in = uInt(n);
      bytes.remove_prefix(n);
      const int flush = finish && bytes.empty() ? Z_FINISH : Z_NO_FLUSH;
      int rc;
      do {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = uInt(buffer.size());
        rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) {
          error = "deflate failed";
          return;
        }
        put(buffer.data(), buffer.size() - z.avail_out);
      } while (z.avail_out == 0 && error.empty());
    } while (!bytes.empty() && error.empty());
  }

  // Reads the file from `at`; an empty answer at its end.
  std::string_view read(std::uint64_t at) {
    buffer.resize(k_piece);
    for (;;) {
      ssize_t n = ::pread(fd, buffer.data(), buffer.size(), off_t(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = std::string("temporary page file: ") + std::strerror(errno);
      return std::string_view(buffer.data(), n > 0 ? std::size_t(n) : 0);
    }
  }
};

void pdf_out::spill_content() {
  if (spill_ && spill_->fd < 0) return;  // no temporary file: the page stays in memory
  // A form XObject being drawn needs its content when it ends: only what
  // lies before its start goes out.
  std::size_t upto = content_.size();
  if (form_mark_n_ != -1) upto = std::min(upto, form_mark_pos_);
  if (upto < content_spill_ / 2) return;
  if (!spill_) {
    auto spill = std::make_shared<content_spill>();
    spill_ = spill;
    spill->fd = open_private_temp();
    if (spill->fd < 0) {
      PdfError(std::string("no temporary file for a large page, kept in memory: ") + std::strerror(errno));
      return;
    }
    if (compress_) {
      if (deflateInit(&spill->z, k_spill_level) != Z_OK) {
        ::close(spill->fd);
        spill->fd = -1;
        return fail_write("deflate failed");
      }
      spill->deflating = true;
    }
    spill_->feed(page_content_head(), false);
  }
  spill_->feed(std::string_view(content_).substr(0, upto), false);
  content_.erase(0, upto);
  // Marks into the content move with it; one that was spilled is gone.
  form_mark_pos_ = form_mark_pos_ >= upto ? form_mark_pos_ - upto : 0;
  if (text_color_end_ != std::size_t(-1))
    text_color_end_ = text_color_end_ >= upto ? text_color_end_ - upto : std::size_t(-1);
  if (!spill_->error.empty()) fail_write(spill_->error);
}

void pdf_out::write_spilled_content() {
  content_spill& spill = *spill_;
  if (spill.fd < 0) {
    content_.insert(0, page_content_head());
    WriteStream(contents_obj_, content_, compress_, "<< ", k_deflate_content);
    return;
  }
  spill.feed(content_, true);
  content_.clear();
  if (!spill.error.empty()) return fail_write(spill.error);
  if (compress_ && ascii85_) {
    // ASCII85 is written from the whole deflated stream, a fraction of the
    // page's content.
    std::string bytes;
    bytes.reserve(std::size_t(spill.size));
    for (std::string_view piece; !(piece = spill.read(bytes.size())).empty();) bytes.append(piece);
    if (!spill.error.empty()) return fail_write(spill.error);
    bytes = Ascii85Encode(bytes);
    Write(stream_dictionary("<< ", EncryptedSize(bytes.size()), true));
    WriteStreamBytes(bytes);
  } else {
    Write(stream_dictionary("<< ", EncryptedSize(std::size_t(spill.size)), compress_));
    std::uint64_t at = 0;
    for (std::string_view piece; !(piece = spill.read(at)).empty(); at += piece.size())
      WriteStreamBytes(piece, false);
    if (!spill.error.empty()) return fail_write(spill.error);
    WriteStreamBytes({}, true);
    if (at != spill.size) return fail_write("temporary page file: short read");
  }
  Write("\r\nendstream\r\nendobj", true);
}

}  // namespace tessara::output
