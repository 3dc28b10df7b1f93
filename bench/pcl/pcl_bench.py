#!/usr/bin/env python3
"""Times the 20,000-line host report wrapped as PCL5 (ESC E, ESC&k2G,
ESC&l0L, the report, ESC E) into PDF against the plain report through the
text path, in the same run, best of three each.  Then the CPU time of
one-page jobs, the median of seven runs each:

  - a page of one word: what starting the engine costs, which the others
    are also given beyond;
  - a shaded full page: one 15 % shaded rectangle over the page;
  - a shaded area with text: a rectangle filled at 25 % grey and two lines
    of text (151 bytes);
  - a line-printer page: 16.67 cpi Line Printer text in PC-8 with shading
    characters (U+2591-U+2593) the face lacks, so that faces holding them
    are looked for.

gpcl6, not a Debian package, takes about 70 ms of CPU for each; the aim is
under 50 ms.

    bench/pcl/pcl_bench.py [build/tessara]

Prints the times, the pages of each PDF and the ratio; exits 1 when a run
fails."""
import os
import resource
import statistics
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


def cpu_ms(argv, cwd, runs=7):
    """The median CPU time (user and system) of `runs` runs, in ms."""
    times = []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        rc = subprocess.call(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if rc != 0:
            print("failed (%d): %s" % (rc, " ".join(argv)))
            sys.exit(1)
        times.append((after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000)
    return statistics.median(times)


# One 15 % shaded rectangle over the page (8 x 10.67 in, in decipoints).
SHADED_PAGE = b"\x1bE\x1b*p0x0Y\x1b*c5760h7680v15g2P\x0c\x1bE"
# A 25 % grey area of 8 x 4 inches and two lines of text under it.
SHADED_AREA = (b"\x1bE\x1b&l2A\x1b*p300x300Y\x1b*c2400a1200b25g2P"
               b"\x1b*p300x1700Y\x1b(s1p12v0s3b4148TShaded area, 25 percent grey, 8 by 4 inches\r\n"
               b"and a second line of text below it, to\x0c\x1bE")
WORD = b"\x1bEWord\x0c\x1bE"


def line_printer_page():
    """80 lines of 16.67 cpi Line Printer text in PC-8, boxed, with shading
    characters at the end of each line."""
    lines = [bytes([0xDA]) + bytes([0xC4]) * 130 + bytes([0xBF])]
    for i in range(78):
        body = ("%04d " % i + "LINE PRINTER REPORT DATA 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ " * 3)[:120]
        lines.append(bytes([0xB3]) + body.encode("ascii") + b" " + bytes([0xB0, 0xB1, 0xB2]) * 3 + bytes([0xB3]))
    lines.append(bytes([0xC0]) + bytes([0xC4]) * 130 + bytes([0xD9]))
    return (b"\x1bE\x1b&l0O\x1b(10U\x1b(s0p16.67h8.5v0s0b0T\x1b&l8D" + b"\r\n".join(lines) +
            b"\r\n\x0c\x1bE")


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
        word_ms = None
        for name, data in (("one-word page", WORD), ("shaded full page", SHADED_PAGE),
                           ("shaded area", SHADED_AREA), ("line-printer page", line_printer_page())):
            with open(os.path.join(cwd, "one.pcl"), "wb") as f:
                f.write(data)
            ms = cpu_ms([engine, "-q", "/FPDF://./one.pdf", "one.pcl"], cwd)
            if word_ms is None:
                word_ms = ms
                print("%-18s %.0f ms of CPU (starting the engine)" % (name + ":", ms))
                continue
            print("%-18s %.0f ms of CPU, %.0f ms beyond the one-word page, %d page "
                  "(aim: under 50 ms; gpcl6 about 70 ms)" % (name + ":", ms, ms - word_ms, pages(cwd, "one.pdf")))


if __name__ == "__main__":
    main()
