#!/usr/bin/env python3
"""CPU time of one-page PCL5 jobs into PDF, best of five each: a page with
a shaded area (a rectangle filled at 25 % grey and a line of text, 151
bytes), a line-printer page (60 lines of 132 columns at 16.67 cpi) and a
page of one word, which is what starting the engine costs.

    bench/pcl/pcl_page_cpu_bench.py [build/tessara]

Prints the CPU seconds (user and system) of each job and of each page
beyond the one-word page; the goal for the shaded page is 50 ms.  Exits 1
when a run fails."""
import os
import resource
import subprocess
import sys
import tempfile

SHADED = (b"\x1bE\x1b&l2A\x1b*p300x300Y\x1b*c2400a1200b25g2P"
          b"\x1b*p300x1700Y\x1b(s1p12v0s3b4148TShaded area, 25 percent grey, 8 by 4 inches\r\n"
          b"and a second line of text below it, to\x0c\x1bE")
LINE = b"".join((("%03d " % i) + "0123456789" * 12 + "ABCDEFGH\r\n").encode("ascii") for i in range(60))
LINE_PRINTER = b"\x1bE\x1b&l1O\x1b(s0p16.67h8.5v0s0b0T" + LINE + b"\x0c\x1bE"
WORD = b"\x1bEWord\x0c\x1bE"


def cpu_of(argv, cwd, runs=5):
    best = None
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        rc = subprocess.call(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if rc != 0:
            print("failed (%d): %s" % (rc, " ".join(argv)))
            sys.exit(1)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        best = cpu if best is None else min(best, cpu)
    return best


def main():
    engine = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/tessara")
    with tempfile.TemporaryDirectory() as cwd:
        times = {}
        for name, data in (("word", WORD), ("shaded", SHADED), ("lineprinter", LINE_PRINTER)):
            with open(os.path.join(cwd, name + ".pcl"), "wb") as f:
                f.write(data)
            times[name] = cpu_of([engine, "-q", "/FPDF://./%s.pdf" % name, name + ".pcl"], cwd)
        print("shaded page (%d bytes): %.3f s CPU" % (len(SHADED), times["shaded"]))
        print("line-printer page:      %.3f s CPU" % times["lineprinter"])
        print("one-word page:          %.3f s CPU" % times["word"])
        print("beyond the one-word page: shaded %.1f ms, line printer %.1f ms" %
              ((times["shaded"] - times["word"]) * 1000, (times["lineprinter"] - times["word"]) * 1000))
        print("goal: the shaded page under 50 ms of CPU: %s" % ("met" if times["shaded"] < 0.05 else "not met"))


if __name__ == "__main__":
    main()
