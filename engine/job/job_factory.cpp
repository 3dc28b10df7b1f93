#include "engine/job/job_factory.h"

#include <map>
#include <mutex>
#include <string>

#include "engine/job/zt_job.h"
#include "engine/shell/util.h"

namespace tessara::job {

namespace {

struct registry {
  std::mutex lock;
  std::map<std::string, job_maker> makers;  // by upper-case scheme
};

registry& makers() {
  static registry r;
  return r;
}

}  // namespace

void RegisterJobMaker(std::string_view scheme, job_maker maker) {
  auto& r = makers();
  std::lock_guard guard(r.lock);
  r.makers[shell::to_upper(scheme)] = maker;
}

job_maker FindJobMaker(std::string_view scheme) {
  auto& r = makers();
  std::lock_guard guard(r.lock);
  auto it = r.makers.find(shell::to_upper(scheme));
  return it == r.makers.end() ? nullptr : it->second;
}

namespace {
markup_maker registered_markup = nullptr;
}

void RegisterMarkupMaker(markup_maker maker) { registered_markup = maker; }
markup_maker FindMarkupMaker() { return registered_markup; }

namespace {
page_language_maker registered_page_language = nullptr;
}  // namespace
void RegisterPageLanguageMaker(page_language_maker maker) { registered_page_language = maker; }
page_language_maker FindPageLanguageMaker() { return registered_page_language; }

}  // namespace tessara::job
