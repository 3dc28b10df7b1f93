// The PDF job: construction, the option text, the document and page cycle,
// outlines and attachments, and the end of the document.  The drawing and
// device operations are in pdf_device_job.cpp.
#include "engine/output/pdf_job.h"
#include "engine/output/setup_forms.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine/input/charset.h"
#include "engine/input/utf8_vars.h"
#include "engine/job/job_factory.h"
#include "engine/output/pdf_fonts_gdi.h"
#include "engine/shell/output_naming.h"
#include "engine/shell/settings.h"
#include "engine/shell/util.h"
#include "engine/shell/variables.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/objects.h"
#include "platform/spool/media.h"

namespace tessara::output {

namespace {

constexpr std::size_t kOptionLimit = 255;
constexpr char kLevelSeparator = '\x01';

std::string cut(std::string_view s, std::size_t n = kOptionLimit) {
  return std::string(s.substr(0, std::min(s.size(), n)));
}

bool option_on(std::string_view value) { return job::OutputOptionOn(value); }

// A length with a unit ("1in", "2.5cm", "30mm", "72pt"; inches without one)
// in units of `per_inch`, rounded; nullopt when it is no length.
std::optional<std::int32_t> measure_length(std::string_view text, int per_inch) {
  std::string t = shell::to_lower(shell::TrimLeadingBlanks(text));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  std::size_t digits = 0;
  while (digits < t.size() && (std::isdigit(static_cast<unsigned char>(t[digits])) || t[digits] == '.' ||
                               (digits == 0 && (t[0] == '-' || t[0] == '+'))))
    ++digits;
  auto number = shell::parse_real(std::string_view(t).substr(0, digits));
  if (!number || std::isnan(*number)) return std::nullopt;
  std::string unit = t.substr(digits);
  double inches;
  if (unit.empty() || unit == "in" || unit == "\"") inches = *number;
  else if (unit == "cm") inches = *number / 2.54;
  else if (unit == "mm") inches = *number / 25.4;
  else if (unit == "pt") inches = *number / 72.0;
  else return std::nullopt;
  double v = inches * per_inch;
  if (std::fabs(v) > 1e9) return std::nullopt;
  return job::NearestInt(v);
}

// Document information as the writer stores it: the option texts are UTF-8,
// the PDF's text strings Latin-1 or UTF-16 with a byte-order mark.
std::string info_text(const std::string& utf8) {
  if (input::IsAsciiText(utf8) || input::SanitizeUtf8(utf8) != utf8) return utf8;
  return PdfTextString(input::Utf8ToWide(utf8));
}

// The whole of an open file from its start: 0 or an errno value.
int read_whole_file(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  out.clear();
  out.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// The first level of an outline entry (up to the first separator).
std::string_view first_level(std::string_view entry) { return entry.substr(0, entry.find(kLevelSeparator)); }

}  // namespace

// ---- construction ----

pdf_job_class::pdf_job_class(std::string options) : options_(cut(options, 4096)) {
  // A PDF never receives raw printer data: PCL is always translated.
  AlwaysTranslatePCL = true;
  RevertToDefaultPrinter = false;
  pdf_dc_state& page = dc_[0];
  page.font = gdi::get_stock_object(gdi::StockObject::system_font);
  page.pen = gdi::get_stock_object(gdi::StockObject::black_pen);
  page.brush = gdi::get_stock_object(gdi::StockObject::white_brush);
  page.arc_direction = 1;
  page.text_align = 0;
  page.miter_limit = 10.0;
}

pdf_job_class::~pdf_job_class() {
  abandon_document();
  end_shadow();
  if (screen_dc_) gdi::delete_dc(screen_dc_);
  for (auto& s : dc_)
    if (s.real_dc) gdi::delete_dc(s.real_dc);
}

spool::DevMode pdf_job_class::DefaultDeviceMode() {
  spool::DevMode dm{};
  std::memset(&dm, 0, sizeof dm);
  dm.dmOrientation = spool::DMORIENT_PORTRAIT;
  dm.dmPaperSize = 1;
  dm.dmPaperLength = 2794;
  dm.dmPaperWidth = 2159;
  dm.dmScale = 0;
  dm.dmCopies = 1;
  return dm;
}

void pdf_job_class::PaperSizeOf(const spool::DevMode& dm, std::int32_t& width, std::int32_t& length) {
  if (dm.dmPaperSize == spool::DMPAPER_USER) {
    width = dm.dmPaperWidth;
    length = dm.dmPaperLength;
    return;
  }
  width = 2159;
  length = 2794;
  if (dm.dmPaperSize >= 1 && dm.dmPaperSize <= 118) {
    if (auto size = spool::paper_size_of_code(dm.dmPaperSize); size && size->width > 0 && size->length > 0) {
      width = size->width;
      length = size->length;
    }
  }
}

void pdf_job_class::apply_page_size() {
  std::int32_t width, length;
  PaperSizeOf(device_mode_, width, length);
  if (device_mode_.dmPaperSize != spool::DMPAPER_USER) {
    device_mode_.dmPaperWidth = static_cast<std::int16_t>(width);
    device_mode_.dmPaperLength = static_cast<std::int16_t>(length);
  }
  if (!writer_) return;
  if (device_mode_.dmOrientation == spool::DMORIENT_LANDSCAPE)
    writer_->SetPageSize(length, width);
  else
    writer_->SetPageSize(width, length);
}

void pdf_job_class::make_writer() {
  writer_ = std::make_unique<pdf_out>();
  // The file takes its name once the job's delivery is done (its mail),
  // and only when the input's run has not failed.
  writer_->HoldName();
  overlay_forms_.clear();
  wire_services();
  writer_->SetVariableContext(DocumentName);
  writer_->SetOverwritePolicy(shell::CurrentProfile.profile.overwrite);
  writer_->SetDeviceTimeouts(job::PrinterPortTimeouts());
  writer_->SetCompression(Settings.pdf_compress);
  writer_->SetAscii85(Settings.pdf_ascii85);
  // Faces are matched and read by the device layer, at the writer's resolution.
  static gdi_font_provider fonts(600);
  writer_->SetFontProvider(&fonts);
}

void pdf_job_class::wire_services() {
  pdf_out_services services;
  services.log = [this](const std::string& line) { job::JobDebugLog(*this, line); };
  // File names are UTF-8: character codes in them are written as UTF-8.
  services.expand_variables = [](const std::string& name, const std::string& document) {
    std::string expanded = name;
    input::ExpandVariablesUtf8(expanded, document);
    return expanded;
  };
  services.make_unique_file_name = [](const std::string& policy, const std::string& name) {
    return shell::MakeUniqueFileName(policy, name);
  };
  writer_->SetServices(std::move(services));
}

// ---- job-level operations ----

bool pdf_job_class::WantsPreview() { return false; }
std::string pdf_job_class::DefaultFixedFace() { return "Courier"; }
std::string pdf_job_class::DefaultProportionalFace() { return "Helvetica"; }

// A PDF has no port to take raw data: at every level the job draws its
// pages, as the TIFF job does.
void pdf_job_class::InitRawMode() {
  PrintLevel = 0;
  if (InputState != 0) PrintLevel = DetectedPrintLevel;
}

void pdf_job_class::InitJobSettings() {
  zt_job::InitJobSettings();
  TranslatePCL = true;
}

// A PDF has no port: raw data passes only as PostScript for Ghostscript.
bool pdf_job_class::WriteRaw(std::string_view data) { return GatheringPostScript() && zt_job::WriteRaw(data); }

// The pages are taken into this document's writer (ImportPages), which
// reads a cross-reference table and objects outside streams: newer
// Ghostscripts write both as streams unless told not to.
std::vector<std::string> pdf_job_class::PostScriptDevice() {
  return {"-sDEVICE=pdfwrite", "-dWriteObjStms=false", "-dWriteXRefStm=false"};
}

bool pdf_job_class::PlaceTurnedPostScript(int fd, std::string& why) {
  if (!writer_ || !document_open_) {
    why = "the PDF file was not begun";
    return false;
  }
  // Ghostscript's pages become this document's, which then ends as a
  // document of drawn pages does: protected, signed, described and mailed
  // as its options ask, or not written at all.
  std::string pdf;
  if (const int rc = read_whole_file(fd, pdf); rc != 0) {
    why = std::string("Ghostscript's PDF cannot be read: ") + std::strerror(rc);
    abandon_document();
    document_done_ = true;
    return false;
  }
  if (!writer_->ImportPages(pdf)) {
    why = writer_->LastError();
    abandon_document();
    document_done_ = true;
    return false;
  }
  // The caller counts Ghostscript's pages.
  if (end_document(false) != 0) return true;
  why = end_failure_.empty() ? std::string("the PDF file was not written") : end_failure_;
  output_end_failed_ = true;
  return false;
}

bool pdf_job_class::GetPrinterSetup() {
  zt_job::GetPrinterSetup();
  // A PDF needs no printer: without one the printer-less set-up serves.
  no_printer_ = false;
  LastError = 0;
  if (!DevMode) DevMode = spool::DevModeBlock{DefaultDeviceMode(), {}};
  return true;
}

std::string pdf_job_class::GetDeviceName() {
  return writer_ ? writer_->FileName() : std::string("PDF://Tessara_Output.PDF");
}

bool pdf_job_class::ChoosePrinter() {
  job::JobDebugLog(*this, "Printer setup ignored");
  return true;
}

std::optional<spool::DevModeBlock> pdf_job_class::GetDefaultDevMode() {
  if (auto dm = zt_job::GetDefaultDevMode()) return dm;
  return spool::DevModeBlock{DefaultDeviceMode(), {}};
}

gdi::Hdc pdf_job_class::CreateJobDC(bool) { return make_page_dc(DevMode ? &DevMode->pub : nullptr); }

gdi::Hdc pdf_job_class::CreateDC(std::string_view, std::string_view, std::string_view,
                                 const spool::DevModeBlock* dev_mode) {
  return make_page_dc(dev_mode ? &dev_mode->pub : nullptr);
}

gdi::Hdc pdf_job_class::make_page_dc(const spool::DevMode* device_mode) {
  device_mode_ = device_mode ? *device_mode : DefaultDeviceMode();
  make_writer();
  document_done_ = false;
  pdf_dc_state& page = dc_[0];
  page.map_mode = gdi::map_mode::text;
  page.m11 = page.m22 = 1;
  page.m12 = page.m21 = page.dx = page.dy = 0;
  apply_page_size();
  return kPageDC;
}

gdi::Hdc pdf_job_class::CreateCompatibleDC(gdi::Hdc) { return kMemoryDC; }

gdi::Hdc pdf_job_class::ResetDC(gdi::Hdc dc, const spool::DevModeBlock& dev_mode) {
  // The page may change its size: a recording of the old one no longer fits.
  if (dc == kPageDC && shadow_) {
    end_shadow();
    shadow_lost_ = true;
  }
  device_mode_ = dev_mode.pub;
  apply_page_size();
  if (pdf_dc_state* s = State(dc)) {
    s->clip.reset();
    if (writer_ && dc == kPageDC) writer_->SetClipRect(nullptr);
  }
  return dc;
}

bool pdf_job_class::DeleteDC(gdi::Hdc dc) {
  // The page context goes when the job is closed or cancelled.
  if (dc == kPageDC) abandon_document();
  return true;
}

void pdf_job_class::abandon_document() {
  // A half-written document never took its name: dropping the writer
  // removes what it wrote.
  if (!document_open_ || !writer_) return;
  document_open_ = false;
  page_open_ = false;
  end_shadow();
  writer_.reset();
}

pdf_dc_state* pdf_job_class::State(gdi::Hdc dc) {
  if (dc == kPageDC) return &dc_[0];
  if (dc == kMemoryDC) return &dc_[1];
  return nullptr;
}

// ---- the option text ----

std::string* pdf_job_class::text_option(std::string_view key) {
  // The items whose value is kept as text, by their (lower-case) key.
  using field = std::string* (*)(pdf_job_class&);
  static const std::pair<std::string_view, field> items[] = {
      {"user", [](pdf_job_class& j) { return &j.user_password; }},
      {"owner", [](pdf_job_class& j) { return &j.owner_password; }},
      {"permissions", [](pdf_job_class& j) { return &j.permissions; }},
      {"title", [](pdf_job_class& j) { return &j.title; }},
      {"subject", [](pdf_job_class& j) { return &j.subject; }},
      {"author", [](pdf_job_class& j) { return &j.author; }},
      {"keywords", [](pdf_job_class& j) { return &j.keywords; }},
      {"cert", [](pdf_job_class& j) { return &j.signature_.file; }},
      {"cert_author", [](pdf_job_class& j) { return &j.signature_.author; }},
      {"cert_reason", [](pdf_job_class& j) { return &j.signature_.reason; }},
      {"cert_password", [](pdf_job_class& j) { return &j.signature_.password; }},
      {"cert_style", [](pdf_job_class& j) { return &j.signature_.style; }},
      {"cert_image", [](pdf_job_class& j) { return &j.signature_.image; }},
      {"cert_width", [](pdf_job_class& j) { return &j.signature_.width; }},
      {"cert_height", [](pdf_job_class& j) { return &j.signature_.height; }},
      {"cert_x", [](pdf_job_class& j) { return &j.signature_.x; }},
      {"cert_y", [](pdf_job_class& j) { return &j.signature_.y; }},
      {"cert_page", [](pdf_job_class& j) { return &j.signature_.page; }},
      {"cert_key", [](pdf_job_class& j) { return &j.signature_.key_file; }},
  };
  for (const auto& [name, get] : items)
    if (name == key) return get(*this);
  return email_.text_field(key);
}

bool pdf_job_class::ParsePdfOptions(std::string text) {
  if (!writer_) return false;
  email_.confirm = shell::CurrentProfile.email.confirm;
  email_.html = shell::CurrentProfile.email.html;
  // 40-bit RC4 opens by key search in minutes: only old readers need it.
  cipher_ = shell::iequals(shell::CurrentProfile.print.pdf_encryption, "rc4") ? pdf_cipher::rc4_40 : pdf_cipher::aes256;

  if (shell::to_lower(text).find("?showdialog") != std::string::npos &&
      !output::RunSetupForm(true, text))
    return false;
  if (!options_.empty()) options_ = text;  // a later part of a split job asks no more

  signature_.width = signature_.height = signature_.x = signature_.y = "1in";
  job::output_options options = job::SplitOutputOptions(text);
  std::string file_name = options.file_name;
  const std::string operator_names = shell::to_lower(shell::PrintToNames);
  for (const auto& [key, value] : options.items) {
    if ((key == "cert" || key == "cert_key" || key == "cert_image") && !value.empty() && !MayNameCertificate() &&
        operator_names.find("?" + key + "=" + shell::to_lower(value)) == std::string::npos) {
      // A job from outside the machine ("!PDF" in its data) names no file to
      // sign with; only what the operator's own print-to names gives serves.
      job::JobLog("Signature certificate refused for a job from outside the machine: " + value);
      continue;
    }
    if (std::string* field = text_option(key)) {
      *field = value;
    } else if (key == "view") {
      view_ = option_on(value);
    } else if (key == "email") {
      email_wanted_ = true;
      email_.to = value;
    } else if (key == "emailattachments") {
      email_.set_attachments(value);
    } else if (key == "confirm") {
      email_.confirm = option_on(value);
    } else if (key == "html") {
      email_.html = option_on(value);
    } else if (key == "encryption") {
      if (shell::iequals(value, "rc4"))
        cipher_ = pdf_cipher::rc4_40;
      else if (shell::iequals(value, "aes256"))
        cipher_ = pdf_cipher::aes256;
      else
        job::JobLog("PDF option ignored: encryption=" + value + " (aes256 or rc4)");
    } else if (key != "showdialog") {
      // The value may be a password: only the key is named.
      job::JobLog("PDF option ignored: unknown key \"" + key + "\"");
    }
  }
  for (const std::string& key : options.cut_at_equals)
    job::JobLog("PDF option \"" + key + "\": the value was cut at its second \"=\"");

  // Passwords may come from the environment, so that scripts need not put
  // them on a command line, where the process list would show them.
  auto from_environment = [](std::string& password, const char* variable) {
    const char* value = std::getenv(variable);
    if (password.empty() && value) password = cut(value);
  };
  from_environment(user_password, "TESSARA_PDF_USER_PASSWORD");
  from_environment(owner_password, "TESSARA_PDF_OWNER_PASSWORD");

  bool policy_applied = named_by_print_to_;
  const bool made_name = file_name.empty();
  // The command's print-to name comes with its variables expanded: it is
  // never expanded again, here or where the file is opened.
  bool expanded = !made_name && named_by_print_to_ && Settings.output_file_name_final;
  if (file_name.empty()) {
    const std::string& configured = shell::ProgramDefaults.general.defaultpdfname;
    file_name = configured.empty() ? std::string("Tessara_Output.PDF") : configured;
    file_name = shell::MakeUniqueFileName(shell::MadeNamePolicy(), file_name);
    policy_applied = true;
  }
  if (document_done_) {
    // A later part of a split job gets a file of its own instead of
    // replacing the part written before it.
    file_name = shell::MakeUniqueFileName("protect", file_name, !expanded);
    policy_applied = true;
  }
  if (!file_name.empty()) {
    if (policy_applied) {
      // The collision policy has chosen the name already; numbering it a
      // second time would give "name00010001".
      writer_->SetOverwritePolicy("Overwrite");
      writer_->SetFileName(file_name, expanded);
      // A made-up name was free when chosen; for a received job another
      // engine taking it meanwhile moves this file on to the next free
      // number instead of replacing that engine's file.
      writer_->SetOverwritePolicy(made_name ? shell::MadeNamePolicy() : shell::CurrentProfile.profile.overwrite);
    } else {
      writer_->SetFileName(file_name);
    }
  }
  writer_->SetUserPassword(user_password);
  writer_->SetOwnerPassword(owner_password);
  writer_->SetPermissions(permissions);
  writer_->SetCipher(cipher_);
  writer_->SetTitle(info_text(title));
  writer_->SetSubject(info_text(subject));
  writer_->SetAuthor(info_text(author));
  writer_->SetKeywords(info_text(keywords));

  if (!signature_.file.empty()) {
    const int r = writer_->Resolution();
    auto x = measure_length(signature_.x, r), y = measure_length(signature_.y, r);
    auto w = measure_length(signature_.width, r), h = measure_length(signature_.height, r);
    if (!x || !y || !w || !h) {
      // A document asked to be signed is signed or not written at all.
      job::JobDebugLog(*this, "PDF error: Invalid certificate");
      job::JobLog("PDF file not written: the signature's size or position cannot be measured (cert_x=" + signature_.x +
                  ", cert_y=" + signature_.y + ", cert_width=" + signature_.width + ", cert_height=" +
                  signature_.height + ")");
      signature_refused_ = true;
      return false;
    } else {
      pdf_sign_request request;
      request.x = *x;
      request.y = *y;
      request.width = *w;
      request.height = *h;
      request.author = signature_.author;
      request.reason = signature_.reason;
      request.certificate = signature_.file;
      request.key_file = signature_.key_file;
      request.password = signature_.password;
      request.image = signature_.image;
      if (!writer_->SetSignatureOptions(request, signature_.style, signature_.page)) {
        job::JobLog("PDF file not written: the signature's page is not a number (cert_page=" + signature_.page + ")");
        signature_refused_ = true;
        return false;
      }
    }
  }
  return true;
}

// ---- document and pages ----

int pdf_job_class::StartDoc(gdi::Hdc) {
  if (!writer_) make_page_dc(&device_mode_);
  if (document_done_) {
    // A split job starts its next part in a writer of its own.
    make_writer();
    ++split_part_;
  }
  apply_page_size();
  std::string text = !options_.empty() ? options_ : doc_output_name_;
  signature_refused_ = false;
  // A received job's PDF named by nobody still gets the engine's default
  // name in its service's output folder, not the bare one in the folder the
  // service was started in.
  if ((!text.empty() || job_from_outside(*this)) && !ParsePdfOptions(text)) {
    LastError = signature_refused_ ? job::kErrorPortOpen : job::kErrorUserCancelled;
    return 0;
  }
  document_done_ = false;
  write_failure_noted_ = false;
  if (!writer_->BeginDocument()) {
    job::JobLog("PDF file could not be created: " + writer_->LastError());
    LastError = job::kErrorPortOpen;
    job::NotePrinterError(LastError, writer_->LastError());
    return 0;
  }
  document_open_ = true;
  job::JobDebugLog(*this, "Writing PDF file " + writer_->FileName());
  return 1;
}

int pdf_job_class::StartPage(gdi::Hdc) {
  if (!writer_) return 0;
  end_shadow();
  page_open_ = true;
  shadow_lost_ = false;
  if (WantsDrawnPage && DrawingsMayReadPage()) start_shadow();
  if (FirstPage <= 1 || PageNumber >= FirstPage)
    writer_->StartPage();
  else
    writer_->ClearPage();  // drawn and thrown away
  return 1;
}

int pdf_job_class::EndPage(gdi::Hdc) {
  page_open_ = false;
  end_shadow();
  if (!writer_) return 0;
  if (FirstPage <= 1 || PageNumber >= FirstPage) {
    writer_->SetPageTurned(PageTurned);
    writer_->EndPage(attachments_.get());
  }
  if (!writer_->WriteFailed()) return 1;
  // A page that could not go out (a printer that stopped taking data, a full
  // disk) ends the job here, before EndDoc: its reason is logged now.
  note_write_failure();
  return 0;
}

void pdf_job_class::note_write_failure() {
  end_failure_ = writer_->LastError();
  if (write_failure_noted_) return;
  write_failure_noted_ = true;
  job::JobLog("PDF file could not be written: " + writer_->LastError());
  LastError = job::kErrorPortOpen;
  job::NotePrinterError(LastError, writer_->LastError());
}

int pdf_job_class::EndDoc(gdi::Hdc) {
  page_open_ = false;
  end_shadow();
  return end_document(true);
}

int pdf_job_class::end_document(bool count_pages) {
  end_failure_.clear();
  if (!writer_ || document_done_) return 0;
  if (split_part_ > 0 && writer_->PageCount() == 0 && !outlines_ && !attachments_) {
    // A split job whose pages ended with the last part: the part begun after
    // it stays empty and leaves no file.
    abandon_document();
    document_done_ = true;
    return 1;
  }
  if (outlines_) {
    writer_->WriteOutlines(*outlines_, attachments_.get(), descriptions_.get());
    outlines_.reset();
  }
  if (attachments_) {
    writer_->WriteEmbeddedFiles(*attachments_, descriptions_.get());
    attachments_.reset();
    descriptions_.reset();
  }
  pdf_device_mode dm;
  dm.copies = device_mode_.dmCopies;
  dm.duplex = device_mode_.dmDuplex;
  // The document's own options come first: the first of a key counts.
  const std::string options =
      JobOptionsText.empty() ? JobOptions : JobOptions.empty() ? JobOptionsText : JobOptionsText + "?" + JobOptions;
  const std::int32_t result = writer_->EndDocument(options, &dm);
  document_done_ = true;
  document_open_ = false;
  if (result == pdf_out::kWriteFailed) {
    note_write_failure();
    return 0;
  }
  std::string cause;
  switch (result) {
    case 1: cause = "Failed to create temp file while signing PDF"; break;
    case 2: cause = "Unable to load certificate while signing PDF"; break;
    case 3: cause = "General exception while signing PDF"; break;
    case 4: cause = "Failed to recopy file while signing PDF"; break;
    case 5: cause = "Bad password for certificate file"; break;
    case -1:
      cause = writer_->SignRefusal().empty() ? std::string("Unknown error in signing PDF")
                                             : "PDF not signed: " + writer_->SignRefusal();
      break;
    default: break;
  }
  if (!cause.empty()) job::JobLog(cause);
  if (result != 0) {
    // A document asked to be signed is signed or not written at all.
    end_failure_ = cause.empty() ? writer_->FileName() + " could not be signed" : cause;
    job::JobLog("PDF file not written: " + writer_->FileName() + " could not be signed");
    LastError = job::kErrorPortOpen;
    return 0;
  }
  // The mail attaches the file while it waits under its hidden name; then
  // it takes its name, as the input's outcome says.
  if (email_wanted_) end_of_document_mail();
  // The file takes its name at the job's end, when the job has not failed
  // by then; it is shown once it has it.
  const bool view = view_;
  auto named = [view](const std::string& name) {
    if (view) job::OpenInViewer(name, "PDF");
  };
  if (const int rc = writer_->TakeName(OutputsWaitFor(), named); rc == ECANCELED) {
    // The job did its part; the step that failed is the outcome's already.
    job::JobLog("PDF file not named: the job failed, " + writer_->FileName() + " stays as it was");
    if (count_pages) NoteCommitted(writer_->PageCount());
    return 1;
  } else if (rc != 0) {
    end_failure_ = writer_->FileName() + ": " + std::strerror(rc);
    job::JobLog("PDF file could not be written: " + end_failure_);
    LastError = job::kErrorPortOpen;
    job::NotePrinterError(LastError, writer_->FileName() + ": " + std::strerror(rc));
    return 0;
  }
  if (count_pages) NoteCommitted(writer_->PageCount());
  return 1;
}

void pdf_job_class::end_of_document_mail() {
  email_.send(writer_->FileName(), [](const std::string& line) { job::JobLog(line); });
}

// ---- overlays ----

bool pdf_job_class::PlayOverlay(gdi::Hdc dc, int page) {
  if (!writer_) return zt_job::PlayOverlay(dc, page);
  // The paper and the placement decide where the page lands: a page of
  // another size gets a form of its own.
  gdi::Point offset{};
  if (Escape(dc, 13, {}, &offset) <= 0) offset = {};
  const auto key = std::make_tuple(page, GetDeviceCaps(dc, gdi::caps::physicalwidth),
                                   GetDeviceCaps(dc, gdi::caps::physicalheight), offset.x, offset.y, PagePlacement);
  auto [it, added] = overlay_forms_.try_emplace(key, static_cast<std::int32_t>(overlay_forms_.size()));
  const std::int32_t form = it->second;
  bool ok = true;
  if (writer_->IsNewXObject(form)) {
    writer_->BeginFormXObject(form);
    ok = zt_job::PlayOverlay(dc, page);
  }
  writer_->DrawFormXObject(form);
  return ok;
}

// ---- outlines and attachments ----

bool pdf_job_class::AddIndexEntry(const std::string& text, std::uint8_t flag, const std::string& destination) {
  std::string entry;
  if (!text.empty() && text[0] == '|')
    entry = std::string(text.substr(1));
  else
    entry = "Index|" + std::string(text);
  std::replace(entry.begin(), entry.end(), '|', kLevelSeparator);
  if (InputEncoding != input::kind_utf8) entry = input::ConvertTextEncoding(entry, input::kind_ansi, input::kind_utf8);
  if (!destination.empty()) {
    entry += '\0';
    entry += destination;
    entry += '\0';
    entry += std::to_string(flag);
  }
  if (!outlines_) outlines_ = std::make_unique<std::vector<std::string>>();
  auto& list = *outlines_;
  const std::string_view level = first_level(entry);
  auto group = std::find_if(list.begin(), list.end(), [&](const std::string& e) { return first_level(e) == level; });
  if (group == list.end()) {
    list.push_back(std::move(entry));
    return true;
  }
  auto end = std::find_if(group, list.end(), [&](const std::string& e) { return first_level(e) != level; });
  if (level == "Index") {
    auto at = std::find_if(group, end, [&](const std::string& e) { return input::CompareTextUtf8(e, entry) >= 0; });
    list.insert(at, std::move(entry));
  } else {
    list.insert(end, std::move(entry));
  }
  return true;
}

bool pdf_job_class::AddAttachment(const std::string& file, const std::string& description) {
  if (!attachments_) {
    attachments_ = std::make_unique<std::vector<std::string>>();
    descriptions_ = std::make_unique<std::vector<std::string>>();
  }
  // The markup's header pass and its replay both name the file: it is
  // attached once.
  if (std::find(attachments_->begin(), attachments_->end(), file) != attachments_->end()) return true;
  attachments_->push_back(file);
  descriptions_->push_back(description);
  return true;
}

// ---- print-to scheme ----

std::unique_ptr<job::zt_job> MakePdfJob(std::string_view options) {
  auto job = std::make_unique<pdf_job_class>(std::string(options));
  // The job engine has named the file under the collision policy already.
  job->named_by_print_to_ = true;
  return job;
}

}  // namespace tessara::output
