// The PJL header reader: the printer language to switch to and the copy
// count; every other PJL line is passed over.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessara::pcl {

struct pjl_settings_type {
  std::string language;  // named by ENTER LANGUAGE; empty until one is named
  std::string copies;    // SET QTY, as written
};

// A PJL line longer than this without its line feed is taken as it stands,
// so a stream cannot make the reader hold unbounded input.
inline constexpr std::size_t kMaxPjlLine = 4096;

// Looks at the start of `input`; `rest` is what is left after the line taken
// (all of `input` when nothing was taken).  in_pjl is cleared when PJL mode
// ends.  settings.language holds the language an ENTER LANGUAGE line named
// on this call, empty otherwise.  Errors go to `log` as "PJL error: ...".
void ProcessPjlLine(std::string_view input, bool& in_pjl, std::string& rest, pjl_settings_type& settings,
                    const std::function<void(const std::string&)>& log = {});

// Removes and returns the next token of a PJL line.
std::string NextPjlToken(std::string_view& line);

// What the feed does once PJL mode has ended.
enum class pjl_language { keep, pcl, pclxl, hpgl, other };
// An empty language (the usual "@PJL EOJ" trailer, or ESC E after the
// universal exit) keeps the current mode; only a language really named and
// neither PCL, PCLXL nor HP-GL/2 ("HPGL2", "HPGL") stops the job.
pjl_language ClassifyPjlLanguage(std::string_view language);

}  // namespace tessara::pcl
