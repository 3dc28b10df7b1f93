"""What the reception benchmarks (raw TCP, LPD) share: a free loopback port
and the distinct payload of job i."""
import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def payload(i):
    return ("job %06d\n" % i).encode() + bytes((i * 7 + k) % 251 for k in range(240)) + b"\n"
