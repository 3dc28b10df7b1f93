#include "engine/languages/pclxl/pxl_feed.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "engine/input/pjl.h"
#include "engine/languages/pclxl/pxl_render.h"

namespace tessara::pclxl {

namespace {

constexpr std::string_view kUniversalExit = "\033%-12345X";
constexpr std::string_view kStreamHeader = ") HP-PCL XL";

bool blank(char c) { return c == 0 || c == ' ' || (c >= '\t' && c <= '\r'); }

// What stands between streams.
enum class between { need_more, skip, exit, pjl_line, pclxl, pcl, other };

struct between_result {
  between kind = between::need_more;
  size_t used = 0;
};

// Reads one item of what comes before a stream: blanks, a universal exit, a
// PJL line (entering PCLXL or another language), or the stream header.
between_result read_between(std::string_view rest, bool final_block) {
  size_t n = 0;
  while (n < rest.size() && blank(rest[n])) ++n;
  if (n > 0) return {between::skip, n};
  if (rest.empty()) return {};
  if (rest[0] == '\x1b') {
    const size_t have = std::min(rest.size(), kUniversalExit.size());
    if (rest.substr(0, have) == kUniversalExit.substr(0, have)) {
      if (have == kUniversalExit.size()) return {between::exit, have};
      if (!final_block) return {};
    }
    // Any other escape starts a PCL job, however the input was cut.
    return {between::pcl, 0};
  }
  if (rest[0] == ')') return {between::pclxl, 0};
  if (rest[0] != '@') return {between::other, 0};
  bool in_pjl = true;
  std::string after;
  pcl::pjl_settings_type settings;
  pcl::ProcessPjlLine(rest, in_pjl, after, settings);
  if (!in_pjl && settings.language.empty()) return {between::other, 0};
  if (after.size() == rest.size()) return final_block ? between_result{between::other, 0} : between_result{};
  const size_t used = rest.size() - after.size();
  if (!settings.language.empty()) {
    const pcl::pjl_language language = pcl::ClassifyPjlLanguage(settings.language);
    // A PCL job, or a plot sent as a job of its own, is read from its PJL
    // line on by the PCL reader.
    if (language == pcl::pjl_language::pcl || language == pcl::pjl_language::hpgl) return {between::pcl, 0};
    return {language == pcl::pjl_language::pclxl ? between::pclxl : between::other, used};
  }
  return {between::pjl_line, used};
}

class pxl_reader final : public job::page_language_reader {
 public:
  explicit pxl_reader(job::zt_job& job) : job_(job), obj_(job) {}

  bool Feed(std::string_view data) override { return run(data, false); }
  bool Finish() override { return run({}, true); }
  bool TakeHandBack(std::string& rest) override {
    if (!handed_back_) return false;
    rest = std::move(hand_back_);
    hand_back_.clear();
    handed_back_ = false;
    return true;
  }

 private:
  enum class mode { pjl, pxl, skip };

  bool run(std::string_view data, bool final_block) {
    pending_.append(data);
    size_t at = 0;
    bool ok = true;
    while (at < pending_.size()) {
      const std::string_view rest = std::string_view(pending_).substr(at);
      if (mode_ == mode::pxl) {
        at += obj_.Parse(rest);
        if (!obj_.Good() || obj_.Done()) {
          ok = false;
          at = pending_.size();
          break;
        }
        if (obj_.AtUniversalExit()) mode_ = mode::pjl;
        continue;
      }
      if (mode_ == mode::skip) {
        // Another language's data: passed over up to the next universal exit.
        const size_t exit = rest.find(kUniversalExit);
        if (exit != std::string_view::npos) {
          at += exit + kUniversalExit.size();
          mode_ = mode::pjl;
          continue;
        }
        const size_t keep = final_block ? 0 : std::min(rest.size(), kUniversalExit.size() - 1);
        at += rest.size() - keep;
        break;
      }
      const between_result r = read_between(rest, final_block);
      if (r.kind == between::pcl && !final_block && !entered_) {
        // The stream goes on in PCL: everything from here is the PCL job's,
        // behind a universal exit that puts the PCL reader into PJL.
        hand_back_.assign(kUniversalExit);
        hand_back_.append(rest);
        handed_back_ = true;
        at = pending_.size();
        break;
      }
      at += r.used;
      if (r.kind == between::need_more) break;
      if (r.kind == between::pclxl && r.used > 0) {
        // The stream starts at its own header: what a driver's output
        // carries before it (its own universal exit and PJL, when it is
        // sent inside another PJL job) is read as PJL first.
        entered_ = true;
      } else if (r.kind == between::pclxl || (entered_ && (r.kind == between::other || r.kind == between::pcl))) {
        obj_.Reset();
        mode_ = mode::pxl;
        entered_ = false;
      } else if (r.kind == between::exit) {
        entered_ = false;
      } else if (r.kind == between::other || r.kind == between::pcl) {
        if (!skip_logged_) job::JobDebugLog(job_, "PXL: data that is not PCL XL skipped up to the next job");
        skip_logged_ = true;
        mode_ = mode::skip;
      }
    }
    pending_.erase(0, at);
    if (final_block) pending_.clear();
    return ok;
  }

  job::zt_job& job_;
  pxl_zt_obj obj_;
  mode mode_ = mode::pjl;
  // PJL entered PCL XL and the stream's header has not come yet.
  bool entered_ = false;
  std::string pending_;
  bool skip_logged_ = false;
  std::string hand_back_;
  bool handed_back_ = false;
};

// The interpreter of each job that is reading PCL XL.
std::map<const job::zt_job*, std::unique_ptr<pxl_reader>>& interpreters() {
  static std::map<const job::zt_job*, std::unique_ptr<pxl_reader>> map;
  return map;
}

// The job's PCL XL input as the look-ahead found it.
class pxl_job_input final : public job::page_language_reader {
 public:
  explicit pxl_job_input(job::zt_job& job) : job_(job) {}
  ~pxl_job_input() override { interpreters().erase(&job_); }
  bool Feed(std::string_view data) override {
    std::string rest;
    return FeedPxl(job_, data, rest);
  }
  bool Finish() override { return EndPxl(job_); }
  bool TakeHandBack(std::string& rest) override {
    auto it = interpreters().find(&job_);
    return it != interpreters().end() && it->second->TakeHandBack(rest);
  }

 private:
  job::zt_job& job_;
};

}  // namespace

bool FeedPxl(job::zt_job& job, std::string_view data, std::string& rest) {
  rest.clear();
  std::unique_ptr<pxl_reader>& reader = interpreters()[&job];
  if (!reader) reader = std::make_unique<pxl_reader>(job);
  return reader->Feed(data);
}

bool EndPxl(job::zt_job& job) {
  auto it = interpreters().find(&job);
  if (it == interpreters().end()) return true;
  const bool ok = it->second->Finish();
  interpreters().erase(it);
  return ok;
}

bool LooksLikePclXl(std::string_view head) {
  while (!head.empty()) {
    const between_result r = read_between(head, true);
    switch (r.kind) {
      case between::pclxl:
        return r.used > 0 || head.substr(0, kStreamHeader.size()) == kStreamHeader;
      case between::skip:
      case between::exit:
      case between::pjl_line:
        head.remove_prefix(r.used);
        break;
      default:
        return false;
    }
  }
  return false;
}

std::unique_ptr<job::page_language_reader> MakePxlReader(job::zt_job& job) {
  return std::make_unique<pxl_job_input>(job);
}

}  // namespace tessara::pclxl
