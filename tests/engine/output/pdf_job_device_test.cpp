// The PDF job driven through its own operations: the option text, the output
// name, the document cycle and the drawing device, read back with qpdf and
// poppler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/output/pdf_job.h"
#include "engine/shell/job_params.h"
#include "engine/shell/settings.h"
#include "platform/gdi/dib.h"
#include "platform/gdi/font_object.h"
#include "platform/gdi/objects.h"
#include "platform/gdi/raster.h"
#include "tests/engine/output/pdf_job_fixture.h"
#include "tests/engine/output/pdf_test_util.h"

namespace tessara::output {
namespace {

namespace tp = test::pdf;
namespace fs = std::filesystem;

class PdfJob : public pdf_job_fixture {
 protected:
  std::string info(const fs::path& file, const std::string& password = {}) {
    std::vector<std::string> argv = {"pdfinfo"};
    if (!password.empty()) argv.insert(argv.end(), {"-upw", password});
    argv.push_back(file.string());
    return tp::run(argv).out;
  }

  std::string text_of(const fs::path& file) { return tp::run({"pdftotext", "-layout", file.string(), "-"}).out; }
};

TEST_F(PdfJob, OptionKeysIgnoreCaseAndValuesKeepIt) {
  struct Case {
    std::string options;
    std::string title, author, user, owner, permissions;
    bool view, email;
    std::string to;
  };
  const std::string long_title(300, 'T');
  const Case cases[] = {
      {"./a.pdf?Title=Quarterly Report?AUTHOR=Ann O'Neil?User=PaSs?OWNER=OwNeR?Permissions=PC", "Quarterly Report",
       "Ann O'Neil", "PaSs", "OwNeR", "PC", false, false, ""},
      // A later item wins; a value holding "=" is cut there.
      {"./a.pdf?title=first?title=Second=Part", "Second", "", "", "", "PMCA", false, false, ""},
      // Boolean items: empty and anything but off/false are on.
      {"./a.pdf?view", "", "", "", "", "PMCA", true, false, ""},
      {"./a.pdf?VIEW=FALSE", "", "", "", "", "PMCA", false, false, ""},
      {"./a.pdf?view=Off", "", "", "", "", "PMCA", false, false, ""},
      {"./a.pdf?view=yes?email", "", "", "", "", "PMCA", true, true, ""},
      {"./a.pdf?Email=Bob@Example.COM?unknown=1", "", "", "", "", "PMCA", false, true, "Bob@Example.COM"},
      {"./a.pdf?title=" + long_title, std::string(255, 'T'), "", "", "", "PMCA", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto job = open_job(c.options);
    ASSERT_TRUE(job->ParsePdfOptions(c.options));
    EXPECT_EQ(job->title, c.title);
    EXPECT_EQ(job->author, c.author);
    EXPECT_EQ(job->user_password, c.user);
    EXPECT_EQ(job->owner_password, c.owner);
    EXPECT_EQ(job->permissions, c.permissions);
    EXPECT_EQ(job->ViewWanted(), c.view);
    EXPECT_EQ(job->EmailWanted(), c.email);
    EXPECT_EQ(job->EmailRequest().to, c.to);
    EXPECT_EQ(job->Writer()->FileName(), "./a.pdf");
  }
}

TEST_F(PdfJob, AnEmptyFileNameTakesTheDefaultNameUnderTheCollisionPolicy) {
  shell::ProgramDefaults.general.defaultpdfname = "Default.pdf";
  {
    auto job = open_job("");
    ASSERT_TRUE(job->ParsePdfOptions("?title=x"));
    EXPECT_EQ(job->Writer()->FileName(), (dir / "Default.pdf").string());
  }
  test::write_file(dir / "Default.pdf", "old");
  shell::CurrentProfile.profile.overwrite = "protect";
  {
    // Numbered once by the policy, not a second time by the writer.
    auto job = open_job("");
    ASSERT_TRUE(job->ParsePdfOptions(""));
    EXPECT_EQ(job->Writer()->FileName(), (dir / "Default0001.pdf").string());
  }
  shell::ProgramDefaults.general.defaultpdfname.clear();
  {
    auto job = open_job("");
    ASSERT_TRUE(job->ParsePdfOptions(""));
    EXPECT_EQ(job->Writer()->FileName(), (dir / "Tessara_Output.PDF").string());
  }
}

TEST_F(PdfJob, PaperSizesComeFromTheCodeTable) {
  struct Case {
    int16_t code, width_in, length_in;
    int32_t width, length;
  } cases[] = {
      {1, 0, 0, 2159, 2794},       // Letter
      {9, 0, 0, 2100, 2970},       // A4
      {256, 1000, 1500, 1000, 1500},  // user-defined keeps its own size
      {48, 0, 0, 2159, 2794},      // no size in the table: Letter
      {300, 0, 0, 2159, 2794},     // outside the table: Letter
  };
  for (const auto& c : cases) {
    spool::DevMode dm = pdf_job_class::DefaultDeviceMode();
    dm.dmPaperSize = c.code;
    dm.dmPaperWidth = c.width_in;
    dm.dmPaperLength = c.length_in;
    int32_t w = 0, l = 0;
    pdf_job_class::PaperSizeOf(dm, w, l);
    EXPECT_EQ(w, c.width) << c.code;
    EXPECT_EQ(l, c.length) << c.code;
  }
}

TEST_F(PdfJob, DeviceAnswersAsAPrinterOfSixHundredDots) {
  auto job = open_job("");
  EXPECT_EQ(job->GetDeviceCaps(kPageDC, gdi::caps::horzres), 5100);  // Letter portrait
  EXPECT_EQ(job->GetDeviceCaps(kPageDC, gdi::caps::vertres), 6600);
  EXPECT_EQ(job->GetDeviceCaps(kPageDC, gdi::caps::logpixelsx), 600);
  EXPECT_EQ(job->GetDeviceCaps(kPageDC, gdi::caps::technology), 2);
  EXPECT_EQ(job->CreateCompatibleDC(kPageDC), kMemoryDC);
  // A region or palette is not an object the context holds.
  gdi::HRgn region = gdi::create_rect_rgn(0, 0, 10, 10);
  EXPECT_FALSE(job->SelectObject(kPageDC, region));
  gdi::delete_object(region);
  // Landscape swaps the page.
  spool::DevModeBlock landscape{pdf_job_class::DefaultDeviceMode(), {}};
  landscape.pub.dmOrientation = spool::DMORIENT_LANDSCAPE;
  job->ResetDC(kPageDC, landscape);
  EXPECT_EQ(job->GetDeviceCaps(kPageDC, gdi::caps::horzres), 6600);
}

TEST_F(PdfJob, DrawsTextAndShapesIntoAnEncryptedDocument) {
  const fs::path file = dir / "drawn.pdf";
  auto job = open_job(file.string() + "?title=Größe Q3?author=Ann O'Neil?user=Us3r?owner=0wner?permissions=P");
  ASSERT_EQ(job->StartDoc(job->DC), 1);
  gdi::LogFont lf;
  lf.height = -100;  // 12 points at 600 dpi
  lf.face_name = "DejaVu Sans Mono";  // a system face: embedded, with Greek
  gdi::HFont font = gdi::create_font_indirect(lf);
  for (int page = 1; page <= 2; ++page) {
    ASSERT_EQ(job->StartPage(job->DC), 1);
    job->SelectObject(job->DC, font);
    job->SetTextAlign(job->DC, gdi::text_align::baseline);
    std::u16string line = u"Page " + std::u16string(1, char16_t(u'0' + page)) + u" Ünïcödé αβγ";
    EXPECT_TRUE(job->ExtTextOutW(job->DC, 600, 900, 0, nullptr, line, {}));
    EXPECT_TRUE(job->TextOutA(job->DC, 600, 1200, "Column\tA"));
    job->Rectangle(job->DC, 600, 1500, 3000, 2000);
    job->MoveToEx(job->DC, 600, 2500, nullptr);
    job->LineTo(job->DC, 4000, 2500);
    ASSERT_EQ(job->EndPage(job->DC), 1);
    job->PageNumber += 1;
  }
  ASSERT_EQ(job->EndDoc(job->DC), 1);
  job.reset();
  gdi::delete_object(font);

  tp::expect_qpdf_clean(file, "Us3r");
  const std::string i = info(file, "Us3r");
  EXPECT_EQ(tp::info_field(i, "Title"), "Größe Q3");
  EXPECT_EQ(tp::info_field(i, "Author"), "Ann O'Neil");
  EXPECT_EQ(tp::info_field(i, "Pages"), "2");
  EXPECT_NE(tp::info_field(i, "Encrypted").find("yes"), std::string::npos);
  EXPECT_NE(tp::info_field(i, "Encrypted").find("copy:no"), std::string::npos);
  const std::string t = tp::run({"pdftotext", "-upw", "Us3r", "-layout", file.string(), "-"}).out;
  EXPECT_NE(t.find("Page 1 Ünïcödé αβγ"), std::string::npos) << t;
  EXPECT_NE(t.find("Page 2 Ünïcödé αβγ"), std::string::npos) << t;
  // The baseline sits at y: the line drawn at 900 dots ends up near 1.5 in.
  auto img = tp::render(file, 1, 100, "Us3r");
  bool ink_above = false;
  for (int x = 100; x < 300; ++x) ink_above |= img.dark(x, 145);
  EXPECT_TRUE(ink_above);
  // The rectangle's frame and the line.
  EXPECT_TRUE(img.dark(100, 300));
  EXPECT_TRUE(img.dark(300, 416));
}

TEST_F(PdfJob, PagesBeforeTheFirstPageAreDrawnAndDropped) {
  const fs::path file = dir / "range.pdf";
  auto job = open_job(file.string());
  job->FirstPage = 3;
  ASSERT_EQ(job->StartDoc(job->DC), 1);
  gdi::LogFont lf;
  lf.height = -100;
  lf.face_name = "Courier New";
  gdi::HFont font = gdi::create_font_indirect(lf);
  for (job->PageNumber = 1; job->PageNumber <= 4; ++job->PageNumber) {
    job->StartPage(job->DC);
    job->SelectObject(job->DC, font);
    job->TextOutW(job->DC, 600, 600, u"Sheet " + std::u16string(1, char16_t(u'0' + job->PageNumber)));
    job->EndPage(job->DC);
  }
  ASSERT_EQ(job->EndDoc(job->DC), 1);
  job.reset();
  gdi::delete_object(font);
  tp::expect_qpdf_clean(file);
  const std::string t = text_of(file);
  EXPECT_EQ(t.find("Sheet 1"), std::string::npos);
  EXPECT_EQ(t.find("Sheet 2"), std::string::npos);
  EXPECT_NE(t.find("Sheet 3"), std::string::npos);
  EXPECT_NE(t.find("Sheet 4"), std::string::npos);
  EXPECT_EQ(tp::info_field(info(file), "Pages"), "2");
}

TEST_F(PdfJob, AFileThatCannotBeWrittenFailsTheDocument) {
  {
    auto job = open_job("/dev/full");
    ASSERT_EQ(job->StartDoc(job->DC), 1);
    job->StartPage(job->DC);
    job->TextOutW(job->DC, 600, 600, std::u16string(20000, u'x'));
    job->EndPage(job->DC);
    EXPECT_EQ(job->EndDoc(job->DC), 0);
    EXPECT_NE(job->LastError, 0u);
  }
  {
    // A document takes its name only when complete: abandoned half way it
    // leaves nothing, not even its temporary file.
    const fs::path file = dir / "half.pdf";
    auto job = open_job(file.string());
    ASSERT_EQ(job->StartDoc(job->DC), 1);
    job->StartPage(job->DC);
    EXPECT_FALSE(fs::exists(file));
    job->DeleteDC(job->DC);
    EXPECT_FALSE(fs::exists(file));
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_NE(entry.path().filename().string().rfind(".half.pdf", 0), 0u) << entry.path();
  }
  {
    auto job = open_job((dir / "no" / "such" / "folder.pdf").string());
    EXPECT_EQ(job->StartDoc(job->DC), 0);
  }
}

TEST_F(PdfJob, OutlineEntriesKeepTheirGroupsAndIndexOrder) {
  auto job = open_job("");
  job->InputEncoding = 3;
  job->AddIndexEntry("|Chapters|One", 0, "");
  job->AddIndexEntry("beta", 0, "");
  job->AddIndexEntry("|Chapters|Two", 0, "");
  job->AddIndexEntry("Alpha", 1, "dest");
  ASSERT_NE(job->Outlines(), nullptr);
  const auto& list = *job->Outlines();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], "Chapters\x01One");
  EXPECT_EQ(list[1], "Chapters\x01Two");
  EXPECT_EQ(list[2], std::string("Index\x01" "Alpha\0dest\0" "1", 18));
  EXPECT_EQ(list[3], "Index\x01" "beta");
}

// A markup header pass and its replay make the same calls twice: the
// attachment, the link and the named place come out once each.
TEST_F(PdfJob, RepeatedCallsGiveOneAttachmentLinkAndPlace) {
  const fs::path file = dir / "twice.pdf";
  test::write_file(dir / "data.csv", "a;b\n1;2\n");
  auto job = open_job(file.string());
  ASSERT_EQ(job->StartDoc(job->DC), 1);
  for (int pass = 0; pass < 2; ++pass) job->AddAttachment((dir / "data.csv").string(), "figures");
  ASSERT_EQ(job->StartPage(job->DC), 1);
  for (int pass = 0; pass < 2; ++pass) {
    job->AddAnchor(600, 600, "#total", 100, 1200);
    job->AddDestination("total", 0, 2400);
  }
  job->AddIndexEntry("|Report|Total", 2, "#total");
  ASSERT_EQ(job->EndPage(job->DC), 1);
  ASSERT_EQ(job->EndDoc(job->DC), 1);
  job.reset();
  tp::expect_qpdf_clean(file);
  EXPECT_NE(tp::run({"pdfdetach", "-list", file.string()}).out.find("1 embedded files"), std::string::npos);
  const std::string bytes = test::read_file(file);
  std::size_t links = 0;
  for (std::size_t at = bytes.find("/Subtype /Link"); at != std::string::npos; at = bytes.find("/Subtype /Link", at + 1))
    ++links;
  EXPECT_EQ(links, 1u);
  auto dests = tp::run({"pdfinfo", "-dests", file.string()}).out;
  EXPECT_EQ(std::count(dests.begin(), dests.end(), '\n'), 2) << dests;  // the heading and "total"
  auto outline = tp::run({"qpdf", "--json", "--json-key=outlines", file.string()}).out;
  EXPECT_NE(outline.find("\"destpageposfrom1\": 1"), std::string::npos) << outline;
  EXPECT_NE(outline.find("\"title\": \"Total\""), std::string::npos) << outline;
}

// A top-down DIB as the job's callers pass it: the rows of a bottom-up one
// (header, table, rows from the bottom) in the other order, the height
// negative.
std::vector<std::uint8_t> top_down(std::vector<std::uint8_t> dib, std::size_t table_bytes, std::size_t row_bytes) {
  const std::size_t head = 40 + table_bytes;
  std::int32_t height = 0;
  std::memcpy(&height, dib.data() + 8, 4);
  const std::int32_t negative = -height;
  std::memcpy(dib.data() + 8, &negative, 4);
  for (std::int32_t y = 0; y < height / 2; ++y)
    std::swap_ranges(dib.begin() + std::ptrdiff_t(head + row_bytes * std::size_t(y)),
                     dib.begin() + std::ptrdiff_t(head + row_bytes * std::size_t(y + 1)),
                     dib.begin() + std::ptrdiff_t(head + row_bytes * std::size_t(height - 1 - y)));
  return dib;
}

TEST_F(PdfJob, TopDownBitmapsReadWhereTheyLieDrawAsDecodedOnesDo) {
  // Bitmaps of 1, 8 and 24 bits, each row padded, drawn bottom-up on page 1
  // and top-down (read in place, without the decoder) on page 2.
  const fs::path file = dir / "dibs.pdf";
  auto job = open_job(file.string());
  ASSERT_EQ(job->StartDoc(job->DC), 1);
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0xFFFF; };
  struct drawn {
    std::vector<std::uint8_t> up, down;
    std::uint32_t rop;
  };
  std::vector<drawn> dibs;
  for (const int bpp : {1, 8, 24}) {
    auto bm = gdi::make_bitmap(37, 23, bpp);
    ASSERT_TRUE(bm);
    if (bpp == 1) bm->palette = {gdi::rgb(200, 0, 0), gdi::rgb(255, 255, 255)};
    if (bpp == 8) {
      bm->palette.clear();
      for (int i = 0; i < 256; ++i) bm->palette.push_back(gdi::rgb(i, 255 - i, (i * 7) & 0xFF));
    }
    for (int y = 0; y < bm->height; ++y)
      for (int x = 0; x < bm->width; ++x)
        gdi::put_pixel_value(*bm, x, y, bpp == 24 ? (next() << 8 | next()) & 0xFFFFFF : next() % (1u << bpp));
    auto up = gdi::packed_dib_from_bitmap(*bm);
    const std::size_t table = bpp == 24 ? 0 : bm->palette.size() * 4;
    const std::size_t row = std::size_t((37 * bpp + 31) / 32 * 4);
    auto down = top_down(up, table, row);
    dibs.push_back({up, down, gdi::rop::srccopy});
    if (bpp == 1) dibs.push_back({up, down, gdi::rop::srcand});
  }
  for (int page = 1; page <= 2; ++page) {
    ASSERT_EQ(job->StartPage(job->DC), 1);
    for (std::size_t i = 0; i < dibs.size(); ++i) {
      const auto& dib = page == 1 ? dibs[i].up : dibs[i].down;
      EXPECT_EQ(job->StretchDIBits(job->DC, 300 + 800 * std::int32_t(i), 600, 740, 460, 0, 0, 37, 23, dib, dibs[i].rop),
                23);
      // Part of the bitmap: rows 5 to 19 from the top, which a bottom-up
      // bitmap's source rectangle counts from its bottom.
      EXPECT_EQ(job->StretchDIBits(job->DC, 300 + 800 * std::int32_t(i), 1600, 400, 300, 5, page == 1 ? 3 : 5, 20, 15,
                                   dib, dibs[i].rop),
                15);
    }
    ASSERT_EQ(job->EndPage(job->DC), 1);
  }
  // A top-down bitmap whose indexes run past its colour table is refused,
  // as the decoder refuses it.
  auto one = gdi::make_bitmap(8, 1, 1);
  one->palette = {gdi::rgb(0, 0, 0)};
  one->bits.assign(one->bits.size(), 0xFF);
  ASSERT_EQ(job->StartPage(job->DC), 1);
  EXPECT_EQ(job->StretchDIBits(job->DC, 0, 0, 80, 10, 0, 0, 8, 1, top_down(gdi::packed_dib_from_bitmap(*one), 4, 4),
                               gdi::rop::srccopy),
            0);
  ASSERT_EQ(job->EndPage(job->DC), 1);
  ASSERT_EQ(job->EndDoc(job->DC), 1);
  job.reset();
  const auto bottom_up = tp::render(file, 1, 150), read_in_place = tp::render(file, 2, 150);
  ASSERT_GT(bottom_up.width, 0);
  EXPECT_EQ(bottom_up.data, read_in_place.data);
  int dark = 0;
  for (int y = 160; y < 250; ++y)
    for (int x = 80; x < 800; ++x) dark += bottom_up.dark(x, y);
  EXPECT_GT(dark, 1000);  // the bitmaps are there
}

}  // namespace
}  // namespace tessara::output
