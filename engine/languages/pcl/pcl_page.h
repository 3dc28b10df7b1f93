// The converter's page model: paper sizes, page geometry, cursor moves that
// follow the print direction, and the cursor markers written for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/languages/pcl/pcl_types.h"

namespace tessara::pcl {

// One PCL paper: code, long and short side in tenths of a millimetre, and
// the paper number the PAGESIZE tag names.
struct pcl_paper {
  std::int32_t code;
  std::int32_t long_side;
  std::int32_t short_side;
  std::int32_t paper_number;
};
const pcl_paper* FindPclPaper(std::int32_t code);

// The PAPER= value of the PAGESIZE tag ("17" stands for 11x17 and is written
// as X=11in Y=17in); nullopt for a code not in the table.
std::optional<std::string> PclPaperNumber(std::int32_t page_size);
// The PAGESIZE attributes of a PCL paper: "PAPER=n", or the sheet's size
// ("X=..in Y=..in", portrait) where no paper number names it portrait.
std::optional<std::string> PclPaperAttributes(std::int32_t page_size);
std::optional<std::int32_t> PclBinNumber(std::int32_t paper_source);
// The PCL page-size code of a job's paper number; nullopt for a paper PCL
// has no code for.
std::optional<std::int32_t> PclCodeOfPaperNumber(std::int32_t paper_number);

// ESC&l#P: the paper whose side for the orientation is nearest to `lines`
// of the current VMI (2, letter, when none is near).
std::int32_t PaperForPageLength(std::int32_t lines, double vmi, std::int32_t orientation);

// Page length, width, text length and bottom from page_size (or the custom
// size) and the orientation.  `fallback_size` is the code the job's paper
// gives when page_size is not set.
void ApplyPclPageSize(pcl_type& s, std::int32_t fallback_size = 2);
std::int32_t PclMaxTextLength(const pcl_type& s, std::int32_t fallback_size = 2);

// Receives the cursor markers; the converter writes them as GOTO tags, the
// scan-only parser has none.  Distances in inches.
class cursor_marks {
 public:
  virtual ~cursor_marks() = default;
  virtual void mark_x(bool relative, double x) = 0;
  virtual void mark_y(bool relative, double y) = 0;
};

void EnsureCursorY(pcl_type& s);
double ThreeQuarterLine(const pcl_type& s);
void SetCursorX(pcl_type& s, bool relative, double x, cursor_marks* marks);
void SetCursorY(pcl_type& s, bool relative, double y, cursor_marks* marks);
void MoveAlongLine(pcl_type& s, bool relative, double d, cursor_marks* marks);
void MoveAcrossLines(pcl_type& s, bool relative, double d, cursor_marks* marks);
void AdvanceAlongLine(pcl_type& s, double d);
void AdvanceAcrossLines(pcl_type& s, double d);

// Column arithmetic of a horizontal tab: columns to the next stop of eight.
std::int32_t TabColumns(const pcl_type& s);

}  // namespace tessara::pcl
