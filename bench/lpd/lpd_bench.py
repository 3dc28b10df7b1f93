#!/usr/bin/env python3
"""LPD reception of many small jobs into a queue that keeps its files.

ztlpd with one queue (DataToFile: each job's data file is kept, nothing is
started) against a plain single-threaded peer in the same run with the same
fsyncs as the server does for such a queue: accept, read each file of the
protocol, write the data file, fsync it and the folder, acknowledge.
One client sends every job over a connection of its own (queue, control
file, data file, each acknowledged).  Both run side by side for the whole
run and take the jobs in rounds, in turn (ztlpd first in one round, the
peer first in the next), so that both meet the same machine load; --rounds 1
sends all of ztlpd's jobs, then all of the peer's.  A run counts only when
every job's data arrived complete in a file of its own.  Prints jobs per
second for both.

    bench/lpd/lpd_bench.py [build/ztlpd] [--jobs N] [--rounds R]
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from net_jobs import free_port, payload  # noqa: E402  shared with the other reception benchmark


def expect_ack(c):
    b = c.recv(1)
    if b != b"\0":
        raise OSError("no acknowledgement: %r" % b)


def send_job(port, i):
    name = "dfA%03dbench" % (i % 1000)
    data = payload(i)
    control = ("Hbench\nPbench\nJjob%d\nl%s\n" % (i, name)).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
        c.sendall(b"\x02q\n")
        expect_ack(c)
        c.sendall(b"\x02%d cfA%03dbench\n" % (len(control), i % 1000))
        expect_ack(c)
        c.sendall(control + b"\0")
        expect_ack(c)
        c.sendall(b"\x03%d %s\n" % (len(data), name.encode()))
        expect_ack(c)
        c.sendall(data + b"\0")
        expect_ack(c)


def send_range(port, first, last):
    for i in range(first, last):
        send_job(port, i)


def wait_listening(port):
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    raise SystemExit("nothing listens on port %d" % port)


def complete(folder, jobs):
    """Every job's data in a file below the folder (a job the server has
    stored but not yet moved out of its own folder counts: it is on disk)."""
    wanted = {payload(i) for i in range(jobs)}
    got = set()
    for top, _, files in os.walk(folder):
        for n in files:
            if n.startswith(".") or n in ("ztlpd.job", "ztlpd.owners"):
                continue
            with open(os.path.join(top, n), "rb") as f:
                got.add(f.read())
    return wanted <= got


def start_ztlpd(exe, root, queue="DataToFile=1\n", service=""):
    """ztlpd serving queue q (by default one that keeps its files), in a
    folder of its own below root: (process, port, its work folder)."""
    work = tempfile.mkdtemp(prefix="ztlpd-", dir=root)
    spool = os.path.join(work, "spool")
    for sub in ("spool", "tmp", "config/tessara"):
        os.makedirs(os.path.join(work, sub))
    port = free_port()
    with open(os.path.join(work, "config/tessara/ztservices.ini"), "w") as f:
        f.write("[General]\nbench=\n[bench]\nType=2\nPort=%d\nQueues=q\nWorkDirectory=%s\n%s[_q]\n%s"
                % (port, spool, service, queue))
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"), TMPDIR=os.path.join(work, "tmp"))
    proc = subprocess.Popen([exe, "-q", "-service=bench"], cwd=work, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return proc, port, spool


def write_synced(path, body):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, body)
    os.fsync(fd)
    os.close(fd)


def sync_folder(folder):
    d = os.open(folder, os.O_RDONLY)
    os.fsync(d)
    os.close(d)


def peer_loop(listener, folder, stop):
    """Accept, read, fsync, acknowledge: one connection after the other."""
    n = 0
    while not stop.is_set():
        try:
            c, _ = listener.accept()
        except OSError:
            return
        with c:
            f = c.makefile("rb")
            if f.readline() == b"":
                continue
            c.sendall(b"\0")
            while True:
                line = f.readline()
                if not line:
                    break
                count = int(line[1:].split(b" ")[0])
                c.sendall(b"\0")
                body = f.read(count + 1)[:count]
                if line[0] == 3:
                    write_synced(os.path.join(folder, "job%d" % n), body)
                    n += 1
                    sync_folder(folder)
                c.sendall(b"\0")


def start_peer(root):
    """The peer loop on a thread of its own: (stop, listener, port, folder)."""
    folder = os.path.join(root, "peer")
    os.makedirs(folder)
    listener = socket.socket()
    port = free_port()
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    stop = threading.Event()
    threading.Thread(target=peer_loop, args=(listener, folder, stop), daemon=True).start()
    return stop, listener, port, folder


def timed(port, first, last):
    start = time.monotonic()
    send_range(port, first, last)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ztlpd", nargs="?", default=os.path.join(os.path.dirname(__file__), "../../build/ztlpd"))
    ap.add_argument("--jobs", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=10)
    a = ap.parse_args()
    rounds = max(1, min(a.rounds, a.jobs))
    root = tempfile.mkdtemp(prefix="lpd-bench-")
    server = peer = 0.0
    ratios = []
    try:
        proc, server_port, spool = start_ztlpd(os.path.abspath(a.ztlpd), root)
        stop, listener, peer_port, folder = start_peer(root)
        try:
            for r in range(rounds):
                first, last = a.jobs * r // rounds, a.jobs * (r + 1) // rounds
                if r % 2 == 0:
                    s = timed(server_port, first, last)
                    p = timed(peer_port, first, last)
                else:
                    p = timed(peer_port, first, last)
                    s = timed(server_port, first, last)
                server += s
                peer += p
                ratios.append(p / s)
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait()
            stop.set()
            listener.close()
        server_ok = complete(spool, a.jobs)
        peer_ok = complete(folder, a.jobs)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for name, t, ok in (("ztlpd", server, server_ok), ("fsync loop", peer, peer_ok)):
        if not ok:
            print("%-12s %d jobs: NOT all complete" % (name, a.jobs))
        else:
            print("%-12s %d jobs complete in %.2f s: %.0f jobs/s" % (name, a.jobs, t, a.jobs / t))
    if not server_ok or not peer_ok:
        sys.exit(1)
    ratios.sort()
    print("ztlpd / fsync loop: %.2f (rounds of %d jobs: min %.2f, median %.2f, max %.2f)"
          % (peer / server, a.jobs // rounds, ratios[0], ratios[len(ratios) // 2], ratios[-1]))


if __name__ == "__main__":
    main()
