#!/usr/bin/env python3
"""Floods a conntrack sync backup from addresses that are not its master:
well-formed data records for entries UDP 10.98.<a>.<b>:2000 -> 10.98.255.1:3000,
greetings and negative acknowledgements, damaged and truncated records,
oversized datagrams and random bytes, for a number of seconds.

    ctsync_flood.py <backup address> <seconds> <source address>...

Prints the number of datagrams sent."""
import os
import random
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ctsync_script import PORT, attr, record, tuple_attr  # noqa: E402


def foreign_entry(n):
    src = "10.98.%d.%d" % ((n >> 8) & 0xff, n & 0xff or 1)
    return (tuple_attr(1, src, "10.98.255.1", 2000, 3000) + tuple_attr(2, "10.98.255.1", src, 3000, 2000)
            + attr(3, struct.pack(">I", 0x8)) + attr(7, struct.pack(">I", 120)))


def main():
    backup, seconds, sources = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    socks = []
    for own in sources:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 255)
        s.bind((own, PORT))
        s.setblocking(False)
        socks.append(s)
    rnd = random.Random(7)
    sent, n, seq = 0, 0, 1
    deadline = time.time() + seconds
    while time.time() < deadline:
        for s in socks:
            n += 1
            seq += 1
            kind = n % 6
            if kind == 0:
                payload = record(1, seq, [(1, 0, foreign_entry(n + i)) for i in range(8)])
            elif kind == 1:
                payload = record(0, seq, [(7, 0, b""), (9, 0, attr(1, struct.pack(">H", 1472)))])
            elif kind == 2:
                payload = record(0, seq, [(3, 0, struct.pack(">I", rnd.randrange(1 << 32)))])
            elif kind == 3:
                payload = record(1, seq, [(1, 0, foreign_entry(n))], crc_ok=False)[:rnd.randrange(1, 40)]
            elif kind == 4:
                payload = bytes(rnd.randrange(256) for _ in range(rnd.choice((1, 12, 1400, 9000))))
            else:
                payload = record(1, seq, [(1, 0, foreign_entry(n)) for _ in range(100)])
            try:
                s.sendto(payload, (backup, PORT))
                sent += 1
            except (BlockingIOError, OSError):
                pass
    print(sent, flush=True)


if __name__ == "__main__":
    main()
