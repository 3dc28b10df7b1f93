#!/usr/bin/env python3
"""Times a ZTML table document printed to PDF against the same rows as plain
text in the same run, and compares the engine's peak memory on 10,000 and on
100,000 table rows.

    bench/markup/ztml_table_bench.py [build/tessara]

Prints the figures and the ratios; exits 1 when a run fails."""
import os
import subprocess
import sys
import tempfile
import time

ROWS = 10000


def rows(n):
    for i in range(n):
        yield ("%06d" % i, "Item %d widget assortment" % (i % 997), "%9.2f" % ((i * 37 % 100000) / 100.0))


# The documents are written a row at a time: this script stays small, so
# that the engine's peak below is its own (see run).
def write_table(f, n):
    f.write("<ZTML><BODY>\r\n<TABLE BORDER=1>\r\n")
    for r in rows(n):
        f.write("<TR><TD>%s</TD><TD>%s</TD><TD ALIGN=RIGHT>%s</TD></TR>\r\n" % r)
    f.write("</TABLE>\r\n")


def write_plain(f, n):
    for r in rows(n):
        f.write("%s  %-28s %s\n" % r)


def run(exe, cwd, name):
    """One engine run to PDF; (seconds, peak resident kB, exit code).

    The engine runs under /usr/bin/time, which reports its peak: wait4's
    figure for a child started from this script would carry the script's
    resident pages (exec keeps the peak of the memory it replaces)."""
    peak_file = os.path.join(cwd, "peak.txt")
    start = time.monotonic()
    status = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", peak_file, exe, "-q",
                              "/FPDF://./%s.pdf" % name, name], cwd=cwd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    return seconds, peak, status


def best(f, times=3):
    return min((f() for _ in range(times)), key=lambda r: r[0])


def main():
    exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(__file__), "..", "..", "build", "tessara"))
    with tempfile.TemporaryDirectory() as d:
        for name, write, n in (("table.ztml", write_table, ROWS), ("plain.txt", write_plain, ROWS),
                               ("big.ztml", write_table, ROWS * 10)):
            with open(os.path.join(d, name), "w") as f:
                write(f, n)
        t_table = best(lambda: run(exe, d, "table.ztml"))
        t_plain = best(lambda: run(exe, d, "plain.txt"))
        t_big = run(exe, d, "big.ztml")
        for label, r in (("table", t_table), ("plain", t_plain), ("table x10", t_big)):
            if r[2] != 0:
                print("%s run failed with exit code %d" % (label, r[2]))
                return 1
        print("%d table rows to PDF: %.2f s, peak %d kB" % (ROWS, t_table[0], t_table[1]))
        print("%d plain lines to PDF: %.2f s, peak %d kB" % (ROWS, t_plain[0], t_plain[1]))
        print("%d table rows to PDF: %.2f s, peak %d kB" % (ROWS * 10, t_big[0], t_big[1]))
        print("table / plain time: %.2f (aim: at most 3)" % (t_table[0] / t_plain[0]))
        print("peak memory 100,000 / 10,000 rows: %.2f (aim: flat)" % (t_big[1] / t_table[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
