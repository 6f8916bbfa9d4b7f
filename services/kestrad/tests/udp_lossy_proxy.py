#!/usr/bin/env python3
"""UDP proxy for the DTLS tests: udp_lossy_proxy.py TARGET_PORT [SEED].

Listens on a free loopback port (printed as "port N"), forwards datagrams
between the first client and 127.0.0.1:TARGET_PORT, and in each direction
drops about one datagram in five and holds back about one in five until the
next one has gone (reordering). The first datagram of each direction passes.
"""
import random
import select
import socket
import sys

target = ("127.0.0.1", int(sys.argv[1]))
rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
front.bind(("127.0.0.1", 0))
back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
back.connect(target)
print("port %d" % front.getsockname()[1], flush=True)
client = None
held = {0: None, 1: None}
count = {0: 0, 1: 0}


def send(direction, data):
    if direction == 0:
        back.send(data)
    elif client:
        front.sendto(data, client)


while True:
    r, _, _ = select.select([front, back], [], [], 1.0)
    for s in r:
        try:
            if s is front:
                data, addr = front.recvfrom(65536)
                client = client or addr
                d = 0
            else:
                data = back.recv(65536)
                d = 1
        except OSError:
            continue
        count[d] += 1
        x = rnd.random()
        if count[d] > 1 and x < 0.2:
            continue
        if count[d] > 1 and x < 0.4 and held[d] is None:
            held[d] = data
            continue
        send(d, data)
        if held[d] is not None:
            send(d, held[d])
            held[d] = None
