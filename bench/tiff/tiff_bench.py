#!/usr/bin/env python3
"""TIFF merging and TIFF pages into PDF, in one run against libtiff's tools:

  1. 200 single-page Group 4 fax files (a 200-page report the engine writes
     as TIFF, cut into pages by tiffsplit) merged into one file by the
     engine's merge against tiffcp of the same files;
  2. the merged 200-page file printed to PDF by the engine against tiff2pdf
     of the same file; pdfimages says how the pages went in (ccitt, jpeg or
     a decoded image).

    bench/tiff/setup                        (installs the peers, as root)
    bench/tiff/tiff_bench.py [build]

Each figure is the best of five runs, the engine's and the peer's taken in
turn so that both see the same moments of a shared machine.  Prints the figures and the ratios
(peer time / engine time: above 1 the engine is faster); exits 1 when a
run fails."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

PAGES = 200
RUNS = 5


def run_once(argv, cwd):
    """The wall time of one run; fails the bench on an error."""
    start = time.monotonic()
    rc = subprocess.call(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    if rc != 0:
        sys.exit("failed (exit %d): %s" % (rc, " ".join(argv[:3])))
    return seconds


def best_of(ours, peer, cwd):
    """The shortest wall times of RUNS runs of each, in turn."""
    times = [(run_once(ours, cwd), run_once(peer, cwd)) for _ in range(RUNS)]
    return min(t[0] for t in times), min(t[1] for t in times)


def directories(cwd, tif):
    out = subprocess.run(["tiffinfo", tif], cwd=cwd, capture_output=True, text=True).stdout
    return out.count("TIFF Directory at offset")


def pdf_pages(cwd, pdf):
    out = subprocess.run(["pdfinfo", pdf], cwd=cwd, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Pages:"):
            return int(line.split()[1])
    return -1


def image_encodings(cwd, pdf):
    """Counts of the image encodings pdfimages lists."""
    out = subprocess.run(["pdfimages", "-list", pdf], cwd=cwd, capture_output=True, text=True).stdout
    counts = {}
    for line in out.splitlines()[2:]:
        fields = line.split()
        if len(fields) > 8:
            counts[fields[8]] = counts.get(fields[8], 0) + 1
    return counts


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    tessara = os.path.join(build, "tessara")
    merge = os.path.join(build, "bench", "tiff", "bench_tiff_merge")
    for tool in ("tiffcp", "tiff2pdf", "tiffsplit", "tiffinfo", "pdfinfo", "pdfimages"):
        if not shutil.which(tool):
            sys.exit("%s is not installed: run bench/tiff/setup" % tool)
    work = tempfile.mkdtemp(prefix="tiff-bench-")
    try:
        lines = []
        for page in range(PAGES):
            lines.append("FAX COVER                                      PAGE %4d" % (page + 1))
            for i in range(54):
                n = page * 54 + i
                lines.append("%06d  Consignment %-24s %9.2f  %s" % (n, "item %d" % (n * 7 % 9973),
                                                                   (n * 37 % 100000) / 100.0, "x" * (n % 30)))
            lines.append("\f")
        with open(os.path.join(work, "report.txt"), "w") as f:
            f.write("\n".join(lines))
        env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, ".config"), TMPDIR=work)
        rc = subprocess.call([tessara, "-q", "/FTIF://./report.tif?compression=group4", "report.txt"], cwd=work,
                             env=env)
        if rc != 0 or directories(work, "report.tif") != PAGES:
            sys.exit("the %d-page fax file could not be made" % PAGES)
        os.mkdir(os.path.join(work, "pages"))
        subprocess.check_call(["tiffsplit", "../report.tif", "p"], cwd=os.path.join(work, "pages"))
        pages = sorted(glob.glob(os.path.join(work, "pages", "p*.tif")))
        if len(pages) != PAGES:
            sys.exit("tiffsplit gave %d pages" % len(pages))
        size = sum(os.path.getsize(p) for p in pages)

        ours, peer = best_of([merge, "ours.tif"] + pages, ["tiffcp"] + pages + ["peer.tif"], work)
        for name in ("ours.tif", "peer.tif"):
            if directories(work, name) != PAGES:
                sys.exit("%s does not hold %d directories" % (name, PAGES))
        print("merge %d G4 pages (%d KB): engine %.4f s, tiffcp %.4f s, tiffcp/engine %.2f (aim >= 1.5)"
              % (PAGES, size // 1024, ours, peer, peer / ours))

        pdf_ours, pdf_peer = best_of([tessara, "-q", "/FPDF://./ours.pdf", "ours.tif"],
                                     ["tiff2pdf", "-o", "peer.pdf", "ours.tif"], work)
        for name in ("ours.pdf", "peer.pdf"):
            if pdf_pages(work, name) != PAGES:
                sys.exit("%s does not have %d pages" % (name, PAGES))
        print("%d pages to PDF: engine %.4f s (%d KB, images %s), tiff2pdf %.4f s (%d KB, images %s), "
              "tiff2pdf/engine %.2f (aim >= 1)"
              % (PAGES, pdf_ours, os.path.getsize(os.path.join(work, "ours.pdf")) // 1024,
                 image_encodings(work, "ours.pdf"), pdf_peer,
                 os.path.getsize(os.path.join(work, "peer.pdf")) // 1024, image_encodings(work, "peer.pdf"),
                 pdf_peer / pdf_ours))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
