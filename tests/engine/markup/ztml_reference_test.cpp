// The worked invoice of docs/ztml.md, printed as the page says: every word
// of it on the one page, and where the reference says it lands.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/output/pdf_test_util.h"
#include "tests/engine/shell/startup_sandbox.h"

namespace tessara::test {
namespace {

namespace tp = test::pdf;

// The example: the fenced block after the marker comment.
std::string invoice_example() {
  const std::string doc = read_file(source_dir() / "docs" / "ztml.md");
  const size_t marker = doc.find("<!-- the example");
  const size_t open = doc.find("```html\n", marker);
  const size_t close = doc.find("\n```", open + 8);
  if (marker == std::string::npos || open == std::string::npos || close == std::string::npos) return {};
  return doc.substr(open + 8, close - open - 8 + 1);
}

const tp::word* find_word(const std::vector<tp::word>& words, const std::string& text) {
  for (const auto& w : words)
    if (w.text == text) return &w;
  return nullptr;
}

TEST(ZtmlReference, TheWorkedInvoicePrintsAsDescribed) {
  if (!have_program("pdftotext") || !have_program("pdfinfo")) GTEST_SKIP() << "poppler-utils missing";
  const std::string example = invoice_example();
  ASSERT_FALSE(example.empty()) << "docs/ztml.md holds no example";
  EngineSandbox box;
  write_file(box.work() / "invoice.ztml", example);
  auto r = box.run({"/FPDF://./invoice.pdf", "invoice.ztml"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path pdf = box.work() / "invoice.pdf";
  // One Letter page (a rule's parameters once opened an A4 page ahead of it).
  EXPECT_EQ(tp::page_count(pdf), 1);
  EXPECT_NE(tp::run({"pdfinfo", pdf.string()}).out.find("612 x 792 pts"), std::string::npos);
  const auto words = tp::words(pdf);
  // No tag printed as text, every text of the example printed.
  for (const auto& w : words) EXPECT_EQ(w.text.find("&lt;"), std::string::npos) << w.text;
  for (const char* text : {"Northwind", "Portsmouth", "2024-0117", "Customer:", "Item", "Quantity", "Price", "Amount",
                           "Toner", "73.50", "122.00", "8.00", "Total", "203.50", "Payable", "71829304."})
    EXPECT_NE(find_word(words, text), nullptr) << text;
  // LEFTMARGIN=1in: the heading starts an inch from the left edge.
  const tp::word* heading = find_word(words, "Northwind");
  ASSERT_NE(heading, nullptr);
  EXPECT_NEAR(heading->x0, 72, 3);
  EXPECT_GT(heading->y1 - heading->y0, 16);  // 20 points, not the body's 11
  // RIGHTMARGIN=7.5in from the left edge: the right-aligned amounts and the
  // last paragraph end just inside 540 points.
  for (const char* right : {"203.50", "122.00", "71829304."}) {
    const tp::word* w = find_word(words, right);
    ASSERT_NE(w, nullptr) << right;
    EXPECT_LE(w->x1, 541) << right;
    EXPECT_GE(w->x1, 520) << right;
  }
  // The table's rows in order, below the customer line.
  const tp::word* customer = find_word(words, "Customer:");
  const tp::word* item = find_word(words, "Item");
  const tp::word* total = find_word(words, "Total");
  ASSERT_TRUE(customer && item && total);
  EXPECT_LT(customer->y1, item->y0);
  EXPECT_LT(item->y1, total->y0);
}

}  // namespace
}  // namespace tessara::test
