// This build's table of parts: which language reads an input, tried in the
// table's order, and the outputs by print-to scheme.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/job/zt_job.h"
#include "engine/run/assembly.h"
#include "engine/shell/variables.h"

namespace tessara::run {
namespace {

// The name of the first language whose sniff knows the input; empty when
// none does (PCL5 and text are the job's own to tell).
std::string first_language(std::string_view file_name, std::string_view head) {
  std::string found;
  for (const job::page_language& l : assembly().languages)
    if (l.sniff(file_name, head)) {
      found = std::string(l.name);
      break;
    }
  return found;
}

TEST(Assembly, TheSniffingOrder) {
  const std::string pxl_header = ") HP-PCL XL;2;0;Comment\n";
  struct {
    const char* what;
    const char* file;
    std::string head;
    const char* language;
  } cases[] = {
      {"plot by name, any first command", "drawing.plt", "SP1;PA0,0;PD100,100;", "HP-GL/2"},
      {"plot by content", "input.dat", "IN;SP1;PU0,0;PD4000,4000;", "HP-GL/2"},
      {"plot name, but a PCL job", "drawing.plt", "\x1b" "E\x1b&l0O text", ""},
      {"plot name, but PJL", "drawing.plt", "@PJL ENTER LANGUAGE=PCLXL\r\n" + pxl_header, "PCL XL"},
      {"PJL ENTER LANGUAGE=PCLXL", "job.prn", "\x1b%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=PCLXL\r\n" + pxl_header, "PCL XL"},
      {"PCL XL header", "job.prn", pxl_header, "PCL XL"},
      {"PJL ENTER LANGUAGE=PCL", "job.prn", "\x1b%-12345X@PJL ENTER LANGUAGE=PCL\r\n\x1b" "E", ""},
      {"PCL reset", "job.prn", "\x1b" "E\x1b(s0p12h10v0s0b3T Hello", ""},
      {"text", "report.txt", "Quarterly report\r\nLine two\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_language(c.file, c.head), c.language) << c.what;
}

TEST(Assembly, EveryJobOfARunCarriesTheTable) {
  const job::translators& parts = assembly();
  ASSERT_TRUE(parts.pcl && parts.markup);
  for (const char* name : {"PDF://./a.pdf", "tif://./a.tif", "EMF://./a.emf"}) {
    job::zt_job* made = job::CreateJobForPrintTo(name, parts);
    ASSERT_NE(made, nullptr) << name;
    EXPECT_NE(made, &job::DefaultJob()) << name;
    EXPECT_EQ(made->Parts, &parts) << name;
    job::DestroyJob(made);
  }
  job::zt_job* printer = job::CreateJobForPrintTo("Office Laser", parts);
  EXPECT_EQ(printer, &job::DefaultJob());
  EXPECT_EQ(printer->Parts, &parts);
  printer->Parts = &job::no_translators();
}

}  // namespace
}  // namespace tessara::run
