#!/usr/bin/env python3
"""Times a host report printed to PDF by the engine against cups-filters'
texttopdf (at the line pitch that gives as many pages) and enscript | ps2pdf
in the same run, compares the file sizes and the engine's peak memory on the
report and on the same report ten times as long, and times the corpus EMF
files into PDF against emf2svg-conv.

    bench/pdfjob/setup                      (installs the peers, as root)
    bench/pdfjob/pdf_job_bench.py [build/tessara]

Prints the figures and the ratios; exits 1 when a run fails."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

LINES = 20000
TEXTTOPDF = "/usr/lib/cups/filter/texttopdf"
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


def run(argv, cwd, stdout=None):
    """Runs one program under /usr/bin/time; (seconds, its own peak resident
    kB, exit code).  Peak memory read through wait4 from here would carry
    this script's own peak (a child starts from its parent's memory); time's
    child starts from almost nothing."""
    figures = os.path.join(cwd, ".time")
    start = time.monotonic()
    with open(os.path.join(cwd, stdout), "wb") if stdout else open(os.devnull, "wb") as out:
        rc = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", figures] + argv, cwd=cwd, stdout=out,
                             stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    with open(figures) as f:
        lines = [l for l in f.read().splitlines() if l.strip()]
    return seconds, int(lines[-1]) if lines else 0, rc


def enscript_ps2pdf(cwd, name):
    """enscript -q -B -p - report.txt | ps2pdf - peer.pdf; wall time."""
    start = time.monotonic()
    e = subprocess.Popen(["enscript", "-q", "-B", "-p", "-", name], cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    g = subprocess.Popen(["ps2pdf", "-", "peer.pdf"], cwd=cwd, stdin=e.stdout, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    e.stdout.close()
    g.wait()
    e.wait()
    return time.monotonic() - start, g.returncode


def texttopdf_argv(lpi, cpi, name):
    return [TEXTTOPDF, "1", "user", "title", "1", "media=A4 lpi=%s cpi=%s" % (lpi, cpi), name]


def pages_of(cwd, pdf):
    out = subprocess.run(["pdfinfo", pdf], cwd=cwd, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Pages:"):
            return int(line.split()[-1])
    return -1


def emf_files():
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = os.path.join(here, "..", "..", "..", "shared", "corpus", "emf")
    if not os.path.isdir(corpus):
        return []
    return sorted(os.path.join(corpus, n) for n in os.listdir(corpus) if n.lower().endswith(".emf"))


def emf_comparison(exe, d):
    """Every corpus EMF file into PDF by the engine against into SVG by
    emf2svg-conv, one process per file on both sides; best of three."""
    files = emf_files()
    if not files or not shutil.which("emf2svg-conv"):
        print("EMF: no corpus or no emf2svg-conv; skipped")
        return
    def engine():
        start = time.monotonic()
        for f in files:
            subprocess.call([exe, "-q", "/FPDF://./emf.pdf", f], cwd=d, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
        return time.monotonic() - start
    def peer():
        start = time.monotonic()
        for f in files:
            subprocess.call(["emf2svg-conv", "-i", f, "-o", os.path.join(d, "emf.svg")], cwd=d,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.monotonic() - start
    t_engine = min(engine() for _ in range(3))
    t_peer = min(peer() for _ in range(3))
    print("EMF (%d corpus files):" % len(files))
    print("  tessara -> PDF:       %8.3f s" % t_engine)
    print("  emf2svg-conv -> SVG:  %8.3f s" % t_peer)
    print("  engine time / peer:   %8.2f    (1.00 = as fast)" % (t_engine / t_peer))


def main():
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "tessara")
    if not os.path.exists(default):
        default = os.path.join(os.path.dirname(default), "apps", "tessara", "tessara")
    exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else default)
    for tool in ("enscript", "ps2pdf", "pdfinfo", "/usr/bin/time", TEXTTOPDF):
        if not shutil.which(tool):
            print("missing", tool, "(bench/pdfjob/setup installs the peers)")
            return 1
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "report.txt"), "w") as f:
            f.write(report(LINES))
        with open(os.path.join(d, "long.txt"), "w") as f:
            f.write(report(LINES * 10))
        os.environ.update({"HOME": d})

        ours = lambda: run([exe, "-q", "/FPDF://./out.pdf", "report.txt"], d)
        _, _, rc = ours()
        if rc != 0:
            print("engine failed:", rc)
            return 1
        pages = pages_of(d, "out.pdf")
        # texttopdf at the line and character pitch that fills as many pages.
        lpi_cpi = None
        for lpi in ("6", "6.5", "7", "7.5", "8", "9", "10"):
            _, _, rc = run(texttopdf_argv(lpi, "10", "report.txt"), d, stdout="tt.pdf")
            if rc == 0 and pages_of(d, "tt.pdf") == pages:
                lpi_cpi = (lpi, "10")
                break
        if lpi_cpi is None:
            print("texttopdf gives no page count of %d at any line pitch tried" % pages)
            return 1
        theirs = lambda: run(texttopdf_argv(lpi_cpi[0], lpi_cpi[1], "report.txt"), d, stdout="tt.pdf")

        # Alternating, best of five each, so that neither gets a warmer machine.
        engine_runs, tt_runs, peer_runs = [], [], []
        for i in range(5):
            engine_runs.append(ours())
            tt_runs.append(theirs())
            if i < 3:
                peer_runs.append(enscript_ps2pdf(d, "report.txt"))
        if any(r[2] != 0 for r in engine_runs + tt_runs) or any(r[1] != 0 for r in peer_runs):
            print("a run failed")
            return 1
        t_engine, rss_20k, _ = min(engine_runs)
        t_tt, rss_tt, _ = min(tt_runs)
        t_peer = min(r[0] for r in peer_runs)
        size = os.path.getsize(os.path.join(d, "out.pdf"))
        size_tt = os.path.getsize(os.path.join(d, "tt.pdf"))
        t_long, rss_200k, rc = run([exe, "-q", "/FPDF://./long.pdf", "long.txt"], d)
        if rc != 0:
            print("engine failed on the long report:", rc)
            return 1

        print("report: %d lines, %d pages (texttopdf at lpi=%s cpi=%s: %d pages)" %
              (LINES, pages, lpi_cpi[0], lpi_cpi[1], pages_of(d, "tt.pdf")))
        print("tessara -> PDF:         %8.3f s  (peak %d kB)  %9d bytes" % (t_engine, rss_20k, size))
        print("texttopdf:              %8.3f s  (peak %d kB)  %9d bytes" % (t_tt, rss_tt, size_tt))
        print("enscript | ps2pdf:      %8.3f s" % t_peer)
        print("speed vs texttopdf:     %8.2f x  (goal: at least 1)" % (t_tt / t_engine))
        print("speed vs enscript|ps2pdf: %6.1f x  (goal: at least 25)" % (t_peer / t_engine))
        print("size / texttopdf's:     %8.3f    (goal: under 0.25)" % (size / size_tt))
        print("%d lines -> PDF:   %8.3f s  (peak %d kB)" % (LINES * 10, t_long, rss_200k))
        print("memory ratio 200k/20k:  %8.2f    (goal: at most 1.5)" % (rss_200k / rss_20k))
        emf_comparison(exe, d)
    return 0


if __name__ == "__main__":
    sys.exit(main())
