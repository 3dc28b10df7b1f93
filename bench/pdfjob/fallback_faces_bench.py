#!/usr/bin/env python3
"""A 200-page host report to PDF whose page headers carry words that no
face of the report holds ("日本語 שלום": a CJK face and a Hebrew face join
the document through the fallback list) against the same report without
them: the CPU time ratio and the peak memory difference of the two runs.
With texttopdf installed (bench/pdfjob/setup) the same pair is timed
through it too, for the peer's own ratio.

    bench/pdfjob/fallback_faces_bench.py [build/tessara] [--rounds N]

Goals: the report with the words within 1.3 times the plain report's CPU
time, and its peak memory within 2 MiB of it.  Runs alternate, the best of
N rounds (5) of each counts.  Exits 1 when a run fails."""
import os
import shutil
import subprocess
import sys
import tempfile

from pdf_job_bench import PAGE, TEXTTOPDF, pages_of, report as ledger_report, texttopdf_argv

PAGES = 200
WORDS = "\u65e5\u672c\u8a9e \u05e9\u05dc\u05d5\u05dd"


def report(words):
    """The ledger report of pdf_job_bench.py, 200 pages of it, the words
    (when given) in every page header, which keeps its length."""
    text = ledger_report(PAGES * PAGE)
    if not words:
        return text
    gap = "REPORT" + " " * 18
    return text.replace(gap, "REPORT   " + words + " " * (15 - len(words)))


def run(argv, cwd, stdout=None):
    """One run under GNU time: (CPU seconds, peak resident kB, exit code).
    The CPU time is the kernel's own count for time and its child (time
    prints hundredths only); the peak is the child's own, which time reads
    (one read here through wait4 would carry this script's peak, as a child
    starts from its parent's memory)."""
    figures = os.path.join(cwd, ".time")
    with open(os.path.join(cwd, stdout), "wb") if stdout else open(os.devnull, "wb") as out:
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", figures] + argv, cwd=cwd, stdout=out,
                             stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    with open(figures) as f:
        lines = [l for l in f.read().splitlines() if l.strip()]
    peak = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    return usage.ru_utime + usage.ru_stime, peak, p.returncode


def pair(make, rounds):
    """Best CPU time and peak memory of each side, the runs alternating."""
    plain, words = [], []
    for _ in range(rounds):
        plain.append(make("plain"))
        words.append(make("words"))
    if any(r[2] != 0 for r in plain + words):
        return None
    return (min(r[0] for r in plain), min(r[1] for r in plain),
            min(r[0] for r in words), min(r[1] for r in words))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--rounds")]
    rounds = 5
    for a in sys.argv[1:]:
        if a.startswith("--rounds="):
            rounds = int(a.split("=", 1)[1])
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "tessara")
    if not os.path.exists(default):
        default = os.path.join(os.path.dirname(default), "apps", "tessara", "tessara")
    exe = os.path.abspath(args[0] if args else default)
    if not shutil.which("/usr/bin/time") or not shutil.which("pdfinfo"):
        print("missing GNU time or pdfinfo (bench/pdfjob/setup installs them)")
        return 1
    with tempfile.TemporaryDirectory() as d:
        for name, words in (("plain", ""), ("words", WORDS)):
            with open(os.path.join(d, name + ".txt"), "w", encoding="utf-8") as f:
                f.write(report(words))
        os.environ.update({"HOME": d})
        ours = pair(lambda name: run([exe, "-q", "/FPDF://./%s.pdf" % name, name + ".txt"], d), rounds)
        if ours is None:
            print("engine failed")
            return 1
        t_plain, m_plain, t_words, m_words = ours
        for name in ("plain", "words"):
            if pages_of(d, name + ".pdf") != PAGES:
                print("%s.pdf does not have %d pages" % (name, PAGES))
                return 1
        size_plain = os.path.getsize(os.path.join(d, "plain.pdf"))
        size_words = os.path.getsize(os.path.join(d, "words.pdf"))
        print("report: %d pages, header words %s" % (PAGES, WORDS))
        print("tessara plain:        %8.3f s CPU  (peak %d kB)  %9d bytes" % (t_plain, m_plain, size_plain))
        print("tessara with words:   %8.3f s CPU  (peak %d kB)  %9d bytes" % (t_words, m_words, size_words))
        print("CPU ratio:            %8.2f    (goal: at most 1.3)" % (t_words / t_plain))
        print("peak memory +:        %8.2f MiB (goal: at most 2)" % ((m_words - m_plain) / 1024.0))
        if os.access(TEXTTOPDF, os.X_OK):
            theirs = pair(lambda name: run(texttopdf_argv("6", "10", name + ".txt"), d, stdout=name + "-tt.pdf"), rounds)
            if theirs is not None:
                print("texttopdf CPU ratio:  %8.2f    (peak +%.2f MiB)" %
                      (theirs[2] / theirs[0], (theirs[3] - theirs[1]) / 1024.0))
        else:
            print("texttopdf: not installed (bench/pdfjob/setup); peer ratio skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
