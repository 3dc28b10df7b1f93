#!/usr/bin/env python3
"""Times the engine mailing a 5 MB attachment to an SMTP sink on loopback
against curl --upload-file of a message of the same size to the same sink,
in the same run, and prints the ratio.

    bench/email/setup                        (installs the sink and curl, as root)
    bench/email/email_bench.py [build/tessara]

Exits 1 when a run fails or the sink did not get every message."""
import base64
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 5 * 1024 * 1024
RUNS = 7
HERE = os.path.dirname(os.path.abspath(__file__))
SINK = os.path.join(HERE, "..", "..", "tests", "support", "smtp_sink.py")


def timed(argv, cwd, env):
    start = time.monotonic()
    rc = subprocess.call(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start, rc


def main():
    engine = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build", "tessara"))
    work = tempfile.mkdtemp(prefix="tessara-email-bench-")
    sink_dir = os.path.join(work, "sink")
    os.makedirs(sink_dir)
    os.makedirs(os.path.join(work, "config", "tessara"))
    sink = subprocess.Popen(["/usr/bin/python3", SINK, sink_dir], stdout=subprocess.PIPE, text=True)
    try:
        line = sink.stdout.readline()
        if not line.startswith("PORT "):
            print("the SMTP sink did not start (bench/email/setup installs it)")
            return 1
        port = int(line.split()[1])
        data = os.urandom(SIZE)
        with open(os.path.join(work, "big.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(work, "smtp.profile"), "w") as f:
            f.write("[Profile]\ntype=3\n[Email]\ntype=SMTP\nserver=127.0.0.1\nport=%d\n"
                    "fromaddress=bench@example.test\nto=sink@example.test\nsubject=Bench\n"
                    "notes=5 MB attached\nretain-emailed-files=1\n" % port)
        # The peer's message: the same file in the same base64 lines.
        body = base64.encodebytes(data).replace(b"\n", b"\r\n")
        message = (b"From: bench@example.test\r\nTo: sink@example.test\r\nSubject: Bench\r\nMIME-Version: 1.0\r\n"
                   b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                   b"5 MB attached\r\n--b\r\nContent-Type: application/octet-stream\r\n"
                   b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"big.bin\"\r\n\r\n"
                   + body + b"--b--\r\n")
        with open(os.path.join(work, "message.eml"), "wb") as f:
            f.write(message)
        env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"),
                   TMPDIR=work, LC_ALL="C.UTF-8")
        env.pop("DISPLAY", None)
        engine_argv = [engine, "-q", "-profile=./smtp.profile", "big.bin"]
        curl_argv = ["curl", "-s", "--url", "smtp://127.0.0.1:%d" % port, "--mail-from", "bench@example.test",
                     "--mail-rcpt", "sink@example.test", "--upload-file", "message.eml"]
        ours, theirs = [], []
        for _ in range(RUNS):
            for argv, times in ((engine_argv, ours), (curl_argv, theirs)):
                seconds, rc = timed(argv, work, env)
                if rc != 0:
                    print("run failed (%d): %s" % (rc, " ".join(argv)))
                    return 1
                times.append(seconds)
        got = len([n for n in os.listdir(sink_dir) if n.endswith(".eml")])
        if got != 2 * RUNS:
            print("the sink got %d of %d messages" % (got, 2 * RUNS))
            return 1
        sizes = sorted(os.path.getsize(os.path.join(sink_dir, n)) for n in os.listdir(sink_dir) if n.endswith(".eml"))
        a, b = statistics.median(ours), statistics.median(theirs)
        print("5 MB attachment by SMTP to a loopback sink, median of %d runs" % RUNS)
        print("  tessara (message built and sent):  %.3f s" % a)
        print("  curl --upload-file (same size):    %.3f s" % b)
        print("  message sizes: %d to %d bytes" % (sizes[0], sizes[-1]))
        print("  ratio tessara / curl: %.2f" % (a / b))
        return 0
    finally:
        sink.terminate()
        sink.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
