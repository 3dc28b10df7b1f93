#!/usr/bin/env python3
"""Times 200 pages of PCL5 text into PDF, plain and with one XOR fill
(ESC*l90O, a white rectangle over part of the text) on every page, best of
three each.  The PDF job keeps a recording of every page of a PCL job; the
plain run is what that costs, the difference what reading the page beneath
the XOR costs.

    bench/pcl/pcl_rop_bench.py [build/tessara]

Prints both times, the cost per page of the reads and the pages of each PDF;
exits 1 when a run fails."""
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcl_bench import best_of, pages  # noqa: E402

PAGES = 200
XOR = b"\x1b*l90O\x1b*p300x600Y\x1b*c1440h720v1P\x1b*l252O"


def stream(with_xor):
    rnd = random.Random(1)
    words = "the quick brown fox jumps over lazy dog invoice total amount due account number".split()
    out = [b"\x1bE\x1b(10U\x1b(s0p12h10v0s0b3T"]
    for _ in range(PAGES):
        out.append(b"\x1b*p0x0Y")
        for _ in range(60):
            out.append((" ".join(rnd.choice(words) for _ in range(12)) + "\r\n").encode("ascii"))
        if with_xor:
            out.append(XOR)
        out.append(b"\x0c")
    out.append(b"\x1bE")
    return b"".join(out)


def main():
    engine = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/tessara")
    with tempfile.TemporaryDirectory() as cwd:
        for name, with_xor in (("text.pcl", False), ("xor.pcl", True)):
            with open(os.path.join(cwd, name), "wb") as f:
                f.write(stream(with_xor))
        text = best_of([engine, "-q", "/FPDF://./text.pdf", "text.pcl"], cwd)
        xor = best_of([engine, "-q", "/FPDF://./xor.pdf", "xor.pcl"], cwd)
        print("PCL5 text to PDF:          %.3f s, %d pages" % (text, pages(cwd, "text.pdf")))
        print("the same, an XOR per page: %.3f s, %d pages" % (xor, pages(cwd, "xor.pdf")))
        print("reading beneath the XOR:   %.1f ms a page" % ((xor - text) * 1000 / PAGES))


if __name__ == "__main__":
    main()
