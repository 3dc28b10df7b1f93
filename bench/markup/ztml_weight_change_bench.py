#!/usr/bin/env python3
"""Times markup whose weight changes at every word against the same words in
one bold run, printed to PDF and to TIFF.  A change of weight selects a face
the run has used before: it must cost what a selection costs, not what
reading the face costs.

    bench/markup/ztml_weight_change_bench.py [build/tessara] [--words N]

Prints each pair's times and their ratio (aim: at most 4); exits 1 when a
run fails."""
import os
import subprocess
import sys
import tempfile
import time

WORDS = 30000
OUTPUTS = ("PDF", "TIF")


def shapes(n):
    """(label, changing markup, the same words in one bold run)."""
    return (
        ("bold words", "<B>w</B>" * n, "<B>" + "w" * n + "</B>"),
        ("bold, plain", "<B>w</B> w " * (n // 2), "<B>" + "w " * (n // 2 * 2) + "</B>"),
        ("bold, italic", "<B>w</B> <I>w</I> " * (n // 2), "<B>" + "w " * (n // 2 * 2) + "</B>"),
    )


def run(exe, cwd, output, name):
    """Seconds of one engine run, and its exit code."""
    ext = "pdf" if output == "PDF" else "tif"
    start = time.monotonic()
    status = subprocess.call([exe, "-q", "/F%s://./%s.%s" % (output, name, ext), name + ".ztml"], cwd=cwd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start, status


def best_of(exe, cwd, output, name, tries=5):
    best = None
    for _ in range(tries):
        seconds, status = run(exe, cwd, output, name)
        if status != 0:
            return None, status
        best = seconds if best is None else min(best, seconds)
    return best, 0


def main():
    args = sys.argv[1:]
    n = WORDS
    if "--words" in args:
        at = args.index("--words")
        n = int(args[at + 1])
        del args[at:at + 2]
    exe = os.path.abspath(args[0] if args else
                          os.path.join(os.path.dirname(__file__), "..", "..", "build", "tessara"))
    worst = 0.0
    with tempfile.TemporaryDirectory() as d:
        for k, (label, changing, one_run) in enumerate(shapes(n)):
            for name, body in (("changing%d" % k, changing), ("one%d" % k, one_run)):
                with open(os.path.join(d, name + ".ztml"), "w") as f:
                    f.write("<ZTML><BODY>" + body + "</BODY>\n")
            for output in OUTPUTS:
                times = {}
                for shape in ("changing", "one"):
                    seconds, status = best_of(exe, d, output, "%s%d" % (shape, k))
                    if seconds is None:
                        print("%s (%s, %s) failed with exit code %d" % (label, shape, output, status))
                        return 1
                    times[shape] = seconds
                ratio = times["changing"] / times["one"]
                worst = max(worst, ratio)
                print("%-13s %s %6d words: weight changing %.3f s, one bold run %.3f s, ratio %.2f"
                      % (label, output, n, times["changing"], times["one"], ratio))
    print("worst changing / one-run ratio: %.2f (aim: at most 4)" % worst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
