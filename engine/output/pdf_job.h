// pdf_job_class: the job whose output device is a PDF file.  It answers the
// job engine's device operations itself and turns them into calls of its one
// pdf_out writer; device contexts are two small handles into state records
// of the job (1 the page, 2 the memory context of CreateCompatibleDC).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job/zt_job.h"
#include "engine/output/pdf_out.h"
#include "platform/gdi/types.h"

namespace tessara::output {

// The pseudo device context handles.
inline constexpr gdi::Hdc kPageDC{1};
inline constexpr gdi::Hdc kMemoryDC{2};

// The drawing state of one pseudo device context.
struct pdf_dc_state {
  std::int32_t bk_mode = 0;  // 2 opaque
  gdi::ColorRef text_color = 0, bk_color = 0;
  std::int32_t stretch_mode = 0;
  std::int32_t map_mode = 0;
  gdi::HFont font{};
  gdi::HPen pen{};
  gdi::HBrush brush{};
  gdi::HBitmap bitmap{};
  std::optional<std::vector<device_rect>> clip;  // none: no clip region
  std::int32_t fill_mode = 0;
  float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;  // transform
  gdi::Point window_org, window_ext, viewport_org, viewport_ext;
  std::int32_t arc_direction = 0;
  std::uint32_t text_align = 0;
  std::int32_t break_count = 0, break_extra = 0;
  gdi::Point position;
  double miter_limit = 0;
  gdi::Hdc real_dc{};  // a real context while a path is recorded
  bool real_in_use = false;
  std::int32_t rop2 = 0;
};

// The e-mail request the options fill; it is completed at the end of the
// document and handed to the mail sender.
struct pdf_email_request {
  std::string to, to_name, cc, bcc, subject, notes;
  std::string from, from_address;
  std::string attachments;  // one name a line
  bool confirm = false, html = false;
};

// The signature request of the "cert" options.
struct pdf_signature_request {
  std::string file, author, reason, password, style, image, page;
  std::string width = "1in", height = "1in", x = "1in", y = "1in";
};

class pdf_job_class : public job::zt_job {
 public:
  // `options`: the text after "PDF://" (empty when made otherwise).
  explicit pdf_job_class(std::string options = {});
  ~pdf_job_class() override;

  // ---- job-level operations ----
  bool WantsPreview() override;
  std::string DefaultFixedFace() override;
  std::string DefaultProportionalFace() override;
  gdi::Hdc CreateJobDC(bool information_only) override;
  void InitJobSettings() override;
  bool WriteRaw(std::string_view data) override;
  bool GetPrinterSetup() override;
  std::string GetDeviceName() override;
  bool ChoosePrinter() override;
  std::optional<spool::DevModeBlock> GetDefaultDevMode() override;

  // ---- document and pages ----
  int StartDoc(gdi::Hdc dc) override;
  int StartPage(gdi::Hdc dc) override;
  int EndPage(gdi::Hdc dc) override;
  int EndDoc(gdi::Hdc dc) override;
  bool DeleteDC(gdi::Hdc dc) override;

  // The device operation that makes the page context: copies the device
  // mode (or the default one), makes the writer; answers handle 1.
  gdi::Hdc CreateDC(const spool::DevMode* device_mode);
  gdi::Hdc CreateCompatibleDC(gdi::Hdc dc);
  gdi::Hdc ResetDC(gdi::Hdc dc, const spool::DevMode& device_mode);

  // Outlines, attachments, signature requests and link targets.
  void AddIndexEntry(std::string_view entry, std::uint8_t flag, const std::string* destination);
  void AddAttachment(const std::string& file, const std::string& description);

  // Reads the option text into the job and its writer; false when the set-up
  // was refused.
  bool ParsePdfOptions(std::string text);

  // ---- what the options and the document set ----
  const std::string& OptionText() const { return options_; }
  pdf_out* Writer() { return writer_.get(); }
  const spool::DevMode& DeviceMode() const { return device_mode_; }
  const std::vector<std::string>* Outlines() const { return outlines_.get(); }
  const pdf_email_request& EmailRequest() const { return email_; }
  bool EmailWanted() const { return email_wanted_; }
  bool ViewWanted() const { return view_; }
  const pdf_signature_request& Signature() const { return signature_; }
  // The document information of the last ParsePdfOptions.
  std::string user_password, owner_password, permissions = "PMCA";
  std::string title, subject, author, keywords;
  // Catalog options of the markup's JOBOPTIONS (key=value?key=value).
  std::string JobOptions;

  // The drawing state of a pseudo handle (null for any other handle).
  pdf_dc_state* State(gdi::Hdc dc);

  // The page size (tenths of a millimetre, portrait) of a device mode: the
  // paper code's size, its own size for user-defined paper, Letter for an
  // unknown code.
  static void PaperSizeOf(const spool::DevMode& dm, std::int32_t& width, std::int32_t& length);
  // The 156-byte default device mode (Letter, portrait, one copy).
  static spool::DevMode DefaultDeviceMode();

 private:
  void apply_page_size();
  void make_writer();
  void wire_services();
  void end_of_document_mail();
  void view_file();

  std::string options_;
  std::unique_ptr<pdf_out> writer_;
  bool document_done_ = false;  // EndDoc ran: a further StartDoc needs a new writer
  spool::DevMode device_mode_ = DefaultDeviceMode();
  std::string doc_output_name_;
  pdf_dc_state dc_[2];
  std::unique_ptr<std::vector<std::string>> outlines_;
  std::unique_ptr<std::vector<std::string>> attachments_, descriptions_;
  pdf_email_request email_;
  bool email_wanted_ = false;
  bool view_ = false;
  pdf_signature_request signature_;
};

// Registers the output jobs of this unit with the job engine's factory.
void RegisterOutputJobs();

}  // namespace tessara::output
