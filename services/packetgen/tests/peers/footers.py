#!/usr/bin/env python3
"""Reads a capture (tcpdump -w) with scapy and checks the generator's frames
from the byte tables: lengths in [min, max), the UDP source port within its
range, and every footer field (magic, checksum, run id, stream, sequence
from 1 in order, time stamp). Prints one line "ok N" or the first fault."""
import struct
import sys

from scapy.all import rdpcap


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def main():
    path, lo, hi, run_id, stream, sport_lo, sport_hi = sys.argv[1:8]
    lo, hi, run_id, stream = int(lo), int(hi), int(run_id), int(stream)
    sport_lo, sport_hi = int(sport_lo), int(sport_hi)
    frames = [bytes(p) for p in rdpcap(path)]
    frames = [f for f in frames if len(f) >= 60 and f[-18:-16] == b"\x12\x35"]
    seq_prev = 0
    stamps = []
    for f in frames:
        if not lo <= len(f) < hi and not (lo == hi == len(f)):
            return "length %d outside [%d, %d)" % (len(f), lo, hi)
        sport = struct.unpack("!H", f[34:36])[0]
        if not sport_lo <= sport <= sport_hi:
            return "source port %d outside %d-%d" % (sport, sport_lo, sport_hi)
        foot = f[-18:]
        field = struct.unpack("!H", foot[2:4])[0]
        covered = struct.unpack("!H", foot[8:10])[0]
        if field:
            tail = bytearray(f[len(f) - covered:])
            off = len(tail) - 16
            tail[off:off + 2] = b"\0\0"
            c = csum(bytes(tail)) or 0xFFFF
            if c != field:
                return "footer checksum %04x, computed %04x" % (field, c)
        if foot[6] != run_id:
            return "run id %d" % foot[6]
        if foot[7] != stream:
            return "stream %d" % foot[7]
        seq = struct.unpack("!I", foot[10:14])[0]
        if seq != seq_prev + 1:
            return "sequence %d after %d" % (seq, seq_prev)
        seq_prev = seq
        stamps.append(struct.unpack("!I", foot[14:18])[0])
    if not stamps or any(s == 0 for s in stamps):
        return "no time stamps"
    return "ok %d" % len(frames)


if __name__ == "__main__":
    print(main())
