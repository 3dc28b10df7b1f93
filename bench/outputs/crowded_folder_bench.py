#!/usr/bin/env python3
"""One text-to-PDF run beside 0, 1,000 and 10,000 files in its output folder.

Before it writes, an output sweeps its folder of the leftovers of killed
runs.  The sweep reads the folder's names and looks at a file only when its
name carries the engine's mark, so a run costs the same however many files
the folder holds.  The runs of the three folders alternate round by round,
so that a change in the machine's load falls on all three alike; the
medians are printed with their ratio to the empty folder's (goal: within
noise, about 1.1).  Half the crowd carries names that look like marks
but are visible (a user's files), the other half ordinary names.

    python3 bench/outputs/crowded_folder_bench.py [build/tessara] [--rounds N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tessara", nargs="?", default="build/tessara")
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    exe = os.path.abspath(args.tessara)
    with tempfile.TemporaryDirectory(prefix="crowded-bench-") as root:
        env = dict(os.environ)
        env.update(HOME=root, XDG_CONFIG_HOME=os.path.join(root, "config"), TMPDIR=os.path.join(root, "tmp"), LC_ALL="C.UTF-8")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        os.makedirs(env["TMPDIR"])
        text = os.path.join(root, "in.txt")
        with open(text, "w") as f:
            for i in range(60):
                f.write(f"Line {i} of the report, some words to set on the page.\n")
        folders = {}
        for count in (0, 1000, 10000):
            folder = os.path.join(root, f"out{count}")
            os.makedirs(folder)
            for i in range(count):
                # A user's files, some with names like the engine's marks.
                name = f"keep{i}.ztmp-99999.0bad0bad-abcdef.pdf" if i % 2 else f"report{i:05d}.pdf"
                with open(os.path.join(folder, name), "w") as f:
                    f.write("x")
            folders[count] = folder
        times = {count: [] for count in folders}
        for _ in range(args.rounds):
            for count, folder in folders.items():
                out = os.path.join(folder, "o.pdf")
                start = time.perf_counter()
                r = subprocess.run([exe, "-q", "/FPDF://" + out, text], env=env, cwd=root,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                times[count].append(time.perf_counter() - start)
                if r.returncode != 0:
                    sys.exit(f"run failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
                os.unlink(out)
        for count, folder in folders.items():
            left = len(os.listdir(folder))
            if left != count:
                sys.exit(f"out{count}: {left} files left, {count} expected (a user's file was swept)")
        base = statistics.median(times[0])
        for count in folders:
            med = statistics.median(times[count])
            print(f"{count:6d} files beside: median {med * 1000:7.1f} ms  ratio {med / base:5.2f}  "
                  f"(min {min(times[count]) * 1000:.1f}, max {max(times[count]) * 1000:.1f})")


if __name__ == "__main__":
    main()
