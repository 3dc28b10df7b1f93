#!/usr/bin/env python3
"""Times the 20,000-line host report wrapped as PCL5 (ESC E, ESC&k2G,
ESC&l0L, the report, ESC E) into PDF against the plain report through the
text path, in the same run, best of three each.

    bench/pcl/pcl_bench.py [build/tessara]

Prints both times, the pages of each PDF and the ratio; exits 1 when a run
fails."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pdfjob"))
from pdf_job_bench import LINES, report  # noqa: E402  one report for both benchmarks


def best_of(argv, cwd, runs=3):
    best = None
    for _ in range(runs):
        start = time.monotonic()
        rc = subprocess.call(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seconds = time.monotonic() - start
        if rc != 0:
            print("failed (%d): %s" % (rc, " ".join(argv)))
            sys.exit(1)
        best = seconds if best is None else min(best, seconds)
    return best


def pages(cwd, pdf):
    out = subprocess.run(["pdfinfo", pdf], cwd=cwd, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Pages:"):
            return int(line.split()[1])
    return 0


def main():
    engine = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/tessara")
    with tempfile.TemporaryDirectory() as cwd:
        text = report(LINES).encode("ascii")
        with open(os.path.join(cwd, "report.txt"), "wb") as f:
            f.write(text)
        with open(os.path.join(cwd, "report.pcl"), "wb") as f:
            f.write(b"\x1bE\x1b&k2G\x1b&l0L" + text + b"\x1bE")
        plain = best_of([engine, "-q", "/FPDF://./plain.pdf", "report.txt"], cwd)
        pcl = best_of([engine, "-q", "/FPDF://./pcl.pdf", "report.pcl"], cwd)
        print("plain text to PDF: %.3f s, %d pages" % (plain, pages(cwd, "plain.pdf")))
        print("PCL5 to PDF:       %.3f s, %d pages" % (pcl, pages(cwd, "pcl.pdf")))
        print("ratio PCL5 / text: %.2f (aim: 1.5 or less)" % (pcl / plain))


if __name__ == "__main__":
    main()
