#!/usr/bin/env python3
"""Plots of 10,000 and 100,000 vectors into PDF: wall time and the engine's
peak memory (from /usr/bin/time), for separate vectors (PU/PD pairs) and for
one long polyline, best of three each.

    bench/hpgl/hpgl_bench.py [build/tessara]

Aim: memory flat in the number of vectors, time linear.  Exits 1 when a run
fails."""
import os
import subprocess
import sys
import tempfile
import time


def plot(vectors, separate):
    out = ["IN;SP1;"]
    for i in range(vectors):
        x, y = (i * 37) % 8000, (i * 53) % 10000
        if separate:
            out.append("PU%d,%d;PD%d,%d;" % (x, y, x + 200, y + 150))
        else:
            out.append("PD%d,%d;" % (x, y))
    out.append("PU;")
    return "".join(out)


def run(engine, cwd, name):
    best = None
    for _ in range(3):
        start = time.monotonic()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", engine, "-q", "/FPDF://./out.pdf", name], cwd=cwd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.monotonic() - start
        if r.returncode != 0:
            print("failed (%d): %s" % (r.returncode, name))
            sys.exit(1)
        peak_kib = int(r.stderr.strip().splitlines()[-1])
        if best is None or seconds < best[0]:
            best = (seconds, peak_kib)
    return best


def main():
    engine = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/tessara")
    with tempfile.TemporaryDirectory() as cwd:
        for separate in (True, False):
            for vectors in (10000, 100000):
                name = "plot%d%s.plt" % (vectors, "s" if separate else "p")
                with open(os.path.join(cwd, name), "w") as f:
                    f.write(plot(vectors, separate))
                seconds, peak = run(engine, cwd, name)
                size = os.path.getsize(os.path.join(cwd, "out.pdf"))
                print("%-9s %7d vectors: %6.3f s, peak %6.1f MB, PDF %6.1f MB" %
                      ("separate" if separate else "polyline", vectors, seconds, peak / 1024, size / 1e6))


if __name__ == "__main__":
    main()
