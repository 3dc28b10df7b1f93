/*
 * Checks a library handle that opens its shared object and looks up functions only on first use. A
 * forwarder built with TESSARA_LAZY_CALL calls through when both the library and the symbol
 * resolve, and returns its fallback value otherwise. A missing library is reported once on
 * standard error, naming the label and the file, and error() keeps the reason; a missing function
 * is reported by name.
 */
#include "platform/loader/lazy_library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tessara::loader::LazyLibrary;

// constinit requires these handles to be constant-initialised, so building them cannot open the
// library.
constinit LazyLibrary libm("libm.so.6", "maths");
constinit LazyLibrary absent("libtessara-absent.so.7", "the absent library");

// Forwarders as a layer writes them: one to a library that is there, one to
// a library that is not.
namespace present {
double cbrt(double x) { TESSARA_LAZY_CALL(libm, cbrt, -1.0, x); }
}  // namespace present
namespace missing {
double cbrt(double x) { TESSARA_LAZY_CALL(absent, cbrt, -1.0, x); }
}  // namespace missing

TEST(LazyLibrary, ForwardsToTheLibraryOnFirstCall) {
  EXPECT_DOUBLE_EQ(present::cbrt(27.0), 3.0);
  EXPECT_DOUBLE_EQ(present::cbrt(8.0), 2.0);
  EXPECT_EQ(libm.error(), "");
}

TEST(LazyLibrary, MissingLibraryGivesOneErrorLineAndTheFallback) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(missing::cbrt(27.0), -1.0);
  EXPECT_EQ(missing::cbrt(8.0), -1.0);
  EXPECT_EQ(absent.symbol("sqrt"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Tessara: the absent library is not available: "), 0u) << err;
  EXPECT_NE(err.find("libtessara-absent.so.7"), std::string::npos) << err;
  // Two failed calls and one failed lookup still leave exactly one newline, at the very end.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line only: " << err;
  EXPECT_NE(absent.error().find("libtessara-absent.so.7"), std::string::npos);
}

TEST(LazyLibrary, MissingFunctionIsNamed) {
  LazyLibrary m("libm.so.6", "maths");
  testing::internal::CaptureStderr();
  EXPECT_EQ(m.symbol("tessara_no_such_function"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no function tessara_no_such_function"), std::string::npos) << err;
  EXPECT_NE(m.symbol("cbrt"), nullptr);
}

}  // namespace
