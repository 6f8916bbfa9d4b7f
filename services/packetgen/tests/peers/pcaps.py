#!/usr/bin/env python3
"""Writes the capture files of the replay tests from the pcap byte tables.

  pcaps.py frames FILE N STEP_US      N UDP frames STEP_US apart (classic)
  pcaps.py swapped FILE               the same, other byte order
  pcaps.py big FILE                   a record of 3000 captured bytes, then one
                                      of 100
  pcaps.py backwards FILE             records stamped earlier than the first
  pcaps.py short FILE                 a record of 60 captured of 1514 wire bytes
  pcaps.py refused FILE N I...        N frames as `frames` with 1000 us steps,
                                      those at the indexes I 1600 bytes long
                                      (more than a 1500-byte MTU takes)
  pcaps.py bytes FILE                 every frame's bytes as hex, one a line
"""
import struct
import sys


def frame(i, size=100):
    eth = bytes.fromhex("ffffffffffff020000000001") + b"\x08\x00"
    body = bytes([(i + k) & 0xFF for k in range(size - len(eth))])
    return eth + body


def write(path, records, endian="<", magic=0xA1B2C3D4):
    with open(path, "wb") as f:
        f.write(struct.pack(endian + "IHHiIII", magic, 2, 4, 0, 0, 65535, 1))
        for sec, usec, data, wire in records:
            f.write(struct.pack(endian + "IIII", sec, usec, len(data), wire))
            f.write(data)


def read(path):
    data = open(path, "rb").read()
    out = []
    at = 24
    while at + 16 <= len(data):
        _, _, cap, _ = struct.unpack("<IIII", data[at:at + 16])
        out.append(data[at + 16:at + 16 + cap])
        at += 16 + cap
    return out


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode in ("frames", "swapped"):
        n = int(sys.argv[3]) if len(sys.argv) > 3 else 10
        step = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
        recs = []
        for i in range(n):
            t = 1000000 + i * step
            f = frame(i)
            recs.append((t // 1000000, t % 1000000, f, len(f)))
        write(path, recs, ">" if mode == "swapped" else "<")
    elif mode == "refused":
        n, long_ones = int(sys.argv[3]), {int(a) for a in sys.argv[4:]}
        recs = []
        for i in range(n):
            t = 1000000 + i * 1000
            f = frame(i, 1600 if i in long_ones else 100)
            recs.append((t // 1000000, t % 1000000, f, len(f)))
        write(path, recs)
    elif mode == "backwards":
        # Stamped 5 s, then earlier: 1 s and 1.001 s.
        write(path, [(5, 0, frame(1), 100), (1, 0, frame(2), 100), (1, 1000, frame(3), 100)])
    elif mode == "big":
        big = frame(1, 3000)
        write(path, [(1, 0, big, len(big)), (1, 1000, frame(2), 100)])
    elif mode == "short":
        write(path, [(1, 0, frame(3, 60), 1514)])
    elif mode == "bytes":
        for f in read(path):
            print(f.hex())


if __name__ == "__main__":
    main()
