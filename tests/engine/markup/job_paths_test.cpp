// File names that tags take from job data: where they resolve, and what a
// job from outside the machine may reach.
#include <gtest/gtest.h>

#include "engine/markup/ztml.h"
#include "engine/shell/job_params.h"
#include "engine/shell/variables.h"

namespace tessara::markup {
namespace {

class JobPaths : public ::testing::Test {
 protected:
  void SetUp() override { shell::FileName = "/srv/jobs/in/doc.ztml"; }
  void TearDown() override {
    shell::CommandParameters.from_outside = false;
    shell::CommandParameters.base_folder.clear();
    shell::FileName.clear();
  }
  job::zt_job job;
  ztml reader{job};
};

TEST_F(JobPaths, NamesResolveAgainstBaseOrTheInputFolder) {
  bool refused = true;
  EXPECT_EQ(reader.ResolveJobPath("logo.png", refused), "/srv/jobs/in/logo.png");
  EXPECT_FALSE(refused);
  EXPECT_EQ(reader.ResolveJobPath("pics\\a.png", refused), "/srv/jobs/in/pics/a.png");
  EXPECT_EQ(reader.ResolveJobPath("/opt/forms/f.emf", refused), "/opt/forms/f.emf");
  EXPECT_FALSE(refused);
  reader.BaseAddress = "/var/forms/";
  EXPECT_EQ(reader.ResolveJobPath("f.emf", refused), "/var/forms//f.emf");
  reader.BaseExtension = ".bmp";
  EXPECT_EQ(reader.ResolveJobPath("/x/logo", refused), "/x/logo.bmp");
  // A URL stays as it is; it is read when the job is not from outside.
  EXPECT_EQ(reader.ResolveJobPath("http://example.org/a.png", refused), "http://example.org/a.png");
  EXPECT_FALSE(refused);
}

TEST_F(JobPaths, AJobFromOutsideStaysInItsFolder) {
  shell::CommandParameters.from_outside = true;
  reader.BaseAddress = "/etc/";  // BASE HREF of such a job is not followed
  struct {
    const char* name;
    bool refused;
  } cases[] = {{"logo.png", false},         {"pics/a.png", false},           {"../secret.png", true},
               {"/etc/passwd", true},        {"pics/../../other/x.png", true}, {"\\etc\\shadow", true},
               {"ftp://host/x.png", true}};
  for (const auto& c : cases) {
    bool refused = !c.refused;
    const std::string resolved = reader.ResolveJobPath(c.name, refused);
    EXPECT_EQ(refused, c.refused) << c.name << " -> " << resolved;
  }
}

TEST_F(JobPaths, AConfiguredBaseFolderIsAllAnOutsideJobReaches) {
  shell::CommandParameters.from_outside = true;
  shell::CommandParameters.base_folder = "/srv/forms";
  struct {
    const char* name;
    const char* resolved;
    bool refused;
  } cases[] = {{"terms.txt", "/srv/forms/terms.txt", false},
               {"/srv/forms/sub/a.png", "/srv/forms/sub/a.png", false},
               // The folder the job was received into holds other jobs' files.
               {"/srv/jobs/in/other.ztml", "/srv/jobs/in/other.ztml", true},
               {"../jobs/in/other.ztml", "/srv/forms/../jobs/in/other.ztml", true}};
  for (const auto& c : cases) {
    bool refused = !c.refused;
    EXPECT_EQ(reader.ResolveJobPath(c.name, refused), c.resolved);
    EXPECT_EQ(refused, c.refused) << c.name;
  }
}

}  // namespace
}  // namespace tessara::markup
