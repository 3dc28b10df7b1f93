#!/usr/bin/env python3
"""The CPU time and peak memory of a colour PCL5 raster job into PDF: ten
letter pages of colour bands, a filled circle, a line and a heading, made
by Ghostscript's colour LaserJet device (cljet5) at 300 dpi, as a driver
sends them (simple colour, three planes a row).  The median of five runs.

The aim is under 1 s of CPU and under 100 MB for the ten pages.

    bench/pcl/colour_raster_bench.py [build/tessara]

Prints the figures; exits 1 when a run fails or Ghostscript is missing."""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

SOURCE = b"""%!PS
/Helvetica findfont 28 scalefont setfont
1 1 10 {
  /p exch def
  0 1 19 { /i exch def
    i 20 div p 10 div 1 i 20 div sub setrgbcolor
    36 36 i 36 mul add 540 30 rectfill
  } for
  0 0.5 0 setrgbcolor 72 760 moveto (Colour raster page ) show p 3 string cvs show
  1 0 0 setrgbcolor newpath 306 400 150 0 360 arc fill
  0 0 1 setrgbcolor 100 100 moveto 500 700 lineto 8 setlinewidth stroke
  showpage
} for
"""


def main():
    engine = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/tessara")
    if not shutil.which("gs"):
        print("Ghostscript (gs) is needed to make the job")
        return 1
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "colour.ps"), "wb") as f:
            f.write(SOURCE)
        subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=cljet5", "-r300",
                        "-sOutputFile=colour.pcl", "colour.ps"], cwd=work, check=True)
        cpu, peak = [], []
        for _ in range(5):
            # Each run in a child of its own, so that its peak is its own.
            script = ("import resource, subprocess, sys\n"
                      "rc = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                      "u = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
                      "print(rc, u.ru_utime + u.ru_stime, u.ru_maxrss)\n")
            out = subprocess.run([sys.executable, "-c", script, engine, "-q", "/FPDF://./out.pdf", "colour.pcl"],
                                 cwd=work, capture_output=True, text=True, check=True).stdout.split()
            if out[0] != "0":
                print("the engine failed (%s)" % out[0])
                return 1
            cpu.append(float(out[1]))
            peak.append(int(out[2]) / 1024)
        info = subprocess.run(["pdfinfo", "out.pdf"], cwd=work, capture_output=True, text=True).stdout
        pages = next((line.split()[1] for line in info.splitlines() if line.startswith("Pages:")), "?")
    print("colour raster, %s pages: %.2f s CPU (aim 1 s), %.0f MB peak (aim 100 MB)" %
          (pages, statistics.median(cpu), statistics.median(peak)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
