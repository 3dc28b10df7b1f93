// A real PDF saved again in increments, as an editor that deletes pages
// writes it: the file as it was, then a new page tree and catalog under new
// numbers, a cross-reference section for them and a trailer naming the new
// catalog, with /Prev back to the file's own.  The old tree stays in the
// file, unreached.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tessara::test {

// `pdf` keeping its first `keep` pages; empty when qpdf cannot list them.
inline std::string with_pages_dropped(const fs::path& pdf, int keep) {
  const ProcessResult listed = run_process({"qpdf", "--show-pages", pdf.string()});
  std::vector<std::string> pages;
  const std::regex page_line(R"(^page \d+: (\d+ \d+ R)$)", std::regex::multiline);
  for (std::sregex_iterator it(listed.out.begin(), listed.out.end(), page_line), end; it != end; ++it)
    pages.push_back((*it)[1]);
  if (listed.exit_code != 0 || pages.size() < std::size_t(keep)) return {};
  std::string file = read_file(pdf);
  const std::size_t at = file.rfind("startxref");
  if (at == std::string::npos) return {};
  const long long previous = std::stoll(file.substr(at + 9));
  if (!file.ends_with("\n")) file += "\n";
  constexpr int kTree = 9000, kCatalog = 9001;
  const std::size_t tree_at = file.size();
  file += std::to_string(kTree) + " 0 obj\n<< /Type /Pages /Kids [";
  for (int i = 0; i < keep; ++i) file += pages[std::size_t(i)] + " ";
  file += "] /Count " + std::to_string(keep) + " >>\nendobj\n";
  const std::size_t catalog_at = file.size();
  file += std::to_string(kCatalog) + " 0 obj\n<< /Type /Catalog /Pages " + std::to_string(kTree) + " 0 R >>\nendobj\n";
  const std::size_t xref_at = file.size();
  char entries[64];
  std::snprintf(entries, sizeof entries, "%010zu 00000 n \n%010zu 00000 n \n", tree_at, catalog_at);
  file += "xref\n0 1\n0000000000 65535 f \n" + std::to_string(kTree) + " 2\n" + entries + "trailer\n<< /Size " +
          std::to_string(kCatalog + 1) + " /Root " + std::to_string(kCatalog) + " 0 R /Prev " +
          std::to_string(previous) + " >>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
  return file;
}

}  // namespace tessara::test
