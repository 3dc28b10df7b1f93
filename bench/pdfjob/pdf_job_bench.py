#!/usr/bin/env python3
"""Times a host report printed to PDF by the engine against enscript | ps2pdf
in the same run, and compares the engine's peak memory on the report and on
the same report ten times as long.

    bench/pdfjob/pdf_job_bench.py [build/tessara]

Prints the figures and the ratios; exits 1 when a run fails."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

LINES = 20000
PAGE = 66


def report(lines):
    """A host report: 66-line pages (header, column titles, rows) between
    form feeds."""
    out = []
    page = 0
    n = 0
    while n < lines:
        page += 1
        rows = ["ACME CORP        DAILY LEDGER REPORT                  PAGE %5d" % page,
                "",
                "ACCOUNT   DESCRIPTION                 DEBIT     CREDIT     BALANCE",
                "--------  -------------------------  ---------  -------  ----------"]
        while len(rows) < PAGE:
            i = n + len(rows)
            rows.append("%08d  %-25s  %9.2f  %7.2f  %10.2f" %
                        (i * 7 % 100000000, "Item %d widget assortment" % (i % 997),
                         (i * 37 % 100000) / 100.0, (i * 11 % 10000) / 100.0, (i * 53 % 1000000) / 100.0))
        take = min(PAGE, lines - n)
        out.append("\n".join(rows[:take]) + "\n")
        n += take
    return "\f".join(out)


def run(argv, cwd, stdin=None, stdout=None):
    """Runs one program; (seconds, peak resident kB, exit code)."""
    start = time.monotonic()
    p = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=stdout or subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - start, usage.ru_maxrss, p.returncode


def peer(cwd, name):
    """enscript -q -B -p - report.txt | ps2pdf - out.pdf; wall time."""
    start = time.monotonic()
    e = subprocess.Popen(["enscript", "-q", "-B", "-p", "-", name], cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    g = subprocess.Popen(["ps2pdf", "-", "peer.pdf"], cwd=cwd, stdin=e.stdout, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    e.stdout.close()
    g.wait()
    e.wait()
    return time.monotonic() - start, g.returncode


def best(f, times=3):
    runs = [f() for _ in range(times)]
    return min(runs, key=lambda r: r[0])


def main():
    exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(__file__), "..", "..", "build", "tessara"))
    for tool in ("enscript", "ps2pdf", "pdfinfo"):
        if not shutil.which(tool):
            print("missing", tool)
            return 1
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "report.txt"), "w") as f:
            f.write(report(LINES))
        with open(os.path.join(d, "long.txt"), "w") as f:
            f.write(report(LINES * 10))
        env_home = {"HOME": d}
        os.environ.update(env_home)

        t_engine, rss_20k, rc = best(lambda: run([exe, "-q", "/FPDF://./out.pdf", "report.txt"], d))
        if rc != 0:
            print("engine failed:", rc)
            return 1
        pages = subprocess.run(["pdfinfo", "out.pdf"], cwd=d, capture_output=True, text=True).stdout
        pages = [l.split()[-1] for l in pages.splitlines() if l.startswith("Pages:")]
        t_peer, rc = best(lambda: peer(d, "report.txt"))
        if rc != 0:
            print("enscript | ps2pdf failed:", rc)
            return 1
        t_long, rss_200k, rc = run([exe, "-q", "/FPDF://./long.pdf", "long.txt"], d)
        if rc != 0:
            print("engine failed on the long report:", rc)
            return 1

        print("report: %d lines, %s pages" % (LINES, pages[0] if pages else "?"))
        print("tessara -> PDF:         %8.3f s  (peak %d kB)" % (t_engine, rss_20k))
        print("enscript | ps2pdf:      %8.3f s" % t_peer)
        print("speed ratio:            %8.1f x  (goal: at least 25 x)" % (t_peer / t_engine))
        print("%d lines -> PDF:   %8.3f s  (peak %d kB)" % (LINES * 10, t_long, rss_200k))
        print("memory ratio 200k/20k:  %8.2f    (goal: at most 1.5)" % (rss_200k / rss_20k))
    return 0


if __name__ == "__main__":
    sys.exit(main())
