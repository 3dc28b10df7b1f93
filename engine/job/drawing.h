// Drawings queued on a job by an input translator (PCL) and played by the
// markup reader where the translator left their marker: the translator's
// markup is held back before it is laid out, so drawing on the device when
// a command arrives would land out of order or on the wrong page.
#pragma once

#include <cstdint>
#include <functional>

namespace tessara::job {

class zt_job;

// Where the marker of a drawing stands on the page being laid out, in
// device dots: `x`, `y` are the translator's cursor at that point (for PCL
// the text baseline, where the PCL cursor stands).  Lengths in inches
// become device dots through `dots_x` / `dots_y`.
struct draw_place {
  double x = 0, y = 0;
  int32_t dpi_x = 300, dpi_y = 300;
  double dots_x(double inches) const { return inches * dpi_x; }
  double dots_y(double inches) const { return inches * dpi_y; }
};

// A drawing: it draws through the job's device operations on job.DC (the
// page is started before it runs) and answers false only when the output
// failed.  The player restores the text colours, background mode and the
// selected font, pen and brush afterwards; anything else the drawing
// changes on the context (clip region, map mode, ...) it puts back itself.
using draw_action = std::function<bool(zt_job& job, const draw_place& at)>;

}  // namespace tessara::job
