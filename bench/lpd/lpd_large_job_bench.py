#!/usr/bin/env python3
"""How long an LPD client of a large job waits for its last acknowledgement.

ztlpd with one queue whose program does nothing (/bin/true): each job is
stored in a folder of its own with its digest before the last
acknowledgement.  One client sends a job of one data file (200 MB by
default) over loopback, R times; for each it times the whole job and the
wait from the data file's last byte to its acknowledgement, which is what
the server does with a complete job before it answers (file and folder
synced, the job stored).  With --vs OTHER the two servers take the jobs in
turn (A B A B ...), each its own run, so that both meet the same load;
medians of both and the ratio of the waits, pair by pair.

    bench/lpd/lpd_large_job_bench.py [build/ztlpd] [--mb N] [--rounds R] [--vs OTHER_ZTLPD]
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import time


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lpd_bench import expect_ack, start_ztlpd  # noqa: E402  the server and client of the other LPD benchmark


def send_job(port, data):
    """(whole job seconds, seconds from the last data byte to its acknowledgement)."""
    control = b"Hbench\nPbench\nJlarge\nldfA001bench\n"
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=300) as c:
        c.sendall(b"\x02q\n")
        expect_ack(c)
        c.sendall(b"\x02%d cfA001bench\n" % len(control))
        expect_ack(c)
        c.sendall(control + b"\0")
        expect_ack(c)
        c.sendall(b"\x03%d dfA001bench\n" % len(data))
        expect_ack(c)
        c.sendall(data)
        c.sendall(b"\0")
        sent = time.monotonic()
        expect_ack(c)
        done = time.monotonic()
    return done - start, done - sent


def one_job(exe, root, data):
    proc, port, _ = start_ztlpd(exe, root, "Spawn=/bin/true %1\n", "MaxJobSize=2048\n")
    try:
        return send_job(port, data)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ztlpd", nargs="?", default=os.path.join(os.path.dirname(__file__), "../../build/ztlpd"))
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--vs", help="another ztlpd, taking the jobs in turn")
    a = ap.parse_args()
    data = bytes(range(256)) * (a.mb * 4096)
    exes = [os.path.abspath(a.ztlpd)] + ([os.path.abspath(a.vs)] if a.vs else [])
    root = tempfile.mkdtemp(prefix="lpd-large-bench-")
    times = {e: [] for e in exes}
    try:
        for _ in range(a.rounds):
            for e in exes:
                times[e].append(one_job(e, root, data))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for e in exes:
        whole = statistics.median(t[0] for t in times[e])
        wait = statistics.median(t[1] for t in times[e])
        print("%s: %d MB job: whole %.2f s, last byte to last acknowledgement %.3f s (medians of %d)"
              % (e, a.mb, whole, wait, a.rounds))
    if a.vs:
        ratios = sorted(b[1] / t[1] for t, b in zip(times[exes[0]], times[exes[1]]))
        print("wait of the second / the first, pair by pair: median %.2f (min %.2f, max %.2f)"
              % (statistics.median(ratios), ratios[0], ratios[-1]))


if __name__ == "__main__":
    main()
