// What a job knows of the parts above it: the output jobs by print-to
// scheme, the page-description languages with interpreters of their own,
// the PCL5 translator and the markup reader.  The job engine depends on
// none of them; the run hands each job the table of its build
// (engine/run/assembly.cpp), and every job made from a job carries it on.
#pragma once

#include <memory>
#include <span>
#include <string_view>

namespace tessara::job {

class zt_job;
class markup_reader;
class page_language_reader;
class input_translator;

// Makes a job from the option text after "SCHEME://"; null when it cannot.
using job_maker = std::unique_ptr<zt_job> (*)(std::string_view options);
// The markup (ZTML) reader of a job.
using markup_maker = std::unique_ptr<markup_reader> (*)(zt_job& job);
// The translator of PCL5 input into the job's markup.
using translator_maker = std::unique_ptr<input_translator> (*)(zt_job& job);

// An output job by the scheme of its print-to name ("PDF", "TIF").
struct output_scheme {
  std::string_view scheme;
  job_maker make = nullptr;
};

// How much of an input's start a language's sniff is given: enough to
// recognise a page-description language by (a PJL header longer than this
// is still found when PJL names the language).
inline constexpr std::size_t kPageLanguageHead = 8192;

// A page-description language: `sniff` tells it by the start of the input
// and the name it is known by (empty for standard input), `make` makes its
// reader for the job.
struct page_language {
  std::string_view name;
  bool (*sniff)(std::string_view name, std::string_view head) = nullptr;
  std::unique_ptr<page_language_reader> (*make)(zt_job& job) = nullptr;
};

struct translators {
  std::span<const output_scheme> outputs;
  // In sniffing order: the first whose sniff answers reads the input.
  std::span<const page_language> languages;
  translator_maker pcl = nullptr;
  markup_maker markup = nullptr;

  // The maker of a scheme (compared without regard to case), null when the
  // build has none.
  job_maker find_output(std::string_view scheme) const;
  // The reader of the first language that knows `head`, null when none does.
  std::unique_ptr<page_language_reader> read_page_language(zt_job& job, std::string_view head) const;
};

// The table of a job nobody handed one: printer output and text only.
const translators& no_translators();

}  // namespace tessara::job
