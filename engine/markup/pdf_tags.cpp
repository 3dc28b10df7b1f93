// The tags that make a PDF document interactive: A (links and named
// places), INDEX (outline entries) and SIGNATURE.  They hand their requests
// to the job, which only the PDF job fulfils.
#include <cctype>

#include "engine/markup/ztml.h"
#include "engine/shell/util.h"

namespace tessara::markup {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\0'; }

}  // namespace

std::string MaskedTagText(std::string_view tag) {
  std::string out;
  size_t i = 0;
  while (i < tag.size()) {
    if (tag[i] != '=') {
      out += tag[i++];
      continue;
    }
    size_t name_at = out.size();
    while (name_at > 0 && !is_blank(out[name_at - 1])) --name_at;
    const std::string name = out.substr(name_at);
    out += tag[i++];
    // The value: up to the next blank, or a whole quoted text.
    size_t end = i;
    if (end < tag.size() && (tag[end] == '"' || tag[end] == '\'')) {
      const size_t close = tag.find(tag[end], end + 1);
      end = close == std::string_view::npos ? tag.size() : close + 1;
    } else {
      while (end < tag.size() && !is_blank(tag[end])) ++end;
    }
    out += MaskedValue(name, tag.substr(i, end - i));
    i = end;
  }
  return out;
}

bool ztml::signature_parameter(std::string_view name, std::string_view value) {
  auto is = [&](const char* key) { return shell::iequals(name, key); };
  signature_settings& sg = SignatureSettings;
  if (is("AUTHOR")) sg.author = StripQuotes(value);
  else if (is("REASON")) sg.reason = StripQuotes(value);
  else if (is("CERTIFICATE")) sg.certificate = StripQuotes(value);
  else if (is("PASSWORD")) sg.password = StripQuotes(value);
  else if (is("STYLE")) {
    const std::string v = StripQuotes(value);
    if (shell::iequals(v, "SIGN")) sg.style = 0;
    else if (shell::iequals(v, "INVISIBLE")) sg.style = 1;
    else if (shell::iequals(v, "VISIBLE")) sg.style = 2;
    else return false;
  } else {
    return false;
  }
  return true;
}

bool ztml::add_signature() {
  if (!job.EnsureOpen()) return false;
  const placed_image p = place_image();
  const signature_settings& sg = SignatureSettings;
  const bool visible = sg.style != 1;
  std::string certificate = sg.certificate;
  if (!certificate.empty() && !job.Settings.from_outside) {
    // Named like every other file of the document; a job from outside the
    // machine names none (the PDF job refuses it and says so).
    bool refused = false;
    certificate = ResolveJobPath(certificate, refused);
  }
  const gdi::Rect position{p.x, p.y, p.x + p.w, p.y + p.h};
  // The style word follows the four texts: SIGN asks for the signature in a
  // field on the page, which the PDF job alone knows how to keep.
  job.AddSignature(position, p.loaded && !p.refused ? p.name : std::string(), visible,
                   {sg.author, sg.reason, certificate, sg.password, sg.style == 0 ? "SIGN" : ""});
  SignatureSettings = signature_settings{};
  if (visible) {
    job.CurrentX += p.w + ImageSettings.border + ImageSettings.hspace;
    job.UpdateColumn(true);
  }
  return true;
}

void ztml::add_destination(bool drawing) {
  if (LinkName.empty()) return;
  // The look-ahead sees the leading tags without drawing; those in the body
  // are placed when they are drawn.
  if (!drawing) {
    if (!InBody) LeadingNames.push_back(LinkName);
    return;
  }
  if (!job.ReadyToDraw()) return;
  job.AddDestination(LinkName, job::NearestInt(job.CurrentX - job.PageMetrics.offset_x),
                     job::NearestInt(job.CurrentY - job.PageMetrics.offset_y));
}

void ztml::place_leading_names() {
  for (const std::string& name : LeadingNames) job.AddDestination(name, 0, 0);
  LeadingNames.clear();
}

void ztml::add_index_entry() {
  std::string target = IndexSettings.arg1;
  // A "go to page" entry without its page means the page it stands on.
  if (IndexSettings.action == 2 && target.empty() && job.ReadyToDraw()) target = std::to_string(job.PageNumber);
  job.AddIndexEntry(IndexSettings.text, IndexSettings.action, target);
}

}  // namespace tessara::markup
