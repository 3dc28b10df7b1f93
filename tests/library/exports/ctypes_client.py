"""libztdll.so from Python through ctypes: the debug text's buffer protocol,
the e-mail settings, output targets, and UTF-8 text that reaches the page
unchanged although the library writes it in pieces of 255 bytes."""
import ctypes
import os
import socket
import subprocess
import sys
import tempfile
import unittest

LIBRARY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "libztdll.so"


class Sink:
    """An SMTP sink on loopback that keeps what it receives."""

    def __init__(self):
        from aiosmtpd.controller import Controller

        self.messages = []

        class Handler:
            async def handle_DATA(handler, server, session, envelope):
                self.messages.append(envelope)
                return "250 OK"

        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port)
        self.controller.start()

    def stop(self):
        self.controller.stop()


class LibraryFromPython(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        home = os.path.join(self.dir.name, "home")
        os.makedirs(home)
        os.environ["HOME"] = home
        os.environ["TMPDIR"] = self.dir.name
        os.chdir(self.dir.name)
        self.lib = ctypes.CDLL(LIBRARY)

    def call(self, name, text, *more):
        data = text.encode() if isinstance(text, str) else text
        return getattr(self.lib, name)(data, len(data), *more)

    def pdf_text(self, name):
        return subprocess.run(["pdftotext", name, "-"], capture_output=True, text=True).stdout

    def test_everything_in_one_process(self):
        # The library keeps its state for the process: one load, the cases in turn.
        lib = self.lib
        self.call("zt_set_logging", os.path.join(self.dir.name, "ztdll.log"))

        # The debug text: the size needed, refused one byte short, then copied.
        n = lib.zt_get_debug(None, 0)
        self.assertGreater(n, 1)
        buffer = ctypes.create_string_buffer(b"\x55" * (n + 4), n + 4)
        self.assertEqual(lib.zt_get_debug(buffer, n - 1), -1)
        self.assertEqual(buffer.raw, b"\x55" * (n + 4))
        self.assertEqual(lib.zt_get_debug(buffer, n), n)
        self.assertIn(b"ZTDLL version 3.3", buffer.value)
        self.assertEqual(len(buffer.value), n - 1)
        # Reading does not clear it.
        self.assertGreaterEqual(lib.zt_get_debug(None, 0), n)

        version = ctypes.create_string_buffer(8)
        self.assertEqual(lib.zt_get_version(version, 8), 4)
        self.assertEqual(version.value, b"3.3")

        # An unknown type makes the result 0, yet the valid items are taken:
        # the send goes by SMTP to the server and port given.
        sink = Sink()
        try:
            settings = f"x?type=SMTP?server=127.0.0.1?port={sink.port}?type=GROUPWISE"
            self.assertEqual(self.call("zt_set_email", settings), 0)
            self.assertEqual(self.call("zt_send_email", "x?email=to@example.com?emailsubject=From Python"), 1)
        finally:
            sink.stop()
        self.assertEqual(len(sink.messages), 1)
        self.assertIn(b"Subject: From Python", sink.messages[0].content)

        self.assertEqual(self.call("zt_set_output", "http://x"), 0)

        # 600 bytes of UTF-8 whose 255-byte borders fall inside characters.
        text = "ab" + "é" * 150 + "€" * 99 + "z"
        self.assertEqual(len(text.encode()), 600)
        self.assertEqual(self.call("zt_set_output", "PDF://./utf8.pdf"), 1)
        self.assertEqual(self.call("zt_print_text", text, 3), 1)
        self.assertEqual(lib.zt_flush(), -1)
        printed = "".join(self.pdf_text("utf8.pdf").split())
        self.assertEqual(printed, text)

    def test_questions_after_a_flush_leave_the_finished_file(self):
        # A host of its own that ends as Python ends: the file is read after
        # the library's end has run.
        host = (
            "import ctypes, sys\n"
            "lib = ctypes.CDLL(sys.argv[1])\n"
            "target = b'PDF://./r1.pdf'\n"
            "print(lib.zt_set_output(target, len(target)), lib.zt_print_text(b'Hello lib', 9, 0), lib.zt_flush())\n"
            "wide = (ctypes.c_uint16 * 3)(65, 66, 67)\n"
            "printer = ctypes.create_string_buffer(256)\n"
            "print(lib.zt_device_caps(8) > 0, lib.zt_measure_text_w(wide, 3) > 0, lib.zt_eject_page(),\n"
            "      lib.zt_get_printer(printer, 256) > 0)\n"
        )
        run = subprocess.run([sys.executable, "-c", host, LIBRARY], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "1 1 -1\nTrue True 1 True\n")
        self.assertEqual(self.pdf_text("r1.pdf").strip(), "Hello lib")
        info = subprocess.run(["pdfinfo", "r1.pdf"], capture_output=True, text=True).stdout
        self.assertRegex(info, r"Pages:\s+1\n")


if __name__ == "__main__":
    unittest.main()
