#!/usr/bin/env python3
"""Checks that two builds print the same pixels: each input (PCL, PCL XL,
or anything else the engine reads) is printed to PDF by both engines, every
page rendered with pdftoppm at 72, 300 and 600 dpi, and the renderings
compared byte for byte.  With no inputs named, the benchmark pages of
pcl_bench.py and the PCL and PCL XL fuzz seeds are used.

    bench/pcl/same_pixels.py [-jN] BEFORE_ENGINE AFTER_ENGINE [INPUT...]

Prints one line per input that differs (or fails in one build only) and a
summary; exits 1 when any differs."""
import concurrent.futures
import glob
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pcl_bench  # noqa: E402  the benchmark pages

DPIS = (72, 300, 600)


def default_inputs(work):
    pages = {"word": pcl_bench.WORD, "shaded": pcl_bench.SHADED_PAGE, "area": pcl_bench.SHADED_AREA,
             "line-printer": pcl_bench.line_printer_page()}
    inputs = []
    for name, data in pages.items():
        path = os.path.join(work, "bench-" + name + ".pcl")
        with open(path, "wb") as f:
            f.write(data)
        inputs.append(path)
    seeds = os.path.join(HERE, "..", "..", "tests", "fuzz")
    for pattern in ("pcl_seeds/*", "pxl_seeds/*"):
        inputs += sorted(glob.glob(os.path.join(seeds, pattern)))
    return inputs


def render(engine, source, out_dir):
    """The PNG renderings of `source` printed by `engine`, or None when the
    engine failed or wrote no PDF."""
    os.makedirs(out_dir, exist_ok=True)
    pdf = os.path.join(out_dir, "out.pdf")
    rc = subprocess.call([engine, "-q", "/FPDF://" + pdf, source], cwd=out_dir,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    if rc != 0 or not os.path.exists(pdf):
        return None
    pictures = []
    for dpi in DPIS:
        prefix = os.path.join(out_dir, "r%d" % dpi)
        subprocess.check_call(["pdftoppm", "-r", str(dpi), "-png", pdf, prefix],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pictures += sorted(glob.glob(prefix + "*.png"))
    return pictures


def same(a, b):
    if a is None or b is None:
        return a is None and b is None
    if [os.path.basename(p) for p in a] != [os.path.basename(p) for p in b]:
        return False
    for pa, pb in zip(a, b):
        with open(pa, "rb") as fa, open(pb, "rb") as fb:
            if fa.read() != fb.read():
                return False
    return True


def compare(before, after, source, work):
    """None when both builds print the same pixels, else the line to print."""
    try:
        a = render(before, source, os.path.join(work, "a"))
        b = render(after, source, os.path.join(work, "b"))
        if not same(a, b):
            return "DIFFERS: %s" % source, 0
        return None, len(a or [])
    except (OSError, subprocess.SubprocessError) as e:
        return "NOT COMPARED: %s (%s)" % (source, e), 0
    finally:
        subprocess.call(["rm", "-rf", work])


def main():
    args = sys.argv[1:]
    jobs = 1
    if args and args[0].startswith("-j"):
        jobs = max(1, int(args.pop(0)[2:]))
    if len(args) < 2:
        print(__doc__)
        sys.exit(2)
    before, after = (os.path.abspath(p) for p in args[:2])
    with tempfile.TemporaryDirectory() as work:
        inputs = [os.path.abspath(p) for p in args[2:]] or default_inputs(work)
        differ = 0
        pages = 0
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            results = pool.map(lambda item: compare(before, after, item[1], os.path.join(work, str(item[0]))),
                               enumerate(inputs))
            for line, n in results:
                if line:
                    differ += 1
                    print(line, flush=True)
                pages += n
        print("%d inputs, %d renderings equal, %d differ" % (len(inputs), pages, differ))
        sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
