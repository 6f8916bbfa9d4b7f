#!/usr/bin/env python3
"""An internal UDP endpoint for the VANTELAT suite: one socket per local
port sends a greeting to each destination, then every datagram received
is logged as "LOCALPORT FROMIP:FROMPORT PAYLOAD" until the time is up.

udp_peer.py LOG SECONDS PORT=HOST:PORT[,HOST:PORT...] [PORT=...]
"""
import select
import socket
import sys
import time


def main():
    log = open(sys.argv[1], "a", buffering=1)
    end = time.monotonic() + float(sys.argv[2])
    socks = {}
    for spec in sys.argv[3:]:
        port, dests = spec.split("=", 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", int(port)))
        socks[s] = int(port)
        for d in filter(None, dests.split(",")):
            host, dport = d.rsplit(":", 1)
            s.sendto(b"hello-%d" % int(port), (host, int(dport)))
    log.write("ready\n")
    while time.monotonic() < end:
        ready, _, _ = select.select(list(socks), [], [], 0.2)
        for s in ready:
            data, (ip, port) = s.recvfrom(2048)
            log.write("%d %s:%d %s\n" % (socks[s], ip, port, data.decode(errors="replace")))


main()
