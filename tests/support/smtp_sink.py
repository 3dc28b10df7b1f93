#!/usr/bin/python3
"""An SMTP sink for the mail tests and benchmarks (aiosmtpd), on loopback.

Every message it takes is written to the folder as msg-N.eml (the data as
received) and msg-N.env (the envelope: "from <addr>" then one "to <addr>"
line per recipient).  Prints "PORT <n>" once it listens, then runs until it
is killed.

  smtp_sink.py DIR [--smtps CERT KEY] [--starttls CERT KEY] [--login USER PASS]
"""
import argparse
import asyncio
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.folder, "msg-%d" % n)
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".env", "w") as f:
            f.write("from %s\n" % envelope.mail_from)
            for r in envelope.rcpt_tos:
                f.write("to %s\n" % r)
        os.rename(base + ".tmp", base + ".eml")
        return "250 Message accepted for delivery"


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    p = argparse.ArgumentParser()
    p.add_argument("folder")
    p.add_argument("--smtps", nargs=2)
    p.add_argument("--starttls", nargs=2)
    p.add_argument("--login", nargs=2)
    a = p.parse_args()

    kwargs = {"data_size_limit": 256 * 1024 * 1024}
    ssl_context = None
    if a.smtps:
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_context.load_cert_chain(*a.smtps)
    if a.starttls:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(*a.starttls)
        kwargs["tls_context"] = tls
        kwargs["require_starttls"] = True
    if a.login:
        user, password = a.login[0].encode(), a.login[1].encode()

        def check(server, session, envelope, mechanism, data):
            ok = getattr(data, "login", None) == user and getattr(data, "password", None) == password
            return AuthResult(success=ok)

        kwargs["authenticator"] = check
        kwargs["auth_required"] = True
        kwargs["auth_require_tls"] = True

    for attempt in range(20):
        port = free_port()
        controller = Controller(Sink(a.folder), hostname="127.0.0.1", port=port, ssl_context=ssl_context, **kwargs)
        try:
            controller.start()
            break
        except Exception:
            if attempt == 19:
                raise
    print("PORT %d" % port, flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
