#!/usr/bin/python3
"""Own discovery datagrams, good and malformed, written from the byte layout:
u32 little-endian sequence number, then entries of u16 big-endian type, u16
big-endian value length and the value. Sent as IPv4 broadcasts to UDP 5678
from a MAC of their own each, out of the interface named first.

usage: own_frames.py IFACE CASE...   (CASE names below; 'list' prints them)
"""
import struct
import sys

from scapy.all import Ether, IP, UDP, Raw, sendp  # noqa: E402


def entry(t, value):
    return struct.pack(">HH", t, len(value)) + value


def identity(name):
    return entry(5, name.encode())


def datagram(seq, *entries):
    return struct.pack("<I", seq) + b"".join(entries)


def cases():
    sysid = entry(11, b"SYSID-X")
    return {
        "good": datagram(7, identity("good"), sysid, entry(10, struct.pack("<I", 4242))),
        "trail1": datagram(7, identity("trail1"), sysid) + b"\x00",
        "trail2": datagram(7, identity("trail2"), sysid) + b"\x00\x05",
        "trail3": datagram(7, identity("trail3"), sysid) + b"\x00\x05\x00",
        "pastend": datagram(7, identity("pastend"), sysid) + struct.pack(">HH", 8, 40) + b"abc",
        "request": datagram(7, identity("request"), sysid, entry(6, b"")),
        "types18": datagram(7, identity("types18"), sysid, entry(18, b"x" * 9), entry(300, b"")),
        "ownid": datagram(7, identity("ownid"), entry(11, b"SYSID-A")),
        "oversized": datagram(7, identity("oversized"), sysid, entry(40, b"z" * 1100)),
        "shortuptime": datagram(7, identity("shortuptime"), sysid, entry(10, b"\x01\x02")),
        "lastwins": datagram(7, identity("first"), identity("lastwins"), sysid),
        "seqzero": datagram(0, identity("seqzero"), sysid),
    }


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "list":
        print(" ".join(cases()))
        return 0
    iface, names = sys.argv[1], sys.argv[2:]
    all_cases = cases()
    frames = []
    for i, name in enumerate(names):
        payload = all_cases[name]
        mac = "02:33:00:00:00:%02x" % (list(all_cases).index(name) + 1)
        frames.append(Ether(dst="ff:ff:ff:ff:ff:ff", src=mac) /
                      IP(src="10.53.0.%d" % (100 + i), dst="255.255.255.255", ttl=64) /
                      UDP(sport=5678, dport=5678) / Raw(payload))
    sendp(frames, iface=iface, verbose=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
