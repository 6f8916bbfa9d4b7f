#!/usr/bin/python3
"""Writes a pcap of one LLDPDU from each of N neighbours (distinct source
MACs and chassis ids), the load of the discovery benchmark.

usage: disc_pcap.py OUT.pcap [N]
"""
import sys

from scapy.all import Ether, Raw, wrpcap


def tlv(t, value):
    n = len(value)
    return bytes([(t << 1) | (n >> 8), n & 0xff]) + value


def lldpdu(i):
    mac = bytes([0x02, 0x44, 0, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff])
    body = (tlv(1, b"\x04" + mac) + tlv(2, b"\x05" + b"port%d" % i) + tlv(3, b"\x00\x78") +
            tlv(5, b"neighbour-%d" % i) + tlv(6, b"bench device") + tlv(7, b"\x00\x14\x00\x10") +
            tlv(8, bytes([5, 1, 10, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, 2, 0, 0, 0, 1, 0])) +
            tlv(0, b""))
    return Ether(dst="01:80:c2:00:00:0e", src=":".join("%02x" % b for b in mac), type=0x88cc) / Raw(body)


def main():
    out = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    wrpcap(out, [lldpdu(i) for i in range(1, n + 1)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
