#!/usr/bin/env python3
"""Times ZTML documents written on one line against the same markup with a
line end after each piece, printed to PDF: rows broken by BR, bold words,
the rows of a table and nested FONT tags.  Machine-made markup often has no
line ends; reading it must stay linear.

    bench/markup/ztml_one_line_bench.py [build/tessara] [--pieces N]

Prints each pair's times and their ratio (aim: at most 2); exits 1 when a
run fails."""
import os
import subprocess
import sys
import tempfile
import time

PIECES = 20000


def shapes(n):
    """(name, head, pieces, tail) of each document shape."""
    return (
        ("BR rows", "<ZTML><BODY>", ("row %d<BR>" % i for i in range(n)), "</BODY>"),
        ("bold words", "<ZTML><BODY>", ("<B>w</B>" for _ in range(n * 3 // 2)), "</BODY>"),
        ("table rows", "<ZTML><BODY><TABLE BORDER=1>",
         ("<TR><TD>r%d</TD><TD>c%d</TD></TR>" % (i, i) for i in range(n)), "</TABLE></BODY>"),
        ("nested FONT", "<ZTML><BODY>", ("<FONT SIZE=10>f%d" % i for i in range(n)), "</BODY>"),
    )


def run(exe, cwd, name):
    """Seconds of one engine run to PDF, and its exit code."""
    start = time.monotonic()
    status = subprocess.call([exe, "-q", "/FPDF://./%s.pdf" % name, name], cwd=cwd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start, status


def main():
    args = sys.argv[1:]
    n = PIECES
    if "--pieces" in args:
        at = args.index("--pieces")
        n = int(args[at + 1])
        del args[at:at + 2]
    exe = os.path.abspath(args[0] if args else
                          os.path.join(os.path.dirname(__file__), "..", "..", "build", "tessara"))
    worst = 0.0
    with tempfile.TemporaryDirectory() as d:
        for k, (label, head, pieces, tail) in enumerate(shapes(n)):
            pieces = list(pieces)
            files = {"one": "one%d.ztml" % k, "lines": "lines%d.ztml" % k}
            with open(os.path.join(d, files["one"]), "w") as f:
                f.write(head + "".join(pieces) + tail + "\n")
            with open(os.path.join(d, files["lines"]), "w") as f:
                f.write(head + "\n" + "".join(p + "\n" for p in pieces) + tail + "\n")
            times = {}
            for shape, name in files.items():
                best = None
                for _ in range(3):
                    seconds, status = run(exe, d, name)
                    if status != 0:
                        print("%s (%s) failed with exit code %d" % (label, shape, status))
                        return 1
                    best = seconds if best is None else min(best, seconds)
                times[shape] = best
            ratio = times["one"] / times["lines"]
            worst = max(worst, ratio)
            print("%-12s %7d pieces: one line %.2f s, with line ends %.2f s, ratio %.2f"
                  % (label, len(pieces), times["one"], times["lines"], ratio))
    print("worst one-line / with-line-ends ratio: %.2f (aim: at most 2)" % worst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
