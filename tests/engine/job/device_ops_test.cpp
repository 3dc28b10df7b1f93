// The base job's device operations on a device-layer context: they reach
// the context and note how far the drawing goes.
#include <gtest/gtest.h>

#include "engine/job/zt_job.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/objects.h"
#include "tests/support/cups_fixture.h"

namespace tessara::job {
namespace {

class DeviceOps : public ::testing::Test {
 protected:
  void SetUp() override {
    dc = gdi::create_raster_dc(gdi::device_for_page(8500, 11000, 100, 100, gdi::PixelFormat::rgb24), gdi::PixelFormat::rgb24);
    ASSERT_TRUE(dc);
    job.MaxX = job.MaxY = 0;
  }
  void TearDown() override { gdi::delete_dc(dc); }
  zt_job& job = DefaultJob();
  gdi::Hdc dc;
};

TEST_F(DeviceOps, DrawingNotesItsExtent) {
  EXPECT_TRUE(job.Rectangle(dc, 10, 20, 300, 400));
  EXPECT_EQ(job.MaxX, 300);
  EXPECT_EQ(job.MaxY, 400);
  // A point left of and above everything drawn changes nothing.
  job.NoteExtent(5, 5);
  EXPECT_EQ(job.MaxX, 300);
  EXPECT_TRUE(job.LineTo(dc, 500, 50));
  EXPECT_EQ(job.MaxX, 500);
}

TEST_F(DeviceOps, PolyPolygonNotesAsManyPointsAsItsCounts) {
  std::vector<gdi::Point> pts = {{0, 0}, {10, 0}, {10, 10}, {20, 20}, {30, 20}, {30, 30}, {20, 30}, {900, 900}};
  std::vector<int32_t> counts = {3, 4};  // 7 points: the eighth is not part of it
  job.PolyPolygon(dc, pts, counts);
  EXPECT_EQ(job.MaxX, 30);
  EXPECT_EQ(job.MaxY, 30);
}

TEST_F(DeviceOps, ModesAndColoursReachTheContext) {
  job.SetTextColor(dc, gdi::rgb(1, 2, 3));
  EXPECT_EQ(job.GetTextColor(dc), gdi::rgb(1, 2, 3));
  job.SetBkColor(dc, gdi::white);
  EXPECT_EQ(job.GetBkColor(dc), gdi::white);
  int old = job.SetBkMode(dc, 1);
  EXPECT_NE(old, 0);
  EXPECT_EQ(job.GetBkMode(dc), 1);
  EXPECT_EQ(job.GetDeviceCaps(dc, 88), 100);  // LOGPIXELSX
  gdi::Point diff;
  job.PointDifference({5, 7}, {2, 10}, diff);
  EXPECT_EQ(diff, (gdi::Point{3, -3}));
}

TEST_F(DeviceOps, NoContextMeansFailure) {
  gdi::Hdc none{};
  EXPECT_FALSE(job.Rectangle(none, 0, 0, 1, 1));
  EXPECT_EQ(job.GetBkMode(none), 0);
  EXPECT_EQ(job.Escape(none, 8, {}, nullptr), 0);  // no driver escapes
}

}  // namespace
}  // namespace tessara::job

namespace tessara::job {
namespace {

TEST(PrinterGeometry, InformationContextWithoutAnyPrinter) {
  // No print server at all: 600 dpi and the DEVMODE's paper.
  spool::set_server("127.0.0.1:" + std::to_string(test::reserved_port()));
  zt_job& job = DefaultJob();
  job.DevNames.reset();
  job.DevMode.reset();
  job.Settings.use_default_printer = true;
  job.Settings.devmode.fill(0);
  gdi::Hdc ic = job.CreateJobDC(true);
  ASSERT_TRUE(ic);
  EXPECT_EQ(job.GetDeviceCaps(ic, gdi::caps::logpixelsx), 600);
  EXPECT_GT(job.GetDeviceCaps(ic, gdi::caps::horzres), 4000);
  EXPECT_GT(job.GetDeviceCaps(ic, gdi::caps::vertres), job.GetDeviceCaps(ic, gdi::caps::horzres));
  gdi::delete_dc(ic);
  // The printer context has the same geometry; its pages are recorded
  // apart from it.
  gdi::Hdc dc = job.CreateJobDC(false);
  ASSERT_TRUE(dc);
  EXPECT_EQ(job.GetDeviceCaps(dc, gdi::caps::logpixelsx), 600);
  job.DC = dc;
  ASSERT_EQ(job.StartDoc(dc), 1);
  ASSERT_EQ(job.StartPage(dc), 1);
  EXPECT_NE(job.DC, dc);
  EXPECT_TRUE(job.TextOutA(job.DC, 100, 100, "page"));
  EXPECT_EQ(job.EndPage(job.DC), 1);
  EXPECT_EQ(job.DC, dc);
  EXPECT_TRUE(job.DeleteDC(job.DC));
  job.DC = {};
  spool::set_server("");
  job.DevNames.reset();
  job.DevMode.reset();
}

}  // namespace
}  // namespace tessara::job
