"""The Python host that exit_host.c is: it ends while the library has a job
open, each way a process ends.  argv: target mode library [tag]"""
import ctypes
import sys
import threading
import time

target, mode, path = sys.argv[1].encode(), sys.argv[2], sys.argv[3]
tag = sys.argv[4] if len(sys.argv) > 4 else "0"
first, again = f"first-{tag}\n".encode(), f"again-{tag}\n".encode()
lib = ctypes.CDLL(path)
libc = ctypes.CDLL(None)
printed_first, printed_again = threading.Event(), threading.Event()


def first_job():
    if target.startswith(b"PDF://"):
        lib.zt_set_output(target, len(target))
    else:
        lib.zt_set_printer(target)
    lib.zt_print_text(first, len(first), 0)
    printed_first.set()
    lib.zt_flush()


def exit_thread():
    first_job()
    lib.zt_print_text(again, len(again), 0)
    libc.exit(0)


def after_main():
    first_job()
    time.sleep(0.1)  # the main thread has gone by now
    lib.zt_print_text(again, len(again), 0)


def detached():
    first_job()
    lib.zt_print_text(again, len(again), 0)
    printed_again.set()
    while lib.zt_print_text(b" more", 5, 0) == 1:
        pass
    threading.Event().wait()


if mode == "return":
    first_job()
    lib.zt_print_text(again, len(again), 0)
elif mode == "exit-thread":
    t = threading.Thread(target=exit_thread)
    t.start()
    t.join()
    sys.exit(5)  # never: the thread ends the process
elif mode == "pthread-exit":
    threading.Thread(target=after_main).start()
    printed_first.wait()
    libc.pthread_exit(None)
elif mode == "detached":
    threading.Thread(target=detached, daemon=True).start()
    printed_again.wait()
elif mode == "dlclose":
    import _ctypes

    first_job()
    lib.zt_print_text(again, len(again), 0)
    _ctypes.dlclose(lib._handle)
elif mode == "quick-exit":
    first_job()
    lib.zt_print_text(again, len(again), 0)
    libc.quick_exit(0)
elif mode == "fork-exit":
    import os

    first_job()
    lib.zt_print_text(again, len(again), 0)
    child = os.fork()
    if child == 0:
        text = f"child-{tag}\n".encode()
        sys.exit(8 if lib.zt_print_text(text, len(text), 0) == 1 else 0)
    _, status = os.waitpid(child, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
else:
    sys.exit(2)
