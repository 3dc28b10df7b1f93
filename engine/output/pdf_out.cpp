// pdf_out: object numbers, the output file, the page cycle and the content
// buffer.  The end of the document is in pdf_out_end.cpp.
#include "engine/output/pdf_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "engine/output/pdf_format.h"
#include "engine/shell/prepared_outputs.h"

namespace tessara::output {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWritePiece = 32768;

bool path_exists(const std::string& name) {
  struct stat st;
  return !name.empty() && ::stat(name.c_str(), &st) == 0;
}

bool is_folder(const std::string& name) {
  struct stat st;
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits "dir/name.ext" into "dir/name" and ".ext" (the extension of the last
// path component only).
std::pair<std::string, std::string> split_extension(const std::string& name) {
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string four_digits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", n);
  return buf;
}

// Resolves ${ZT_UNIQ_9...9}: the smallest number from 1, zero-padded to as
// many digits as there are nines, for which no file of the resulting name
// exists (at most 10^n - 1).  Other variables are left as they are.
std::string default_expand_variables(const std::string& name, const std::string&) {
  const std::string key = "${ZT_UNIQ_";
  auto pos = name.find(key);
  if (pos == std::string::npos) return name;
  auto end = name.find('}', pos);
  if (end == std::string::npos) return name;
  std::string nines = name.substr(pos + key.size(), end - pos - key.size());
  if (nines.empty() || nines.size() > 9 || nines.find_first_not_of('9') != std::string::npos)
    return name;
  int digits = static_cast<int>(nines.size());
  long limit = 1;
  for (int i = 0; i < digits; ++i) limit *= 10;
  std::string candidate;
  for (long n = 1; n < limit; ++n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*ld", digits, n);
    candidate = name.substr(0, pos) + buf + name.substr(end + 1);
    if (!path_exists(candidate)) break;
  }
  return candidate;
}

// "protect": an existing name gets the first free four-digit counter before
// its extension.
std::string default_make_unique(const std::string&, const std::string& name) {
  if (!path_exists(name)) return name;
  auto [stem, ext] = split_extension(name);
  std::string candidate = name;
  for (int n = 1; n <= 9999; ++n) {
    candidate = stem + four_digits(n) + ext;
    if (!path_exists(candidate)) break;
  }
  return candidate;
}

}  // namespace

pdf_out::pdf_out() {
  catalog_obj_ = AllocObject();
  outlines_obj_ = AllocObject();
  pages_obj_ = AllocObject();
  procset_obj_ = AllocObject();
  colorspace_obj_ = AllocObject();
  info_obj_ = AllocObject();
}

pdf_out::~pdf_out() { shell::ForgetPreparedOutput(&output_); }

int pdf_out::TakeName(const void* job, std::function<void(const std::string&)> named) {
  if (!output_.is_set_aside()) {
    if (named) named(file_name_);
    return 0;
  }
  bool waits = false;
  const int rc = shell::SettlePreparedOutput(output_, &waits, job, std::move(named));
  if (rc == 0 && !waits) opened_name_ = file_name_ = output_.name();
  return rc;
}

void pdf_out::SetServices(pdf_out_services services) { services_ = std::move(services); }

void pdf_out::SetPageSize(std::int32_t width, std::int32_t height) {
  page_width_ = width;
  page_height_ = height;
}

void pdf_out::SetFileName(const std::string& name, bool expanded) {
  name_expanded_ = false;
  if (is_folder(name)) {
    std::string folder = name;
    if (folder.back() != '/') folder += '/';
    file_name_ = folder + fs::path(file_name_).filename().string();
    return;
  }
  file_name_ = name;
  if (iequals(overwrite_policy_, "protect")) {
    auto [stem, ext] = split_extension(name);
    file_name_ = stem + "${ZT_UNIQ_9999}" + ext;
  } else if (iequals(overwrite_policy_, "protect2")) {
    file_name_ = services_.make_unique_file_name ? services_.make_unique_file_name("protect", name)
                                                 : default_make_unique("protect", name);
  }
  // A name the policy numbered here is its own expansion's to finish.
  name_expanded_ = expanded && file_name_ == name;
  unique_name_ = false;
}

// ---- output ----------------------------------------------------------------

void pdf_out::fail_write(const std::string& what) {
  if (!write_failed_) {
    write_failed_ = true;
    last_error_ = what;
    PdfError(what);
  }
}

void pdf_out::flush_output() {
  write_pieces(out_buf_.data(), out_buf_.size());
  out_buf_.clear();
}

void pdf_out::write_raw(const char* data, std::size_t size) {
  offset_ += static_cast<std::int64_t>(size);
  if (write_failed_ || fd_ < 0) return;
  if (out_buf_.size() + size < kWritePiece) {
    out_buf_.append(data, size);
    return;
  }
  // Large data (streams) goes out in pieces without another copy.
  flush_output();
  write_pieces(data, size);
}

void pdf_out::write_pieces(const char* data, std::size_t size) {
  if (device_.is_open()) {
    if (write_failed_) return;
    if (const int rc = device_.write(std::string_view(data, size)); rc != 0)
      fail_write("write to " + opened_name_ + " failed: " + device_.failure_text(rc));
    return;
  }
  std::size_t done = 0;
  while (done < size && !write_failed_) {
    ssize_t n = ::write(fd_, data + done, std::min(kWritePiece, size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_write("write to " + opened_name_ + " failed: " + std::strerror(errno));
    } else if (n == 0) {
      fail_write("write to " + opened_name_ + " failed: nothing written");
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
}

void pdf_out::Write(std::string_view text, bool line_end) {
  if (object_strings_) {
    std::string out = object_strings_->feed(text);
    if (line_end) out += object_strings_->feed("\r\n");
    write_raw(out.data(), out.size());
    return;
  }
  write_raw(text.data(), text.size());
  if (line_end) write_raw("\r\n", 2);
}

void pdf_out::WriteStreamBytes(std::string_view bytes, bool last) {
  if (!object_strings_) {
    write_raw(bytes.data(), bytes.size());
    return;
  }
  if (!stream_cipher_) stream_cipher_ = std::make_unique<object_cipher>(cipher_, file_key_, open_object_);
  std::string out = stream_cipher_->update(bytes);
  if (last) {
    out += stream_cipher_->finish();
    stream_cipher_.reset();
  }
  write_raw(out.data(), out.size());
}

void pdf_out::close_object() {
  if (object_strings_) {
    const std::string rest = object_strings_->finish();
    write_raw(rest.data(), rest.size());
  }
  object_strings_.reset();
  stream_cipher_.reset();
  open_object_ = 0;
}

std::int32_t pdf_out::AllocObject() {
  xref_.push_back(-1);
  last_object_ = static_cast<std::int32_t>(xref_.size());
  return last_object_;
}

void pdf_out::BeginObject(std::int32_t number, bool line_end) {
  close_object();
  if (number >= 1 && static_cast<std::size_t>(number) <= xref_.size()) xref_[number - 1] = offset_;
  std::string s;
  cat(s, number, " 0 obj");
  Write(s, line_end);
  open_object_ = number;
  if (Encrypted() && number != encrypt_obj_)
    object_strings_ = std::make_unique<object_string_cipher>(
        [this, number](std::string_view bytes) { return EncryptForObject(bytes, number); });
}

device_point pdf_out::DeviceToPdf(std::int32_t x, std::int32_t y) const {
  return {x + x_offset_, page_height_units() - y - y_offset_};
}

std::int32_t pdf_out::page_height_units() const {
  return static_cast<std::int32_t>(
      round_half_away(static_cast<double>(page_height_) * resolution_ / 254.0));
}

void pdf_out::SetContent(std::string_view text) {
  spill_.reset();
  if (text.empty()) {
    // Keep an ordinary page's buffer for the next page; give back what an
    // unusually large page took.
    if (content_.capacity() > 4000000) std::string().swap(content_);
    content_.clear();
    return;
  }
  if (content_.capacity() < text.size()) content_.reserve(text.size() + 1000000);
  content_.assign(text);
}

void pdf_out::AppendContent(std::string_view text) {
  if (text.empty()) return;
  if (content_.size() + text.size() > content_.capacity())
    content_.reserve(content_.size() + text.size() + 1000000);
  content_.append(text);
  if (content_.size() >= content_spill_) spill_content();
}

void pdf_out::PdfError(const std::string& message) const {
  if (services_.log) services_.log("PDF error: " + message);
}

void pdf_out::PdfNotImplemented(const std::string& what) const {
  if (services_.log) services_.log("PDF not implemented: " + what);
}

// ---- document and pages ----------------------------------------------------

bool pdf_out::BeginDocument() {
  std::string name = file_name_;
  if (unique_name_) {
    if (path_exists(name)) {
      auto [stem, ext] = split_extension(name);
      std::string candidate = stem + "9999" + ext;
      for (int n = 1; n <= 9998; ++n) {
        std::string c = stem + four_digits(n) + ext;
        if (!path_exists(c)) {
          candidate = c;
          break;
        }
      }
      name = candidate;
    }
  } else if (!name_expanded_) {
    name = services_.expand_variables ? services_.expand_variables(name, variable_context_)
                                      : default_expand_variables(name, variable_context_);
  }
  write_failed_ = false;
  last_error_.clear();
  sig_field_obj_ = -1;
  const std::string port = spool::port_output_path(name);
  if (!port.empty() && signing_) {
    // A signature is made over the whole file once it is written, which a
    // stream that is gone by then can't take: nothing is sent at all.
    last_error_ = "a signed PDF can't be written to " + name + ": it is signed only as a file";
    PdfError(last_error_);
    return false;
  }
  if (!port.empty()) {
    // Standard output, a device or a FIFO is written as a printer's port:
    // a reader that stops taking data (or never comes) fails the document
    // after the printer time-out instead of holding the run for ever.
    if (int rc = device_.open(port)) {
      last_error_ = "can't open " + name + ": " + device_.failure_text(rc);
      PdfError(last_error_);
      return false;
    }
    fd_ = device_.fd();
    to_stdout_ = port == "/dev/stdout";
  } else {
    // The document is written under a temporary name and takes its own name
    // only when it is complete.  A name chosen here as a free one is kept
    // free of other writers; otherwise the collision policy decides.
    const bool chosen_free = unique_name_ || file_name_.find("${ZT_UNIQ_") != std::string::npos;
    const files::collision policy = chosen_free ? files::collision::protect : files::collision_of(overwrite_policy_);
    if (int rc = output_.open(name, policy)) {
      last_error_ = "can't create " + name + ": " + std::strerror(rc);
      PdfError(last_error_);
      return false;
    }
    fd_ = output_.fd();
  }
  opened_name_ = name;
  file_name_ = name;
  name_expanded_ = true;
  offset_ = 0;
  const bool encrypt = !user_password_.empty() || !owner_password_.empty();
  // AES-256 came with PDF 1.7's extension level 8 (and PDF 2.0).
  Write(encrypt && cipher_ == pdf_cipher::aes256 ? "%PDF-1.7" : "%PDF-1.4", true);
  Write("%\xA1\xA2\xA3\xA4", true);
  if (encrypt) {
    encrypt_obj_ = AllocObject();
    try {
      WriteEncryptDictionary();
    } catch (const std::exception& e) {
      // Never fall back to writing the document in the clear.
      fail_write(std::string("encryption failed: ") + e.what());
      close_output();
      return false;
    }
  }
  return true;
}

void pdf_out::StartPage() {
  page_obj_ = AllocObject();
  contents_obj_ = AllocObject();
  SetContent({});
  page_turned_ = false;
  pages_.push_back(page_obj_);
  page_first_image_ = images_.size();
  last_font_ = last_size_ = last_width_ = -1;
  reset_text_origin();
  form_mark_n_ = -1;
  anchors_.clear();
  place_pending_destinations();
}

void pdf_out::ClearPage() {
  SetContent({});
  page_turned_ = false;
  last_font_ = last_size_ = last_width_ = -1;
  reset_text_origin();
  form_mark_n_ = -1;
  anchors_.clear();
}

void pdf_out::append_font_resources(std::string& out) const {
  for (const auto& f : fonts_)
    if (f.used) cat(out, "/F", f.object_number, ' ', f.object_number, " 0 R\r\n");
}

void pdf_out::append_resources(std::string& out) const {
  if (!patterns_.empty()) {
    out += "   /Pattern <<\r\n";
    for (const auto& p : patterns_) cat(out, "      /P", p.object_number, ' ', p.object_number, " 0 R\r\n");
    out += ">>\r\n";
  }
  bool any_form = false;
  for (const auto& f : forms_) any_form |= f.object_number != 0;
  // A page names only the images drawn on it: each drawing makes its own.
  const bool any_image = page_first_image_ < images_.size();
  if (any_form || any_image) {
    out += "   /XObject <<\r\n";
    for (const auto& f : forms_)
      if (f.object_number != 0) cat(out, "      /X", f.object_number, ' ', f.object_number, " 0 R\r\n");
    for (std::size_t i = page_first_image_; i < images_.size(); ++i)
      cat(out, " /Im", i, ' ', images_[i].object_number, " 0 R");
    if (any_image) out += "\r\n";
    out += ">>\r\n";
  }
}

void pdf_out::EndPage(const std::vector<std::string>* attachments) {
  attachments_of_page_ = attachments;
  try {
    end_page();
  } catch (const std::exception& e) {
    // A page that can't be made (no memory, no hash) fails the document.
    fail_write(std::string("page could not be written: ") + e.what());
    SetContent({});
    page_obj_ = 0;
  }
}

void pdf_out::end_page() {
  if (page_obj_ == 0) StartPage();
  std::string s;
  s.reserve(512);
  BeginObject(page_obj_);
  cat(s, "<< /Type /Page\r\n/Parent ", pages_obj_, " 0 R\r\n/MediaBox [0 0 ",
      page_width_ * 72.0 / 254.0, ' ', page_height_ * 72.0 / 254.0, "]\r\n/Contents ",
      contents_obj_, " 0 R\r\n");
  if (page_turned_) s += "/Rotate 180\r\n";
  cat(s, "/Resources << /ProcSet ", procset_obj_, " 0 R\r\n   /ColorSpace << /csPattern ",
      colorspace_obj_, " 0 R >>\r\n");
  append_resources(s);
  s += "/Font <<\r\n";
  append_font_resources(s);
  s += ">>\r\n>>\r\n";
  page_annotations(s);
  s += ">>\r\nendobj\r\n";
  Write(s);

  BeginObject(contents_obj_);
  content_ += "\r\nET";
  if (spill_) {
    write_spilled_content();
  } else {
    // The page's content is framed where it lies: a copy would double the
    // memory of a page of many drawings.
    content_.insert(0, page_content_head());
    WriteStream(contents_obj_, content_, compress_, "<< ", k_deflate_content);
  }
  SetContent({});
  page_obj_ = 0;
  write_annotation_objects();
}

void pdf_out::WriteStream(std::int32_t object_number, std::string_view data, bool compress,
                          std::string_view dict_open, int deflate_level) {
  if (object_number != open_object_) BeginObject(object_number, false);
  std::string bytes;
  if (compress) {
    bytes = FlateEncode(data, deflate_level);
    if (ascii85_) bytes = Ascii85Encode(bytes);
  } else {
    bytes.assign(data);
  }
  Write(stream_dictionary(dict_open, EncryptedSize(bytes.size()), compress));
  WriteStreamBytes(bytes);
  Write("\r\nendstream\r\nendobj", true);
}

std::string pdf_out::stream_dictionary(std::string_view dict_open, std::size_t length, bool compress) const {
  std::string s(dict_open);
  cat(s, "/Length ", length);
  if (compress) s += ascii85_ ? " /Filter [/ASCII85Decode /FlateDecode]" : " /Filter /FlateDecode";
  s += " >>\r\nstream\r\n";
  return s;
}

std::string pdf_out::page_content_head() const {
  std::string head;
  cat(head, 72.0 / resolution_, " 0 0 ", 72.0 / resolution_, " 0 0 cm\r\nBT\r\n");
  return head;
}

}  // namespace tessara::output
