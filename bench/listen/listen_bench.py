#!/usr/bin/env python3
"""Raw TCP reception of many small jobs into capture files.

The engine in listen mode (-listen -vlevel=raw -f./net.prn) against a shell
loop that starts `nc -l` once per connection and writes it to a file, in the
same run.  Every job is a distinct payload; a run counts only when every job
arrived complete in a file of its own.  Prints jobs per second for both.

The engine gets its jobs in two batches of half each: the second after the
folder has been filled up to 3,000 captures, so that naming the next
capture is timed with many names taken; its time per job should stay
within 1.2 times the first batch's.

    bench/listen/setup            (once: netcat)
    bench/listen/listen_bench.py [build/tessara] [--jobs N]
"""
import argparse
import os
import shutil
import signal
import socket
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
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        names = [n for n in os.listdir(folder) if not n.startswith(".") and n not in before]
        if len(names) >= jobs:
            got = set()
            for n in names:
                with open(os.path.join(folder, n), "rb") as f:
                    got.add(f.read())
            if wanted <= got:
                return time.monotonic()
        time.sleep(0.05)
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


def timed_reception(port, jobs, out, stop, proc):
    """Seconds from the first job sent until every job is complete in `out`
    (None when some never were); the receiver is stopped either way."""
    try:
        wait_listening(port)
        start = time.monotonic()
        send_all(port, jobs)
        end = wait_complete(out, jobs, 60)
    finally:
        stop()
        proc.wait()
    return None if end is None else end - start


def two_batches(port, jobs, out, stop, proc):
    """Seconds per job of the first half of the jobs, into an empty folder,
    and of the second half once the folder holds 3,000 captures (None when
    some never arrived); the receiver is stopped either way."""
    half = jobs // 2
    try:
        wait_listening(port)
        start = time.monotonic()
        send_all(port, half)
        end = wait_complete(out, half, 60)
        if end is None:
            return None, None
        first = (end - start) / half
        # The captures are net.prn, net0001.prn, ...: the next names are taken.
        taken = len(os.listdir(out))
        for n in range(taken, CAPTURES):
            with open(os.path.join(out, "net%04d.prn" % n), "wb") as f:
                f.write(b"filler")
        before = set(os.listdir(out))
        start = time.monotonic()
        send_all(port, jobs - half, half)
        end = wait_complete(out, jobs - half, 60, half, before)
        return first, None if end is None else (end - start) / (jobs - half)
    finally:
        stop()
        proc.wait()


CAPTURES = 3000


def run_engine(exe, jobs, root):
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
    return two_batches(port, jobs, out, lambda: proc.send_signal(signal.SIGTERM), proc)


def run_netcat(jobs, root):
    out = os.path.join(root, "nc")
    os.makedirs(out)
    port = free_port()
    loop = 'i=0; while :; do nc -l 127.0.0.1 %d < /dev/null > "%s/job$i.prn"; i=$((i+1)); done' % (port, out)
    proc = subprocess.Popen(["/bin/sh", "-c", loop], start_new_session=True)
    return timed_reception(port, jobs, out, lambda: os.killpg(proc.pid, signal.SIGTERM), proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("engine", nargs="?", default=os.path.join(os.path.dirname(__file__), "../../build/tessara"))
    ap.add_argument("--jobs", type=int, default=2000)
    a = ap.parse_args()
    if not shutil.which("nc"):
        raise SystemExit("nc missing: run bench/listen/setup")
    root = tempfile.mkdtemp(prefix="listen-bench-")
    try:
        first, second = run_engine(os.path.abspath(a.engine), a.jobs, root)
        netcat = run_netcat(a.jobs, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    half = a.jobs // 2
    if first is None or second is None:
        print("%-16s %d jobs: NOT all complete" % ("tessara -listen", a.jobs))
    else:
        engine = first * half + second * (a.jobs - half)
        print("%-16s %d jobs complete in %.2f s: %.0f jobs/s" % ("tessara -listen", a.jobs, engine, a.jobs / engine))
        print("%-16s %.2f ms a job into an empty folder, %.2f ms with %d captures there: ratio %.2f (aim <= 1.2)"
              % ("", first * 1000, second * 1000, CAPTURES, second / first))
    if netcat is None:
        print("%-16s %d jobs: NOT all complete" % ("nc loop", a.jobs))
    else:
        print("%-16s %d jobs complete in %.2f s: %.0f jobs/s" % ("nc loop", a.jobs, netcat, a.jobs / netcat))
    if first is None or second is None or netcat is None:
        sys.exit(1)


if __name__ == "__main__":
    main()
