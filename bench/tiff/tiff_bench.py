#!/usr/bin/env python3
"""TIFF merging and TIFF pages into PDF, in one run against libtiff's tools:

  1. 200 single-page Group 4 fax files (a 200-page report the engine writes
     as TIFF, cut into pages by tiffsplit) merged into one file by the
     engine's merge against tiffcp of the same files;
  2. the merged 200-page file printed to PDF by the engine against tiff2pdf
     of the same file; pdfimages says how the pages went in (ccitt, jpeg or
     a decoded image);
  3. the 200-page fax file printed into a Group 4 TIFF
     ("/FTIF://...?compression=group4") against tiffcp -c g4 of the same
     file; every directory written must be Group 4 and each page
     pixel-equal to its input page (bench_tiff_compare), and the engine's
     peak memory is measured on 200 and on 2,000 pages (GNU time), where it
     should stay flat.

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


def peak_kb(argv, cwd):
    """The peak resident memory of one run in kB, by GNU time (the child's
    own figure); fails the bench on an error."""
    figures = os.path.join(cwd, ".time")
    rc = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", figures] + argv, cwd=cwd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    if rc != 0:
        sys.exit("failed (exit %d): %s" % (rc, " ".join(argv[:3])))
    with open(figures) as f:
        return int([l for l in f.read().splitlines() if l.strip()][-1])


def same_pages(cwd, compare, expected, got):
    """Every page of `got` Group 4 and pixel-equal to the same page of
    `expected`; fails the bench otherwise."""
    r = subprocess.run([compare, expected, got, "4"], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("%s against %s: %s" % (got, expected, (r.stderr or r.stdout).strip()))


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
    compare = os.path.join(build, "bench", "tiff", "bench_tiff_compare")
    for tool in ("tiffcp", "tiff2pdf", "tiffsplit", "tiffinfo", "pdfinfo", "pdfimages", "/usr/bin/time"):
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

        fax = "/FTIF://./fax.tif?compression=group4"
        tif_ours, tif_peer = best_of([tessara, "-q", fax, "report.tif"],
                                     ["tiffcp", "-c", "g4", "report.tif", "peer-fax.tif"], work)
        same_pages(work, compare, "report.tif", "fax.tif")
        same_pages(work, compare, "report.tif", "peer-fax.tif")
        print("%d G4 pages into a G4 TIFF: engine %.4f s, tiffcp -c g4 %.4f s, tiffcp/engine %.2f (aim >= 1); "
              "every page Group 4 and equal to its input" % (PAGES, tif_ours, tif_peer, tif_peer / tif_ours))
        # Ten times the pages: the engine's merge joins ten copies.
        subprocess.check_call([merge, "long.tif"] + ["report.tif"] * 10, cwd=work, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        os.remove(os.path.join(work, "fax.tif"))
        peak_200 = peak_kb([tessara, "-q", fax, "report.tif"], work)
        peak_peer = peak_kb(["tiffcp", "-c", "g4", "report.tif", "peer-fax.tif"], work)
        os.remove(os.path.join(work, "fax.tif"))
        start = time.monotonic()
        peak_2000 = peak_kb([tessara, "-q", fax, "long.tif"], work)
        long_seconds = time.monotonic() - start
        same_pages(work, compare, "long.tif", "fax.tif")
        print("peak memory: %d KB for %d pages, %d KB for %d pages (%.2f s), ratio %.2f (aim: flat, <= 1.2); "
              "tiffcp %d KB for %d pages"
              % (peak_200, PAGES, peak_2000, PAGES * 10, long_seconds, peak_2000 / peak_200, peak_peer, PAGES))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
