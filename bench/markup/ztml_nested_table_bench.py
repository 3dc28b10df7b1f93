#!/usr/bin/env python3
"""Peak memory of a long table inside a table cell against the same rows at
the top of the document, both printed to PDF.

    bench/markup/ztml_nested_table_bench.py [build/tessara] [rows]

Rows default to 600,000; the aim is a peak under 100 MB for the table in a
cell.  Its rows are drawn in batches as at the top; what stays above the
top's figure is the outer cell's own markup, held until its row is drawn.
Prints the figures; exits 1 when a run fails."""
import os
import sys
import tempfile

# One engine run under /usr/bin/time, as the top-level table benchmark runs it.
from ztml_table_bench import run

ROWS = 600000
AIM_KB = 100 * 1024


def write_rows(f, n):
    for i in range(n):
        f.write("<TR><TD>%06d</TD><TD>Item %d widget assortment</TD></TR>\r\n" % (i, i % 997))


# Written a row at a time: this script stays small beside the engine.
def write_top(f, n):
    f.write("<ZTML><BODY>\r\n<TABLE BORDER=1>\r\n")
    write_rows(f, n)
    f.write("</TABLE>\r\n")


def write_nested(f, n):
    f.write("<ZTML><BODY>\r\n<TABLE BORDER=1><TR><TD>Outer cell<TABLE BORDER=1>\r\n")
    write_rows(f, n)
    f.write("</TABLE></TD><TD>Beside</TD></TR></TABLE>\r\n")


def main():
    exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(__file__), "..", "..", "build", "tessara"))
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else ROWS
    with tempfile.TemporaryDirectory() as d:
        results = {}
        for name, write in (("top.ztml", write_top), ("nested.ztml", write_nested)):
            with open(os.path.join(d, name), "w") as f:
                write(f, rows)
            results[name] = run(exe, d, name)
            if results[name][2] != 0:
                print("%s run failed with exit code %d" % (name, results[name][2]))
                return 1
        top, nested = results["top.ztml"], results["nested.ztml"]
        print("%d rows at the top to PDF: %.2f s, peak %d kB" % (rows, top[0], top[1]))
        print("%d rows inside a cell to PDF: %.2f s, peak %d kB (aim: under %d kB)" %
              (rows, nested[0], nested[1], AIM_KB))
        print("peak inside a cell / at the top: %.2f" % (nested[1] / top[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
