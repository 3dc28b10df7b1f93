// A fixture for tests that drive the PDF job itself: quiet settings, output
// into the test's own folder, and a job with its page context.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/output/pdf_job.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "tests/support/test_support.h"

namespace tessara::output {

class pdf_job_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::ProgramDefaults = {};
    shell::CurrentProfile = {};
    shell::CommandParameters = {};
    shell::ProgramDefaults.general.quiet = true;
    shell::ProgramDefaults.general.defaultoutputdir = dir.path().string();
    shell::CurrentProfile.profile.overwrite = "Overwrite";
  }
  // A job with its page context, as the job engine opens it; `wants_page`:
  // the job keeps a recording of its page.
  std::unique_ptr<pdf_job_class> open_job(const std::string& options, bool wants_page = false) {
    auto job = std::make_unique<pdf_job_class>(options);
    job->WantsDrawnPage = wants_page;
    job->DC = job->CreateDC({}, {}, {}, nullptr);
    return job;
  }
  test::TempDir dir;
};

}  // namespace tessara::output
