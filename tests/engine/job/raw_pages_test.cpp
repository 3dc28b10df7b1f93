// Pages of raw printer data for the page range: form feeds and printer
// resets after printed content, never bytes inside a PCL command's data, a
// PJL line or a trailer.  Every case is also fed a byte at a time: a
// command cut between two writes counts the same.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/job/raw_pages.h"
#include "tests/engine/job/pxl_streams.h"
#include "tests/engine/run/made_inputs.h"
#include "tests/support/pdf_revisions.h"
#include "tests/support/test_support.h"

namespace tessara::job {
namespace {

TEST(RawPages, PrinterDataCountsTheFormFeedsAndResetsItPrints) {
  const std::string uel = "\x1b%-12345X";
  const struct {
    const char* what;
    std::string data;
    int pages;
  } cases[] = {
      {"text", "one\ftwo\fthree\n", 3},
      {"blanks after the last form feed", "one\ftwo\f \r\n", 2},
      {"nothing", "", 0},
      {"data that prints nothing", "\r\n", 1},
      {"a reset after content ends its page", "\x1b" "Eone\x1b" "Etwo\x1b" "E", 2},
      {"a reset alone", "\x1b" "E\x1b" "E", 1},
      {"a PJL job with its trailer",
       uel + "@PJL JOB\r\n@PJL ENTER LANGUAGE=PCL\r\n\x1b" "Eone\ftwo\f\x1b" "E" + uel + "@PJL EOJ\r\n" + uel, 2},
      {"PJL from the first byte", "@PJL SET QTY=2\r\n@PJL ENTER LANGUAGE=PCL\r\none\ftwo", 2},
      {"a raster row holding 0x0C", "\x1b*r1A\x1b*b4W\f\f\x0c\f\x1b*rB\f", 1},
      {"a raster row prints", "one\f\x1b*b2W\x01\x02", 2},
      {"a font header holding 0x0C", "\x1b)s6W\f\f\f\f\f\fone", 1},
      {"a command's letters print nothing", "one\f\x1b&l0O\x1b(s3T\x1b" "E", 1},
      {"combined commands before data", "one\f\x1b*b2m3W\f\f\f", 2},
      // A DeskJet sends a page's rows as one escape, each plane's block
      // inside it; its print mode carries no data.
      {"blocks inside one escape", "\x1b*r1A\x1b*b9m3v\f\x1b" "E2w\f\f0M\x1b*rC\f", 1},
      {"a DeskJet's print mode", "one\x1b&k1W\ftwo", 2},
      {"an HP-GL/2 plot draws", "one\f\x1b%1BIN;PD100,100;\x1b%1A", 2},
      {"a plot left by a reset ends its page", "\x1b%0BIN;PD;\x1b" "Etwo", 2},
      // The data of a plot's escape is no plot, no reset and no form feed.
      {"a plot's escape carries its data", "\x1b" "Eone\x1b%0BIN;PD;\x1b*b7W\x1b" "E\fX\fY\x1b%0Atwo\f\x1b" "E", 1},
      {"a plot's transparent data", "one\x1b%0BIN;\x1b&p3X\f\f\fPD;\x1b%0A", 1},
      {"a log with terminal colour codes", "\x1b[1mone\x1b[0m\f\x1b[38;5;208mtwo\x1b[m\x1b[K\fthree", 3},
      {"terminal codes alone print nothing", "one\f\x1b[2J\x1b[H\x1b[0m", 1},
      {"a window title or a hyperlink alone prints nothing",
       "Page one\fPage two\n\f\x1b]0;user@host: ~/build\x07\x1b]8;;http://x/\x1b\\\x1b]8;;\x1b\\", 2},
      {"a word after a two-byte escape prints", "one\f\x1b" "9PASSED", 2},
      {"a memo that begins with a blank line and \"%!\"", "\n%!important: read this\n", 1},
      {"a memo of two pages", "\n%!important: read this\fpage two\n", 2},
      {"PCL XL bytes that are blanks are no form feeds",
       uel + "@PJL ENTER LANGUAGE=PCLXL\r\n) HP-PCL XL;2;0\r\n\f\f\f\f" + uel + "@PJL EOJ\r\n" + uel, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    raw_page_count whole;
    whole.add(c.data);
    EXPECT_EQ(whole.pages(), c.pages);
    raw_page_count bytes;
    for (char ch : c.data) bytes.add(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.pages(), c.pages) << "fed a byte at a time";
  }
}

// Printer drivers' PCL5 (Ghostscript's LaserJet and DeskJet drivers,
// ImageMagick's writer, pstoedit's and plotutils' plots) with terminal
// colour codes beside it: the
// count of its pages is the count the converter draws, and every drawn page
// holds the driver's ink.
TEST(RawPages, DriverJobsCountThePagesTheConverterDraws) {
  for (const char* tool : {"gs", "pdfinfo", "pdftoppm", "convert"})
    if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  test::TempDir dir;
  test::ProcessOptions in_dir;
  in_dir.cwd = dir.path();
  // Three pages, each with words and a box a page lower than the last.
  test::write_file(dir / "three.ps",
                   "%!PS\n/Helvetica findfont 24 scalefont setfont\n"
                   "1 1 3 { dup 72 exch 700 exch 100 mul sub moveto (Build PASSED: 120 tests) show\n"
                   "  72 exch 650 exch 100 mul sub 200 20 rectfill showpage } for\n");
  struct job { std::string name; std::vector<std::string> make; int pages; };
  std::vector<job> jobs;
  for (const char* device :
       {"ljet4", "ljet4pjl", "ljet4d", "ljet3", "laserjet", "ljet2p", "deskjet", "djet500", "cdj550", "cdjmono"})
    jobs.push_back({std::string(device) + ".pcl",
                    {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-r150", std::string("-sDEVICE=") + device,
                     "-sOutputFile=" + std::string(device) + ".pcl", "three.ps"},
                    3});
  jobs.push_back({"magick.pcl", {"convert", "-size", "300x200", "xc:white", "-fill", "blue", "-draw",
                                 "circle 150,100 150,20", "pcl:magick.pcl"}, 1});
  // HP-GL/2 plots inside PCL, left by the escape that ends them.
  if (test::have_program("pstoedit")) jobs.push_back({"pstoedit.pcl", {"pstoedit", "-f", "pcl", "three.ps", "pstoedit.pcl"}, 3});
  if (test::have_program("graph")) {
    test::write_file(dir / "points.txt", "0 0\n1 1\n2 4\n3 9\n");
    jobs.push_back({"graph.pcl", {"sh", "-c", "graph -T pcl points.txt > graph.pcl"}, 1});
  }
  for (const job& j : jobs) {
    SCOPED_TRACE(j.name);
    const test::ProcessResult made = test::run_process(j.make, in_dir);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const bool with_codes : {false, true}) {
      std::string data = test::read_file(dir / j.name);
      const std::string name = (with_codes ? "coloured-" : "") + j.name;
      // A terminal's codes before and after the driver's job print nothing.
      if (with_codes) data = "\x1b[2J\x1b[H\x1b[0m" + data + "\x1b[0m\x1b[K";
      test::write_file(dir / name, data);
      raw_page_count whole;
      whole.add(data);
      raw_page_count chunks;
      for (std::size_t at = 0; at < data.size(); at += 4093) chunks.add(std::string_view(data).substr(at, 4093));
      EXPECT_EQ(whole.pages(), j.pages) << name;
      EXPECT_EQ(chunks.pages(), j.pages) << name << ", in blocks";
      const test::ProcessResult drawn = test::run_tessara({"-q", "/FPDF://./" + name + ".pdf", name}, in_dir);
      ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
      const std::string info = test::run_process({"pdfinfo", (dir / (name + ".pdf")).string()}).out;
      EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +" + std::to_string(j.pages) + "\n"))) << info;
      for (int page = 1; page <= j.pages; ++page) {
        // Dark pixels of the page at 20 dots per inch.
        const test::ProcessResult shown =
            test::run_process({"pdftoppm", "-r", "20", "-gray", "-singlefile", "-f", std::to_string(page), "-l",
                               std::to_string(page), (dir / (name + ".pdf")).string(), (dir / "page").string()});
        ASSERT_EQ(shown.exit_code, 0) << shown.err;
        const std::string pgm = test::read_file(dir / "page.pgm");
        std::size_t header = 0;  // "P5", the size and the depth, each ending a line
        for (int fields = 0; fields < 3 && header < pgm.size(); ++header)
          if (pgm[header] == '\n') ++fields;
        const auto dark = std::count_if(pgm.begin() + std::ptrdiff_t(std::min(header, pgm.size())), pgm.end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 160; });
        EXPECT_GT(dark, 20) << name << " page " << page;
      }
    }
  }
}

// PostScript counts its page comments; PostScript without them, PCL XL in
// its ASCII binding and markup have pages this count cannot tell, so a range from page 2 still
// sends them (they go out whole), while a range past a counted end does not.
TEST(RawPages, PostScriptCountsItsPageCommentsAndUntoldPagesGoOut) {
  const std::string uel = "\x1b%-12345X";
  std::string dsc = "%!PS-Adobe-3.0\n%%Pages: 3\n%%EndComments\n/x 1 def\n";
  for (int i = 1; i <= 3; ++i)
    dsc += "%%Page: " + std::to_string(i) + " " + std::to_string(i) + "\n72 700 moveto (p\f) show showpage\n";
  dsc += "%%Trailer\n%%EOF\n";
  // A preview whose bytes read like page comments and form feeds.
  const std::string preview("II*\0\n%%Page: 8 8\n\f\n%%Page: 9 9\n\f\x1b" "E", 34);
  std::string crlf;
  for (char ch : dsc) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const struct {
    const char* what;
    std::string data;
    int pages;
    bool known;
    int from_two;  // pages sent for the range 2 to the end
    int from_five;
  } cases[] = {
      {"PostScript with page comments", dsc, 3, true, 2, 0},
      {"PostScript with page comments after PJL",
       uel + "@PJL JOB\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n" + dsc + uel + "@PJL EOJ\r\n" + uel, 3, true, 2, 0},
      {"PostScript without them", "%!PS\n1 1 3 { pop showpage } for\n", 1, false, 1, 1},
      {"PostScript with CR LF line ends", crlf, 3, true, 2, 0},
      {"PostScript behind a Ctrl-D", "\x04" + dsc, 3, true, 2, 0},
      {"PostScript behind blank lines", "\r\n\r\n" + crlf, 3, true, 2, 0},
      {"PostScript behind a byte order mark", "\xEF\xBB\xBF" + dsc, 3, true, 2, 0},
      {"PostScript behind a universal exit alone", uel + dsc, 3, true, 2, 0},
      // An EPS's preview is no part of its pages, whatever its bytes.
      {"PostScript behind a DOS EPS header", test::dos_eps({dsc, preview}), 3, true, 2, 0},
      {"PostScript after a DOS EPS preview", test::dos_eps({dsc, preview, false, true}), 3, true, 2, 0},
      {"PCL XL in its ASCII binding", "' HP-PCL XL;2;0\r\nBeginSession\r\nBeginPage\r\nEndPage\r\n", 1, false, 1, 1},
      {"markup", "\r\n<ZTML><BODY>one<NEWPAGE>two</BODY></ZTML>\n", 1, false, 1, 1},
      {"lower-case markup", "<html><body>one</body></html>", 1, false, 1, 1},
      {"text that begins with a tag-like word", "<b> is bold\fsecond\n", 2, true, 1, 0},
      {"text", "one\ftwo\fthree\n", 3, true, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    raw_page_count whole;
    whole.add(c.data);
    raw_page_count bytes;
    for (char ch : c.data) bytes.add(std::string_view(&ch, 1));
    for (const raw_page_count* count : {&whole, &bytes}) {
      EXPECT_EQ(count->pages(), c.pages);
      EXPECT_EQ(count->known(), c.known);
      EXPECT_EQ(RawPagesInRange(*count, 2, 65534), c.from_two);
      EXPECT_EQ(RawPagesInRange(*count, 5, 65534), c.from_five);
      EXPECT_EQ(RawPagesInRange(*count, 3, 2), 0) << "an empty range sends nothing";
    }
  }
}

// PCL XL pages are its page operators, from the first byte or after PJL,
// in either byte order; a range past them sends nothing, one that holds a
// page sends the stream whole.
TEST(RawPages, PclXlCountsItsPageOperators) {
  const std::string uel = "\x1b%-12345X";
  auto with_pjl = [&](const std::string& stream) {
    return uel + "@PJL JOB\r\n@PJL ENTER LANGUAGE=PCLXL\r\n" + stream + uel + "@PJL EOJ\r\n" + uel;
  };
  const struct {
    const char* what;
    std::string data;
    int pages;
  } cases[] = {
      {"one page", test::pxl_stream(1, false), 1},
      {"three pages", test::pxl_stream(3, false), 3},
      {"three pages, high byte first", test::pxl_stream(3, true), 3},
      {"one page after PJL", with_pjl(test::pxl_stream(1, false)), 1},
      {"three pages after PJL", with_pjl(test::pxl_stream(3, false)), 3},
      {"three pages, high byte first, after PJL", with_pjl(test::pxl_stream(3, true)), 3},
      {"after a universal exit alone", uel + "\r\n" + test::pxl_stream(3, false) + uel, 3},
      {"two streams of a PJL job", with_pjl(test::pxl_stream(2, false)) + with_pjl(test::pxl_stream(1, true)), 3},
      {"a page cut before its EndPage", test::pxl_stream(2, false).substr(0, test::pxl_stream(2, false).size() - 3), 2},
      {"PCL text before the stream is a page of its own", "text\f" + uel + "@PJL ENTER LANGUAGE=PCLXL\n" + test::pxl_stream(2, false), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    raw_page_count whole;
    whole.add(c.data);
    raw_page_count bytes;
    for (char ch : c.data) bytes.add(std::string_view(&ch, 1));
    for (const raw_page_count* count : {&whole, &bytes}) {
      EXPECT_EQ(count->pages(), c.pages);
      EXPECT_TRUE(count->known());
      EXPECT_EQ(RawPagesInRange(*count, 1, 65534), c.pages);
      EXPECT_EQ(RawPagesInRange(*count, 2, 65534), c.pages - 1) << "from page 2";
      EXPECT_EQ(RawPagesInRange(*count, c.pages, c.pages), 1) << "the last page alone";
      EXPECT_EQ(RawPagesInRange(*count, c.pages + 1, 65534), 0) << "past the end";
    }
  }
}

// A PDF's pages are those of the tree its last trailer's catalog names,
// wherever its objects lie: plain, in compressed object streams, linearized,
// updated at its end (an update that drops a page under a new tree leaves
// the old one unreached).  Its streams' bytes and its strings (form feeds,
// text that reads like objects, a stream whose length stops short of them)
// are no pages.  A tree that leads round in a loop is counted as before
// trees were read.  Objects in streams that cannot be read (encrypted)
// leave the pages untold: the file then goes whole for any range that is
// not empty.
TEST(RawPages, PdfCountsItsPageTree) {
  for (const char* tool : {"gs", "qpdf", "pdftocairo"})
    if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  test::TempDir dir;
  // Five pages, each showing a form feed and words that read like objects.
  test::write_file(dir / "five.ps",
                   "%!PS\n/Courier findfont 20 scalefont setfont\n"
                   "1 1 5 { pop 72 700 moveto (\\014 1 0 obj << /Type /Page >> endobj) show showpage } for\n");
  test::ProcessOptions in_dir;
  in_dir.cwd = dir.path();
  auto make = [&](const std::vector<std::string>& argv) {
    const test::ProcessResult r = test::run_process(argv, in_dir);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
    return r.exit_code == 0;
  };
  ASSERT_TRUE(make({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-sOutputFile=gs.pdf", "five.ps"}));
  ASSERT_TRUE(make({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-dCompressPages=false",
                    "-sOutputFile=plain.pdf", "five.ps"}));
  ASSERT_TRUE(make({"qpdf", "--object-streams=generate", "gs.pdf", "objstm.pdf"}));
  ASSERT_TRUE(make({"qpdf", "--linearize", "--object-streams=generate", "gs.pdf", "linear.pdf"}));
  ASSERT_TRUE(make({"qpdf", "--qdf", "gs.pdf", "qdf.pdf"}));
  ASSERT_TRUE(make({"qpdf", "--encrypt", "u", "o", "256", "--", "--object-streams=generate", "gs.pdf", "enc.pdf"}));
  ASSERT_TRUE(make({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-dLastPage=1",
                    "-sOutputFile=one.pdf", "five.ps"}));
  ASSERT_TRUE(make({"pdftocairo", "-pdf", "gs.pdf", "cairo.pdf"}));
  // Each maker's file saved again without its last page: a reader takes
  // four pages from it.
  std::map<std::string, std::string> dropped;
  for (const char* made : {"gs.pdf", "objstm.pdf", "linear.pdf", "cairo.pdf"}) {
    dropped[made] = test::with_pages_dropped(dir / made, 4);
    ASSERT_FALSE(dropped[made].empty()) << made;
    test::write_file(dir / "dropped.pdf", dropped[made]);
    const test::ProcessResult counted = test::run_process({"qpdf", "--show-npages", (dir / "dropped.pdf").string()});
    ASSERT_EQ(counted.out, "4\n") << made << ": " << counted.err;
  }
  // Written by hand: three pages, then an update whose tree keeps one; and
  // a stream holding a page tree's words, skipped by its length.
  const std::string three =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj\n4 0 obj\n<</Type/Page/Parent 2 0 R>>\nendobj\n"
      "5 0 obj\n<< /Parent 2 0 R /Resources << /Font << /F1 << /Type /Font >> >> >> /Type /Page >>\nendobj\n"
      "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
  const std::string body = three.substr(0, three.find("trailer"));
  const std::string words = "9 0 obj << /Type /Pages /Count 40 >> endobj\f\f\f 8 0 obj << /Type /Page >> endobj";
  // A tree's words where no object is: in a string, after a stream's data
  // that its length stops short of; each would name a larger tree, and a
  // smaller one under the real tree's number.
  const std::string forged = "endobj 2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj " + words;
  const std::string in_string = body + "7 0 obj\n<< /Title (" + forged + ") >>\nendobj\n" + three.substr(three.find("trailer"));
  const std::string short_stream = body + "6 0 obj\n<< /Length 2 >>\nstream\nq " + forged + "\nendstream\nendobj\n" +
                                   three.substr(three.find("trailer"));
  // A tree whose node names its parent again among its kids.
  std::string loop = three;
  loop.replace(loop.find("/Kids [3 0 R 4 0 R 5 0 R] /Count 3"), 34, "/Kids [3 0 R 4 0 R 2 0 R] /Count 3");
  const std::string with_stream = body + "6 0 obj\n<< /Length " +
                                  std::to_string(words.size()) + " >>\nstream\n" + words + "\nendstream\nendobj\n";
  // An object stream of a page's object that inflates to 20 MB from a few
  // KB: a file's object streams are read up to a bound, past it the pages
  // are not told (and the file goes whole).
  std::string inflated = "3 0 << /Type /Page /Parent 2 0 R >>" + std::string(20u << 20, ' ');
  std::string packed(compressBound(uLong(inflated.size())), '\0');
  uLongf packed_size = uLongf(packed.size());
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                      reinterpret_cast<const Bytef*>(inflated.data()), uLong(inflated.size()), 9),
            Z_OK);
  packed.resize(packed_size);
  const std::string bomb = "%PDF-1.5\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                           "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                           "4 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length " +
                           std::to_string(packed.size()) + " >>\nstream\n" + packed +
                           "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  const struct {
    const char* what;
    std::string data;
    int pages;  // 0: not told
  } cases[] = {
      {"an object stream that inflates past the bound", bomb, 0},
      {"made by Ghostscript", test::read_file(dir / "gs.pdf"), 5},
      {"its pages uncompressed", test::read_file(dir / "plain.pdf"), 5},
      {"objects in compressed object streams", test::read_file(dir / "objstm.pdf"), 5},
      {"linearized", test::read_file(dir / "linear.pdf"), 5},
      {"written for editing (QDF)", test::read_file(dir / "qdf.pdf"), 5},
      {"one page", test::read_file(dir / "one.pdf"), 1},
      {"made by cairo, its lengths kept in objects of their own", test::read_file(dir / "cairo.pdf"), 5},
      {"Ghostscript's, a page dropped by an update", dropped["gs.pdf"], 4},
      {"in object streams, a page dropped by an update", dropped["objstm.pdf"], 4},
      {"linearized, a page dropped by an update", dropped["linear.pdf"], 4},
      {"cairo's, a page dropped by an update", dropped["cairo.pdf"], 4},
      {"a tree's words in a string", in_string, 3},
      {"a tree's words past a stream's length", short_stream, 3},
      {"a tree that leads round in a loop", loop, 3},
      {"written by hand", three, 3},
      {"an update that keeps one page",
       three + "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n", 1},
      {"a stream whose bytes read as objects", with_stream, 3},
      {"page objects without their tree", "%PDF-1.3\n7 0 obj <</Type /Page>> endobj 8 0 obj <</Type /Page>> endobj\n", 2},
      {"encrypted object streams", test::read_file(dir / "enc.pdf"), 0},
      // Behind what senders put before a PDF, as the job's own answer reads it.
      {"behind a universal exit alone", "\x1b%-12345X" + test::read_file(dir / "gs.pdf"), 5},
      {"behind PJL that enters PDF",
       "\x1b%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=PDF\r\n" + test::read_file(dir / "objstm.pdf"), 5},
      {"behind a mail's header", "From: a@b.c\r\nSubject: s\r\n\r\n" + test::read_file(dir / "linear.pdf"), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    raw_page_count whole;
    whole.add(c.data);
    raw_page_count bytes;
    for (char ch : c.data) bytes.add(std::string_view(&ch, 1));
    for (const raw_page_count* count : {&whole, &bytes}) {
      EXPECT_EQ(count->known(), c.pages > 0);
      if (c.pages == 0) {
        EXPECT_EQ(RawPagesInRange(*count, 7, 65534), 1) << "sent whole";
        EXPECT_EQ(RawPagesInRange(*count, 3, 2), 0) << "an empty range sends nothing";
        continue;
      }
      EXPECT_EQ(count->pages(), c.pages);
      EXPECT_EQ(RawPagesInRange(*count, 2, 65534), c.pages - 1) << "from page 2";
      EXPECT_EQ(RawPagesInRange(*count, c.pages, c.pages), 1) << "the last page alone";
      EXPECT_EQ(RawPagesInRange(*count, c.pages + 1, 65534), 0) << "past the end";
    }
  }
}

TEST(RawPages, PicturesAndMetafilesAreOnePageWhateverTheirBytes) {
  const std::string ff_bytes = "\x89PNG\r\n\x1a\n\f\f\f\f\f\f";
  for (const char* name : {"a.png", "a.JPG", "a.emf", "a.WMF", "SCAN://x"}) {
    SCOPED_TRACE(name);
    raw_page_count count(InputKindOfName(name));
    count.add(ff_bytes);
    EXPECT_EQ(count.pages(), 1);
    EXPECT_EQ(RawPagesInRange(count, 2, 65534), 0);
  }
  EXPECT_EQ(InputKindOfName("a.tiff"), input_kind::tiff);
  EXPECT_EQ(InputKindOfName("a.spl"), input_kind::spool);
  EXPECT_EQ(InputKindOfName("a.pcl"), input_kind::printer_data);
  // A file that is no TIFF its name says it is still goes out: one page.
  raw_page_count damaged(input_kind::tiff);
  damaged.add(std::string_view("II*\0\f\f\f\f", 8));
  EXPECT_EQ(damaged.pages(), 1);
}

}  // namespace
}  // namespace tessara::job
