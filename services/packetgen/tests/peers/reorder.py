#!/usr/bin/env python3
"""A relay that reorders: every frame read on IN goes out on OUT, each pair
swapped (the second of a pair first). A frame left alone for 50 ms goes on
by itself. Runs until killed.

  reorder.py IN OUT
"""
import select
import sys

from scapy.all import conf


def main():
    rx = conf.L2listen(iface=sys.argv[1])
    tx = conf.L2socket(iface=sys.argv[2])
    held = None
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select([rx], [], [], 0.05)
        if not ready:
            if held is not None:
                tx.send(held)
                held = None
            continue
        pkt = rx.recv()
        if pkt is None:
            continue
        if held is None:
            held = pkt
        else:
            tx.send(pkt)
            tx.send(held)
            held = None


if __name__ == "__main__":
    main()
