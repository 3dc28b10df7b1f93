// PCL input translated into the job's markup: the converter's ZTML goes in
// through the job's own text entry as UTF-8, so the look-ahead finds a ZTML
// document and the markup reader lays the pages out.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "engine/input/charset.h"
#include "engine/languages/pcl/pcl_converter.h"
#include "engine/languages/pcl/pcl_page.h"
#include "engine/job/zt_job.h"
#include "engine/shell/job_params.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/dc_text.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/font_registry.h"
#include "platform/gdi/objects.h"

namespace tessara::pcl {
namespace {

using job::zt_job;
using job::draw_action;
using job::JobDebugLog;
using job::JobLog;

class job_sink final : public pcl_markup_sink {
 public:
  explicit job_sink(zt_job& job) : job_(job) {}
  bool write(std::string_view ztml) override { return job_.PutText(ztml, 3, 0); }
  std::string queue_drawing(draw_action action, bool reads_page) override {
    const uint32_t number = job_.QueueDrawing(std::move(action), reads_page);
    if (number == 0) return {};
    return "<DRAW id=" + std::to_string(number) + " key=" + job_.DrawingKey() + ">";
  }

 private:
  zt_job& job_;
};

pcl_settings settings_of(const shell::parameter_type& p) {
  pcl_settings s;
  if (!p.symbol_set.empty()) s.symbol_set = p.symbol_set;
  if (p.typeface_fixed > 0) s.typeface_fixed = p.typeface_fixed;
  if (p.typeface_variable > 0) s.typeface_variable = p.typeface_variable;
  if (p.vmi > 0) s.vmi = p.vmi;
  if (p.pitch > 0) s.pitch = p.pitch;
  if (p.point_size > 0) s.point_size = p.point_size;
  if (p.line_termination >= 0 && p.line_termination <= 3) s.line_termination = p.line_termination;
  s.ignore_bin = p.ignore_bin;
  for (const auto& entry : p.typeface_substitutes) s.typeface_substitutes.emplace_back(entry.number, entry.text);
  return s;
}

pcl_settings settings_of(zt_job& job) {
  pcl_settings s = settings_of(job.Settings);
  // The logical page follows the job's paper while the stream names none.
  if (job.GetPrinterSetup() && job.DevMode)
    if (const auto code = PclCodeOfPaperNumber(job.DevMode->pub.dmPaperSize)) s.fallback_page_size = *code;
  return s;
}

// A face counts as installed when the font registry resolves it: a font
// of that name, or the metric-compatible face fontconfig offers for it
// (Courier New to Liberation Mono); its last-resort default does not count.
bool face_installed(std::string_view face) { return gdi::resolve_face(face).has_value(); }

// The advance of proportional text as the markup will draw it: the first
// face of the FONT tag's list that the font registry serves (by its own
// name or its metric-compatible stand-in), else the job's proportional face, at the em size POINTSIZE asks for,
// measured at a printer's resolution.  The converter runs ahead of the
// layout, so it cannot read the position back from the page.
double text_width(zt_job& job, const std::string& faces, double points, bool bold, bool italic,
                  std::string_view utf8) {
  constexpr int kDpi = 600;
  struct measuring {
    gdi::Hdc dc = gdi::create_info_dc(gdi::device_for_page(8500, 11000, kDpi, kDpi, gdi::PixelFormat::rgb24));
    gdi::Handle font{};
    std::string key;
    ~measuring() {
      if (dc) gdi::delete_dc(dc);
      if (font) gdi::delete_object(font);
    }
  };
  static thread_local measuring m;
  gdi::Dc* const dc = gdi::dc_from(m.dc);
  if (!dc || !(points > 0)) return -1;
  const int32_t height = job::NearestInt(points * kDpi / 72);
  const std::string key = faces + '\n' + std::to_string(height) + (bold ? "b" : "") + (italic ? "i" : "");
  if (key != m.key) {
    auto select = [&](const std::string& face) {
      gdi::LogFont lf;
      lf.height = -height;
      lf.weight = bold ? gdi::font_weight::bold : gdi::font_weight::normal;
      lf.italic = italic;
      lf.quality = 3;
      lf.face_name = face.substr(0, gdi::max_face_name);
      const gdi::Handle font = gdi::create_font_indirect(lf);
      if (!font) return false;
      dc->select_object(font);
      if (m.font) gdi::delete_object(m.font);
      m.font = font;
      return gdi::face_serves(lf.face_name, gdi::get_text_face(m.dc));
    };
    bool found = false;
    for (const std::string& face : shell::split_comma_list(faces))
      if (!shell::iequals(face, "auto") && (found = select(face))) break;
    if (!found && !select(job.DefaultProportionalFace()) && !m.font) return -1;
    m.key = key;
  }
  gdi::Size size;
  if (!gdi::get_text_extent_point32_w(m.dc, input::Utf8ToWide(utf8), size)) return -1;
  return double(size.cx) / kDpi;
}

int status_reply_fd = -1;

// Writes the whole response; a peer that has gone away is no failure of
// the job (no SIGPIPE: a socket is written with send).
bool write_status_to(int fd, std::string_view text) {
  if (fd < 0) return false;
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

bool write_status(std::string_view text) { return write_status_to(status_reply_fd, text); }

// Writes nothing: a conversion that only keeps the state status inquiries
// answer from.
class discard_sink final : public pcl_markup_sink {
 public:
  bool write(std::string_view) override { return true; }
};

// Conversions for answers may run on several receiving threads at once.
std::mutex answer_lock;

class pcl_translator final : public job::input_translator {
 public:
  pcl_translator(zt_job& job, hpgl_section_maker hpgl)
      : job_(job),
        sink_(job),
        converter_(sink_, settings_of(job),
                   {[&job](const std::string& line) { JobDebugLog(job, line); },
                    [](const std::string& line) { JobLog(line); }, face_installed, {},
                    [this, &job](const std::string& language, std::string_view rest, bool printed) {
                      return hand_over(job, language, rest, printed);
                    },
                    [&job](const std::string& faces, double points, bool bold, bool italic, std::string_view utf8) {
                      return text_width(job, faces, points, bold, italic, utf8);
                    },
                    {}, write_status}) {
    if (hpgl) converter_.hpgl = hpgl(job, converter_);
  }

  bool Feed(std::string_view data) override { return converter_.Convert(data); }
  bool Finish() override {
    const bool ok = converter_.Finish();
    // Every drawing is queued: pages laid out from now on need no
    // recording unless a drawing still queued may read them.
    job_.DrawingsComplete = true;
    return ok;
  }
  std::string TakeHandedOver() override { return std::move(handed_); }

 private:
  // The reader of the other language starts with the PJL line again; the
  // document header written so far (held, nothing printed) is dropped.
  // When the stream has printed pages, they are laid out and ended first,
  // and the other language's pages follow them.
  bool hand_over(zt_job& job, const std::string& language, std::string_view rest, bool printed) {
    std::string head = "@PJL ENTER LANGUAGE=" + language + "\r\n";
    head.append(rest);
    if (!printed) {
      if (job.InputState == 2) return false;
      if (!job.TakePageLanguage(head)) return false;
      if (job.InputState == 1) job.EndLookahead();
      handed_ = std::move(head);
      return true;
    }
    if (!job.TakePageLanguage(head)) return false;
    // The markup so far is laid out while no reader takes it.
    std::unique_ptr<job::page_language_reader> reader = std::move(job.PageLanguage);
    const bool ok = job.FinishMarkupPages();
    job.PageLanguage = std::move(reader);
    if (!ok) {
      job.PageLanguage.reset();
      return false;
    }
    handed_ = std::move(head);
    return true;
  }

  zt_job& job_;
  job_sink sink_;
  pcl_converter converter_;
  std::string handed_;
};

}  // namespace

std::function<void(std::string_view)> MakePclStatusAnswerer(int socket, const shell::parameter_type& settings) {
  struct answerer {
    discard_sink sink;
    std::unique_ptr<pcl_converter> converter;
    bool stopped = false;
  };
  auto a = std::make_shared<answerer>();
  pcl_converter_hooks hooks;
  hooks.debug_log = [](const std::string& line) {
    if (line.starts_with("PCL status")) shell::WriteLog("Debug: " + line);
  };
  hooks.status_reply = [socket](std::string_view response) { return write_status_to(socket, response); };
  a->converter = std::make_unique<pcl_converter>(a->sink, settings_of(settings), std::move(hooks));
  return [a](std::string_view bytes) {
    const std::lock_guard hold(answer_lock);
    // A stream that turns to another language asks nothing more of PCL.
    if (!a->stopped && !a->converter->Convert(bytes)) a->stopped = true;
  };
}

void SetPclStatusReply(int fd) { status_reply_fd = fd; }
int PclStatusReply() { return status_reply_fd; }

std::unique_ptr<job::input_translator> MakePclTranslator(job::zt_job& job, hpgl_section_maker hpgl) {
  // Logical operations and transparency combine with what lies beneath.
  job.WantsDrawnPage = true;
  job.DrawingsComplete = false;
  return std::make_unique<pcl_translator>(job, hpgl);
}

}  // namespace tessara::pcl
