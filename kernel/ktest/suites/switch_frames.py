#!/usr/bin/env python3
"""Raw Ethernet frames for the switch suite's external-link checks.

  switch_frames.py send IFACE TAG|- ETHERTYPE   one frame: broadcast, with the
      8-byte 0x893F tag carrying link number TAG (hex) unless TAG is "-",
      then ETHERTYPE (hex) and a payload
  switch_frames.py recv IFACE ETHERTYPE SECONDS READY  waits for a frame of
      that EtherType (hex) carrying the payload of "send" and prints its
      bytes 12-19 in hex; exit 1 on
      time-out. Creates the file READY once it listens.
"""
import socket
import sys
import time


MARK = b"ombrelix-exteth"


def send(iface, tag, ethertype):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    frame = b"\xff" * 6 + bytes.fromhex("02990000aa01")
    if tag != "-":
        n = int(tag, 16)
        frame += bytes([0x89, 0x3F, 0, 0, (n >> 8) & 0xFF, n & 0xFF, 0, 0])
    frame += int(ethertype, 16).to_bytes(2, "big") + MARK + b"\0" * 40
    s.send(frame)


def recv(iface, ethertype, seconds, ready):
    want = int(ethertype, 16)
    # Bound to the EtherType: delivered after receive handlers, as the
    # protocol layer sees the frame.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(want))
    s.bind((iface, want))
    open(ready, "w").close()
    end = time.monotonic() + float(seconds)
    while time.monotonic() < end:
        s.settimeout(max(0.1, end - time.monotonic()))
        try:
            frame, addr = s.recvfrom(4096)
        except socket.timeout:
            break
        if addr[2] == socket.PACKET_OUTGOING:
            continue
        # Only our own frames: links and ports also carry IPv6 chatter.
        if (len(frame) >= 20 and int.from_bytes(frame[12:14], "big") == want
                and MARK in frame):
            print(frame[12:20].hex())
            return 0
    return 1


if __name__ == "__main__":
    if sys.argv[1] == "send":
        send(*sys.argv[2:5])
        sys.exit(0)
    sys.exit(recv(*sys.argv[2:6]))
