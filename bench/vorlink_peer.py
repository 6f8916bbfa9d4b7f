#!/usr/bin/python3
"""Throughput and echo latency through a serial-to-TCP forwarder.

vorlink_peer.py MODE PORT FAR_END [MIB] [ROUNDS]

MODE raw or telnet (telnet: IAC bytes doubled towards the forwarder and
undoubled from it; no option is negotiated). FAR_END is the far end of the
pty pair the forwarder serves. Prints one line:
  up=<bytes/s pty->tcp> down=<bytes/s tcp->pty> p50=<us> p99=<us>
"""
import os
import select
import socket
import sys
import threading
import time

mode, port, far_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
mib = int(sys.argv[4]) if len(sys.argv) > 4 else 64
rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 2000
total = mib << 20
block = bytes((i * 7) & 0x7f for i in range(65536))  # no 255: same bytes in both modes

far = os.open(far_path, os.O_RDWR | os.O_NOCTTY)
s = socket.create_connection(("127.0.0.1", port), 5)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
# A Telnet server may open with its own option requests: left unanswered
# and dropped before the measurement.
end = time.monotonic() + 0.5
while time.monotonic() < end:
    r, _, _ = select.select([s], [], [], 0.1)
    if r:
        s.recv(4096)


def pump_write(write, n):
    left = n
    while left > 0:
        chunk = block[: min(len(block), left)]
        w = write(chunk)
        left -= w


def drain(read, n):
    got = 0
    while got < n:
        d = read(min(1 << 16, n - got))
        if not d:
            raise SystemExit("closed after %d bytes" % got)
        got += len(d)


# pty -> TCP
t = threading.Thread(target=pump_write, args=(lambda b: os.write(far, b), total))
t0 = time.monotonic()
t.start()
drain(s.recv, total)
up = total / (time.monotonic() - t0)
t.join()

# TCP -> pty
t = threading.Thread(target=pump_write, args=(lambda b: s.send(b), total))
t0 = time.monotonic()
t.start()
drain(lambda n: os.read(far, n), total)
down = total / (time.monotonic() - t0)
t.join()

# 1-byte echo through the far end
lat = []
for i in range(rounds):
    b = bytes([0x41 + i % 26])
    t0 = time.perf_counter_ns()
    s.send(b)
    select.select([far], [], [], 5)
    c = os.read(far, 1)
    os.write(far, c)
    r = s.recv(1)
    lat.append((time.perf_counter_ns() - t0) / 1000)
    if r != b:
        raise SystemExit("echo mismatch")
lat.sort()
print("up=%d down=%d p50=%.0f p99=%.0f" % (up, down, lat[len(lat) // 2], lat[int(len(lat) * 0.99)]))
