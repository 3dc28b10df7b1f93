#!/usr/bin/env python3
"""Raw TCP reception of many small jobs into capture files.

The engine in listen mode (-listen -vlevel=raw -f./net.prn) against a shell
loop that starts `nc -l` once per connection and writes it to a file.  Both
run side by side and take the jobs in rounds, in turn (the engine first in
one round, the loop first in the next), so that both meet the same machine
load.  Every job is a distinct payload; a round counts only when every job
of it arrived complete in a file of its own.  Prints jobs per second for
both and their ratio.

The engine's second half of the rounds runs once its folder has been
filled up to 3,000 captures, so that naming the next capture is timed with
many names taken; its time per job should stay within 1.2 times the first
half's.

    bench/listen/setup            (once: netcat)
    bench/listen/listen_bench.py [build/tessara] [--jobs N] [--rounds R]
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from net_jobs import free_port, payload  # noqa: E402  shared with the other reception benchmark


def send_all(port, jobs, first=0):
    """Each job is sent, its sending side closed, and the peer's close awaited:
    a job counts as handed over only once the peer has taken all of it."""
    for i in range(first, first + jobs):
        data = payload(i)
        for attempt in range(20000):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
                    c.sendall(data)
                    c.shutdown(socket.SHUT_WR)
                    while c.recv(4096):
                        pass
                break
            except OSError:  # refused, reset or closed early: sent again
                time.sleep(0.0002)  # the peer is between two connections
        else:
            raise SystemExit("could not reach port %d for job %d" % (port, i))


def wait_complete(folder, jobs, timeout, first=0, before=()):
    """The time at which the folder holds every payload of jobs first..
    first + jobs - 1 in files of their own, beside the files named in
    `before`, or None."""
    wanted = {payload(i) for i in range(first, first + jobs)}
    got = set()
    read = set()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for n in os.listdir(folder):
            if n.startswith(".") or n in before or n in read:
                continue
            with open(os.path.join(folder, n), "rb") as f:
                data = f.read()
            # A capture still being written is read again next time.
            if data in wanted:
                got.add(data)
                read.add(n)
        if wanted <= got:
            return time.monotonic()
        time.sleep(0.005)
    return None


def wait_listening(port):
    """Until something holds the port, without connecting (a connection
    would be a job)."""
    for _ in range(500):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return
        time.sleep(0.01)


CAPTURES = 3000


class Receiver:
    """One side of the benchmark: a port, the folder its captures land in,
    and the seconds each of its rounds took."""

    def __init__(self, name, port, out, stop, proc):
        self.name, self.port, self.out, self.stop, self.proc = name, port, out, stop, proc
        self.times = []

    def round(self, jobs, first):
        # The loop's next file is made, empty, before its connection comes.
        before = {n for n in os.listdir(self.out) if os.path.getsize(os.path.join(self.out, n)) > 0}
        start = time.monotonic()
        send_all(self.port, jobs, first)
        end = wait_complete(self.out, jobs, 60, first, before)
        if end is None:
            raise SystemExit("%s: the jobs of a round did not all arrive" % self.name)
        self.times.append(end - start)

    def close(self):
        self.stop()
        self.proc.wait()


def start_engine(exe, root):
    work = os.path.join(root, "engine")
    for sub in ("work", "tmp", "config/tessara"):
        os.makedirs(os.path.join(work, sub))
    with open(os.path.join(work, "config/tessara/ztservices.ini"), "w") as f:
        f.write("[General]\nbench=\n[bench]\nType=0\nSnmpPort=0\n")
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"), TMPDIR=os.path.join(work, "tmp"))
    port = free_port()
    out = os.path.join(work, "work")
    proc = subprocess.Popen([exe, "-q", "-service=bench", "-listen", "-port=%d" % port, "-vlevel=raw", "-f./net.prn"],
                            cwd=out, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port)
    return Receiver("tessara -listen", port, out, lambda: proc.send_signal(signal.SIGTERM), proc)


def start_netcat(root):
    out = os.path.join(root, "nc")
    os.makedirs(out)
    port = free_port()
    loop = 'i=0; while :; do nc -l 127.0.0.1 %d < /dev/null > "%s/job$i.prn"; i=$((i+1)); done' % (port, out)
    proc = subprocess.Popen(["/bin/sh", "-c", loop], start_new_session=True)
    wait_listening(port)
    return Receiver("nc loop", port, out, lambda: os.killpg(proc.pid, signal.SIGTERM), proc)


def fill_captures(folder):
    # The captures are net.prn, net0001.prn, ...: the next names are taken.
    taken = len(os.listdir(folder))
    for n in range(taken, CAPTURES):
        with open(os.path.join(folder, "net%04d.prn" % n), "wb") as f:
            f.write(b"filler")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("engine", nargs="?", default=os.path.join(os.path.dirname(__file__), "../../build/tessara"))
    ap.add_argument("--jobs", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=10, help="rounds in turn, at least 2 (default 10)")
    a = ap.parse_args()
    if not shutil.which("nc"):
        raise SystemExit("nc missing: run bench/listen/setup")
    rounds = max(2, a.rounds)
    per_round = max(1, a.jobs // rounds)
    root = tempfile.mkdtemp(prefix="listen-bench-")
    receivers = []
    try:
        engine = start_engine(os.path.abspath(a.engine), root)
        receivers.append(engine)
        netcat = start_netcat(root)
        receivers.append(netcat)
        first = 0
        for r in range(rounds):
            if r == rounds // 2:
                fill_captures(engine.out)
            for side in (receivers if r % 2 == 0 else receivers[::-1]):
                side.round(per_round, first)
            first += per_round
    finally:
        for side in receivers:
            side.close()
        shutil.rmtree(root, ignore_errors=True)
    total = per_round * rounds
    for side in receivers:
        seconds = sum(side.times)
        print("%-16s %d jobs in %d rounds, %.2f s: %.0f jobs/s" % (side.name, total, rounds, seconds, total / seconds))
    half = rounds // 2
    empty = sum(engine.times[:half]) / (per_round * half)
    full = sum(engine.times[half:]) / (per_round * (rounds - half))
    print("%-16s %.2f ms a job into an empty folder, %.2f ms with %d captures there: ratio %.2f (aim <= 1.2)"
          % ("", empty * 1000, full * 1000, CAPTURES, full / empty))
    pairs = [n / e for e, n in zip(engine.times, netcat.times)]
    print("%-16s engine / nc loop, jobs per second: %.2f overall, per round min %.2f median %.2f max %.2f"
          % ("", sum(netcat.times) / sum(engine.times), min(pairs), statistics.median(pairs), max(pairs)))


if __name__ == "__main__":
    main()
