// The interactive job dialog's rules, driven through its handler without a
// display: what each level offers and what OK leaves in the profile and the
// print-to names.
#include <gtest/gtest.h>

#include "engine/output/interactive_dialog.h"
#include "engine/shell/config.h"
#include "engine/shell/settings.h"
#include "engine/shell/variables.h"
#include "platform/spool/cups_printer.h"
#include "tests/support/test_support.h"

namespace tessara::output {
namespace {

namespace sh = tessara::shell;

// Fixture for a dialog that reads and writes shell globals (the profile, the print-to names and
// the file names). Every test therefore starts from the same blank state, and each test's changes
// are wiped afterwards so they cannot leak into the next test.
class InteractiveForm : public ::testing::Test {
 protected:
  void SetUp() override {
    // No printer server: the printer list holds "Default" alone.
    spool::set_server((dir_ / "no-cupsd.sock").string());
    sh::ResetProfile();
    sh::ProfileName.clear();
    sh::PrintToNames.clear();
    // The form's title is built from this name, as the level test checks with "Tessara
    // report.txt".
    sh::FileNames = "report.txt";
  }
  void TearDown() override {
    sh::ResetProfile();
    sh::PrintToNames.clear();
    sh::FileNames.clear();
  }
  // Both helpers dereference find() directly, so they must only be given control names the form
  // has.
  static std::vector<std::string> items(interactive_form& f) { return f.form().find("rgSelect")->items; }
  static bool shown(interactive_form& f, const char* name) { return f.form().find(name)->visible; }
  test::TempDir dir_;
};

TEST_F(InteractiveForm, TheLevelChoosesWhatIsOffered) {
  interactive_form all(1);
  EXPECT_EQ(items(all), (std::vector<std::string>{"Print", "Fax", "Email", "PDF", "TIFF"}));
  EXPECT_TRUE(shown(all, "rgSelect"));
  EXPECT_EQ(all.form().title, "Tessara   report.txt");

  // 2: the profile list and the debug box only.
  interactive_form profile_only(2);
  EXPECT_FALSE(shown(profile_only, "rgSelect"));
  for (const char* name : {"cbxPrinter", "edtFileName", "edtOverlay", "edtEmailFax", "cbView", "btnForm"})
    EXPECT_FALSE(shown(profile_only, name)) << name;
  EXPECT_TRUE(shown(profile_only, "cbDebug"));
  EXPECT_EQ(profile_only.form().text("lblProfiles"), "Select a profile or leave it blank, and click OK.");

  // As the expected list shows, this combination offers only PDF, TIFF and Smart Print, and the
  // first one, PDF, is preselected.
  interactive_form bits(0x20 | 0x40 | 0x100);
  EXPECT_EQ(items(bits), (std::vector<std::string>{"PDF", "TIFF", "Smart Print"}));
  EXPECT_EQ(bits.form().text("rgSelect"), "PDF");
}

TEST_F(InteractiveForm, OkLeavesTheChoiceInThePrintToNamesAndTheProfile) {
  struct Case {
    const char* output;
    const char* name;
    const char* address;
    bool view;
    const char* print_to;
    int type;
  } cases[] = {
      {"Email", "", "ann@example.com", false, "pdf://?email=ann@example.com", 1},
      {"Email", "a.pdf", "ann@example.com", false, "pdf://a.pdf?email=ann@example.com", 1},
      {"PDF", "a.pdf", "", true, "pdf://a.pdf?view", 1},
      {"TIFF", "b", "", false, "tif://b", 1},
      {"Print", "out.prn", "", false, "out.prn", 1},
      {"Fax", "", "555 0100", false, "", 4},
      {"Smart Print", "", "", false, "", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    sh::PrintToNames.clear();  // a print-to name would choose the output and its options
    // Level 1 does not offer Smart Print, so that row builds the form with its own flags.
    interactive_form f(std::string(c.output) == "Smart Print" ? 0x100 | 0x04 : 1);
    f.form().set_text("rgSelect", c.output);
    // The selection event goes first so the handler can reshape the form for the new output before
    // the fields are filled.
    f.on_event("rgSelect");
    f.form().set_text("edtFileName", c.name);
    f.form().set_text("edtEmailFax", c.address);
    f.form().set_text("cbView", c.view ? "1" : "0");
    EXPECT_EQ(f.on_event("btnOk"), gui::form_answer::ok);
    EXPECT_EQ(sh::PrintToNames, c.print_to);
    EXPECT_EQ(sh::CurrentProfile.profile.type, c.type);
    if (c.type == 4) {
      EXPECT_EQ(sh::CurrentProfile.fax.to, c.address);
    }
  }
}

TEST_F(InteractiveForm, APrintToNameChoosesTheOutputAndANameWithAQuestionMarkIsRefused) {
  // The scheme is upper case here, yet it still selects PDF and fills in the name and the view
  // box.
  sh::PrintToNames = "PDF://a.pdf?view";
  interactive_form f(1);
  EXPECT_EQ(f.form().text("rgSelect"), "PDF");
  EXPECT_EQ(f.form().text("edtFileName"), "a.pdf");
  EXPECT_EQ(f.form().text("cbView"), "1");
  EXPECT_EQ(f.form().find("cbView")->caption, "View");
  EXPECT_EQ(f.form().find("edtFileName")->caption, "PDF name");

  // Email keeps the PDF name with its extension and asks for an address.
  f.form().set_text("rgSelect", "Email");
  f.on_event("rgSelect");
  EXPECT_TRUE(shown(f, "edtEmailFax"));
  EXPECT_FALSE(shown(f, "cbView"));
  f.form().set_text("edtEmailFax", "ann@example.com?cc=eve@example.com");
  // The address is refused and the dialog stays open, because '?' separates the options inside a
  // print-to name.
  EXPECT_EQ(f.on_event("btnOk"), gui::form_answer::stay);
  EXPECT_NE(f.form().text("lblMessage").find("may not hold"), std::string::npos);

  // Unticking Preview is a job without preview, whatever the profile said.
  sh::CurrentProfile.tessara.print_preview = true;
  sh::PrintToNames.clear();
  interactive_form print(1);
  print.form().set_text("cbView", "0");
  EXPECT_EQ(print.on_event("btnOk"), gui::form_answer::ok);
  EXPECT_FALSE(sh::CurrentProfile.tessara.print_preview);
  // Cancel still answers cancel on a form whose OK has already run.
  EXPECT_EQ(print.on_event("btnCancel"), gui::form_answer::cancel);
}

}  // namespace
}  // namespace tessara::output
