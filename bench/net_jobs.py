"""What the reception benchmarks (raw TCP, LPD) share: a free loopback port
and the distinct payload of job i."""
import fcntl
import os
import random
import socket

# The locks that hold the ports this process took, as the tests hold theirs:
# each goes with the process.
_held = []


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    """A free loopback port below the kernel's automatic range: a port in
    that range may be handed to a client as its own end while the server is
    not listening yet, and the client then connects to itself and its job
    is lost.  Marked, as the tests mark theirs, with a lock on a file named
    by its number, so that benchmarks and tests run at once never share one."""
    high = _ephemeral_low() - 1
    low = max(1024, high - 12000)
    locks = "/tmp/tessara-test-ports-%d" % os.getuid()
    os.makedirs(locks, exist_ok=True)
    pick = random.Random(os.getpid() ^ int.from_bytes(os.urandom(4), "little"))
    for _ in range(2000):
        port = pick.randint(low, high)
        fd = os.open(os.path.join(locks, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if _bindable(port):
            _held.append(fd)
            return port
        os.close(fd)
    raise RuntimeError("no free port below %d" % (high + 1))


def payload(i):
    return ("job %06d\n" % i).encode() + bytes((i * 7 + k) % 251 for k in range(240)) + b"\n"
