// pdf_out: the end of the document (shared objects, Info, catalog,
// cross-reference table and trailer) and closing the file.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "engine/output/pdf_format.h"
#include "engine/shell/prepared_outputs.h"
#include "engine/output/pdf_out.h"

#ifndef TESSARA_VERSION
#define TESSARA_VERSION "0.0.0"
#endif

namespace tessara::output {

namespace {

// Finds key=value in a list of items separated by `sep`; keys compare
// without regard to case.
bool get_list_value(std::string_view key, std::string_view list, std::string& value, char sep = '?') {
  // Walks the items one separator at a time, so for "PageLayout=TwoColumnLeft?Page=3" and key
  // "page" the second item matches and `value` becomes "3". A key given without '=' matches with
  // an empty value and returns true. An empty list yields one empty item, which never matches.
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(sep, pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    std::size_t eq = item.find('=');
    std::string_view k = eq == std::string_view::npos ? item : item.substr(0, eq);
    if (!k.empty() && iequals(k, key)) {
      value.assign(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// Accepts only a whole optional-signed decimal: "+5" gives 5, while "5x", "" and "+" are rejected
// and leave `out` unusable.
bool parse_int(std::string_view s, long& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

constexpr std::array<std::string_view, 26> kCanonical = {
    "SinglePage", "OneColumn", "TwoColumnLeft", "TwoColumnRight", "TwoPageLeft", "TwoPageRight",
    "UseNone", "UseOutlines", "UseThumbs", "FullScreen", "UseAttachments", "XYZ", "Fit", "FitH",
    "FitV", "FitB", "FitBH", "FitBV", "None", "AppDefault", "Simplex", "DuplexFlipShortEdge",
    "DuplexFlipLongEdge", "PickTrayByPDFSize", "true", "false"};

// A value the catalog writes after a "/": its known spelling, else the
// value as one PDF name, so that no job's text becomes catalog syntax.
std::string canonical(const std::string& value) {
  for (auto c : kCanonical)
    if (iequals(c, value)) return std::string(c);
  static constexpr std::string_view kDelimiters = "()<>[]{}/%#";
  // Every byte outside printable ASCII, or among the name delimiters, becomes #XX, so "two col" is
  // written as "two#20col". An empty result falls back to "None" so the "/" is never left bare.
  std::string name;
  for (unsigned char c : value) {
    if (c > 0x20 && c < 0x7F && kDelimiters.find(static_cast<char>(c)) == std::string_view::npos) {
      name += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "#%02X", c);
      name += hex;
    }
  }
  return name.empty() ? std::string("None") : name;
}

std::string make_guid_text() {
  std::array<unsigned char, 16> b{};
  // getrandom: seeding a library generator costs more than a small job.
  if (::getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Sets the version-4 and variant bits of an RFC 4122 random UUID, then formats the 32 hex digits
  // in 8-4-4-4-12 groups.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace

std::string pdf_out::file_identifier() {
  // Made once and cached, so both /ID entries and any later call get the same text.
  if (file_id_.empty()) file_id_ = make_guid_text();
  return file_id_;
}

std::string pdf_out::pdf_date() const { return pdf_date_of(std::time(nullptr)); }

std::string pdf_out::pdf_date_of(std::int64_t at) const {
  std::time_t now = static_cast<std::time_t>(at);
  std::tm local{};
  localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d%H%M%S", &local);
  // tm_gmtoff is in seconds and becomes minutes here. For example, 3600 gives m = 60, which is
  // written as "+01'00'" after the "D:YYYYMMDDHHmmSS" stamp.
  long m = local.tm_gmtoff / 60;
  char zone[48];
  if (m >= 0)
    std::snprintf(zone, sizeof zone, "+%2.2ld'%2.2ld'", m / 60, m % 60);
  else
    std::snprintf(zone, sizeof zone, "%2.2ld'%2.2ld'", m / 60, (-m) % 60);
  return std::string("D:") + when + zone;
}

void pdf_out::write_info() {
  std::string s;
  BeginObject(info_obj_);
  s += "<<\r\n";
  auto item = [&](const char* key, const std::string& value) {
    cat(s, "   /", key, " (", EscapePdfString(value), ")\r\n");
  };
  // This document's own setting, else what the taken-in file said.
  auto setting = [&](const char* key, const std::string& own) {
    if (!own.empty()) return item(key, own);
    for (const auto& [name, value] : imported_info_)
      if (name == key) return item(key, value);
  };
  setting("Title", title_);
  setting("Author", author_);
  setting("Subject", subject_);
  setting("Keywords", keywords_);
  // Passing an empty own value means Creator only ever comes from the imported info.
  setting("Creator", {});
  item("Producer", "Tessara (" + (producer_version_.empty() ? std::string(TESSARA_VERSION)
                                                            : producer_version_) + ")");
  // One timestamp serves both dates, so CreationDate and ModDate are always equal.
  std::string date = pdf_date();
  item("CreationDate", date);
  item("ModDate", date);
  s += ">>\r\nendobj\r\n";
  Write(s);
}

void pdf_out::write_catalog(const std::string& options, const pdf_device_mode* dm) {
  std::string s, v;
  BeginObject(catalog_obj_);
  // Taken-in pages keep their own outlines, names and labels where this
  // document has none of its own.
  std::string outlines = imported_catalog_entry("Outlines");
  // The document's own outline object is used whenever it has outline entries or nothing was
  // imported; an imported /Outlines entry survives only when there are no own outlines.
  if (first_outline_ != 0 || outlines.empty()) cat(outlines = "", outlines_obj_, " 0 R");
  cat(s, "   << /Type /Catalog\r\n      /Outlines ", outlines, "\r\n      /Pages ", pages_obj_, " 0 R\r\n");
  if (std::string names = imported_catalog_entry("Names"); names_obj_ == 0 && !names.empty())
    cat(s, "/Names ", names, "\r\n");
  for (const char* key : {"Dests", "PageLabels"})
    if (std::string value = imported_catalog_entry(key); !value.empty()) cat(s, "/", key, " ", value, "\r\n");
  if (Encrypted() && cipher_ == pdf_cipher::aes256)
    s += "      /Extensions << /ADBE << /BaseVersion /1.7 /ExtensionLevel 8 >> >>\r\n";
  if (get_list_value("PageLayout", options, v)) cat(s, "/PageLayout /", canonical(v), "\r\n");
  bool page_mode = get_list_value("PageMode", options, v);
  if (page_mode) {
    cat(s, "/PageMode /", canonical(v), "\r\n");
  } else if (std::string mode = imported_catalog_entry("PageMode"); !mode.empty() && first_outline_ == 0 &&
                                                                      embedded_obj_ == 0) {
    cat(s, "/PageMode ", mode, "\r\n");
    page_mode = true;
  }
  append_catalog_links(s, page_mode);

  std::int32_t open_page = 0;
  long n = 0;
  if (get_list_value("Page", options, v) && parse_int(v, n)) {
    // The requested page is clamped to the pages that exist: with 3 pages, Page=0 opens page 1 and
    // Page=9 opens page 3. pages_ is non-empty here because write_end_objects adds a page when
    // there were none.
    if (n < 1) n = 1;
    if (n > static_cast<long>(pages_.size())) n = static_cast<long>(pages_.size());
    open_page = pages_[n - 1];
  }
  bool have_action = get_list_value("OpenAction", options, v);
  if (have_action || open_page != 0) {
    cat(s, "/OpenAction [", open_page != 0 ? open_page : pages_.front(), " 0 R /");
    std::string c = have_action ? canonical(v) : std::string();
    long zoom = 0;
    if (c == "Fit" || c == "FitB") {
      cat(s, c, "]");
    } else if (c == "FitV" || c == "FitH" || c == "FitBV" || c == "FitBH") {
      cat(s, c, " -32768]");
    } else if (have_action && !v.empty() && v.find_first_not_of("0123456789") == std::string::npos &&
               parse_int(v, zoom)) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, zoom / 100.0);
      cat(s, "XYZ -32768 -32768 ", std::string_view(buf, r.ptr - buf), "]");
    } else {
      s += "XYZ null null null]";
    }
    s += "\r\n";
  }

  s += "/ViewerPreferences <<\r\n";
  for (const char* key : {"CenterWindow", "FitWindow", "HideToolbar", "HideMenubar", "HideWindowUI",
                          "DisplayDocTitle"}) {
    // A flag is on when the key is present with no value or with "true" in any case. All six keys
    // are always written, and absent ones are written as false.
    bool on = get_list_value(key, options, v) && (v.empty() || iequals(v, "true"));
    cat(s, "/", key, " ", on ? "true" : "false", "\r\n");
  }
  std::string scaling = "AppDefault";
  if (get_list_value("PrintScaling", options, v)) scaling = canonical(v);
  cat(s, "/PrintScaling /", scaling, "\r\n");
  std::string duplex;
  // The device mode's duplex codes 1, 2 and 3 map to Simplex, long-edge and short-edge flipping. A
  // Duplex option overrides the device mode, and with neither no /Duplex is written.
  if (dm) {
    if (dm->duplex == 1) duplex = "Simplex";
    if (dm->duplex == 2) duplex = "DuplexFlipLongEdge";
    if (dm->duplex == 3) duplex = "DuplexFlipShortEdge";
  }
  if (get_list_value("Duplex", options, v)) duplex = canonical(v);
  if (!duplex.empty()) cat(s, "/Duplex /", duplex, "\r\n");
  long copies = dm ? dm->copies : 0;
  if (get_list_value("Copies", options, v) && parse_int(v, n)) copies = n;
  if (copies > 0) cat(s, "/NumCopies ", copies, "\r\n");
  if (get_list_value("PickTrayByPDFSize", options, v))
    cat(s, "/PickTrayByPDFSize ", v.empty() || iequals(v, "true") ? "true" : "false", "\r\n");
  s += ">>\r\n";
  append_catalog_acroform(s);
  s += "   >>\r\nendobj\r\n";
  Write(s);
}

void pdf_out::write_xref_and_trailer() {
  close_object();
  flush_output();
  // The flush must come first so that offset_ is the true byte position where "xref" begins, which
  // is the value startxref must name.
  std::int64_t startxref = offset_;
  std::string s;
  std::int32_t size = last_object_ + 1;
  s.reserve(static_cast<std::size_t>(size) * 20 + 256);
  // Entry 0 is the head of the free list. Each entry is exactly 20 bytes: a 10-digit offset, a
  // space, a 5-digit generation, a space, a type letter and CRLF.
  cat(s, "xref\r\n0 ", size, "\r\n0000000000 65535 f\r\n");
  for (std::int64_t off : xref_) {
    if (off < 0) {
      // Handed out but never written: a free entry, so no reader looks for it.
      s += "0000000000 65535 f\r\n";
    } else {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%10.10lld 00000 n\r\n", static_cast<long long>(off));
      s += buf;
    }
  }
  cat(s, "trailer\r\n<< /Size ", size, "\r\n   /Root ", catalog_obj_, " 0 R\r\n");
  if (Encrypted()) cat(s, "   /Encrypt ", encrypt_obj_, " 0 R\r\n");
  std::string id = file_identifier();
  cat(s, "   /ID [ (", id, ") (", id, ") ] \r\n   /Info ", info_obj_, " 0 R\r\n>>\r\nstartxref\r\n",
      startxref, "\r\n%%EOF\r\n");
  Write(s);
}

void pdf_out::write_end_objects(const std::string& catalog_options,
                                const pdf_device_mode* device_mode) {
  // A document with no pages still gets one blank page, and a page left open is ended, so the
  // /Kids list below is complete before the catalog uses pages_.
  if (pages_.empty()) {
    StartPage();
    EndPage();
  } else if (page_obj_ != 0) {
    EndPage();
  }
  prepare_signature();
  BeginObject(procset_obj_);
  Write("[/PDF /Text /ImageB /ImageC /ImageI]", true);
  Write("endobj", true);
  write_info();
  BeginObject(colorspace_obj_);
  Write("   [/Pattern /DeviceRGB]", true);
  Write("endobj", true);

  // Shared resources are written only now, after every page has registered them. Fonts are skipped
  // when no page used them.
  for (std::size_t i = 0; i < patterns_.size(); ++i) write_pattern(i);
  for (std::size_t i = 0; i < forms_.size(); ++i) write_form_xobject(i);
  for (std::size_t i = 0; i < images_.size(); ++i) write_image_xobject(i, images_[i].data);
  for (std::size_t i = 0; i < fonts_.size(); ++i)
    if (fonts_[i].used) WriteFont(i);

  std::string s;
  BeginObject(pages_obj_);
  s += "<< /Type /Pages\r\n/Kids [\r\n";
  for (auto p : pages_) cat(s, p, " 0 R\r\n");
  cat(s, "]\r\n/Count ", pages_.size(), "\r\n>>\r\nendobj\r\n");
  Write(s);

  write_names();
  write_catalog(catalog_options, device_mode);
  write_acroform();
  write_outlines_root();

  // Must come last: the table records the offset of every object written above.
  write_xref_and_trailer();
}

void pdf_out::close_output() {
  // Four ways out: a device port is closed or abandoned, a failed file is abandoned, a held name
  // sets the finished file aside for TakeName, and otherwise the file is committed under its name.
  if (device_.is_open()) {
    // What the port still holds goes out, or the document has failed.
    if (write_failed_) {
      device_.abandon();
    } else if (int rc = device_.close()) {
      fail_write("closing " + opened_name_ + " failed: " + device_.failure_text(rc));
    }
  } else if (write_failed_) {
    // Never leave a truncated document behind as if it had been written.
    output_.abandon();
  } else if (hold_name_ && !output_.direct()) {
    // Whole on the disk, the file waits for its name (TakeName).
    if (int rc = output_.set_aside()) fail_write("closing " + opened_name_ + " failed: " + std::strerror(rc));
    else shell::NotePreparedOutput(&output_);
  } else if (int rc = output_.commit()) {
    fail_write("closing " + opened_name_ + " failed: " + std::strerror(rc));
  } else {
    // After a commit the names are updated to the name the output actually took.
    opened_name_ = file_name_ = output_.name();
  }
  fd_ = -1;
}

std::int32_t pdf_out::EndDocument(const std::string& catalog_options,
                                  const pdf_device_mode* device_mode) {
  if (fd_ < 0) {
    if (last_error_.empty()) last_error_ = "document was not begun";
    return kWriteFailed;
  }
  // An exception while writing the end objects is turned into a write failure, so the caller sees
  // kWriteFailed and no partial file is kept.
  try {
    write_end_objects(catalog_options, device_mode);
  } catch (const std::exception& e) {
    fail_write(std::string("document end could not be written: ") + e.what());
  }
  flush_output();
  if (write_failed_) {
    close_output();
    return kWriteFailed;
  }
  // A non-zero signing result for an output that is neither direct nor a device port discards the
  // file rather than giving it its name. That result is returned in place of kWriteFailed.
  const std::int32_t signed_result = finish_signature();
  if (signed_result != 0 && !output_.direct() && !device_.is_open()) {
    // A document that was to be signed and is not never takes its name.
    output_.abandon();
    fd_ = -1;
    return signed_result;
  }
  close_output();
  if (write_failed_) return kWriteFailed;
  return signed_result;
}

}  // namespace tessara::output
