#!/usr/bin/env python3
"""An independent bandwidth-test peer, written from the protocol's byte
tables: little-endian control records, a big-endian UDP port, the 12-byte
status marker, payload that never holds the byte 7, the MD5 answer.

  btest_peer.py client HOST CASE SECONDS      run one test against a server
  btest_peer.py server CASE SECONDS [USER PW] serve one test on port 2000

Prints one JSON object with what it saw and exits 0 when the peer kept to
the protocol, 1 otherwise (the "errors" member says why).
"""
import hashlib
import json
import os
import select
import socket
import struct
import sys
import time

PORT = 2000


def recv_exact(s, n, deadline=10.0):
    s.settimeout(deadline)
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def command(tcp, direction, random, conns, min_size, max_size, remote_speed=0, local_speed=0):
    """The 16-byte test command from the client's point of view: direction
    'recv' (the server transmits), 'send' or 'both'."""
    d = {"send": 1, "recv": 2, "both": 3}[direction]
    ctl = (1 if tcp else 0) | d << 8
    if not random:
        ctl |= 1 << 16
    if conns >= 2:
        ctl |= conns << 24
    return struct.pack("<IHHII", ctl, min_size, 0 if min_size == max_size else max_size,
                       remote_speed, local_speed)


class Scanner:
    """The receiver's view of a data stream: every 7 starts a marker."""

    def __init__(self):
        self.buf = b""
        self.inside = False
        self.markers = []
        self.data = 0
        self.errors = []

    def feed(self, chunk):
        i = 0
        n = len(chunk)
        while i < n:
            if not self.inside:
                j = chunk.find(b"\x07", i)
                if j < 0:
                    self.data += n - i
                    return
                self.data += j - i
                self.inside = True
                self.buf = b""
                i = j
            take = min(12 - len(self.buf), n - i)
            self.buf += chunk[i:i + take]
            i += take
            if len(self.buf) == 12:
                self.inside = False
                seven, cpu, z1, z2, seq, enc = struct.unpack("<BBBBII", self.buf)
                if z1 or z2:
                    self.errors.append("marker bytes 2-3 not zero: " + self.buf.hex())
                count = (enc & 0x7fffffff) << 10 if enc & 0x80000000 else enc
                self.markers.append({"cpu": cpu, "seq": seq, "bytes": count})


class Generator:
    """The payload generator: state = (state >> 26) + state * 16385."""

    def __init__(self, seed=12345):
        self.state = seed & 0xffffffff

    def fill(self, n):
        out = bytearray(n)
        s = self.state
        for k in range(n):
            s = ((s >> 26) + s * 16385) & 0xffffffff
            b = s & 0xff
            out[k] = 0 if b == 7 else b
        self.state = s
        return bytes(out)


def marker(seq, received, cpu=0x80 | 3):
    enc = received if received <= 0x7fffffff else ((received >> 10) | 0x80000000)
    return struct.pack("<BBBBII", 7, cpu, 0, 0, seq, enc)


def pump(socks, seconds, send, gen, result):
    """Moves data: receives on every socket, sends generated payload when
    `send`, and one marker a second on the first socket with what arrived."""
    scanners = {s.fileno(): Scanner() for s in socks}
    chunk = gen.fill(32768) if gen else bytes(32768)
    end = time.time() + seconds
    next_marker = time.time() + 1
    seq = 0
    got_interval = 0
    for s in socks:
        s.setblocking(False)
    while time.time() < end:
        r, w, _ = select.select(socks, socks if send else [], [], 0.2)
        for s in r:
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            if not data:
                result["errors"].append("peer closed")
                end = 0
                break
            scanners[s.fileno()].feed(data)
            got_interval += len(data)
        for s in w:
            try:
                s.send(chunk)
            except BlockingIOError:
                pass
        if time.time() >= next_marker:
            seq += 1
            next_marker += 1
            m = marker(seq, got_interval)
            got_interval = 0
            socks[0].setblocking(True)
            socks[0].sendall(m)
            socks[0].setblocking(False)
    result["received"] = sum(sc.data for sc in scanners.values())
    result["markers"] = [m for sc in scanners.values() for m in sc.markers]
    for sc in scanners.values():
        result["errors"].extend(sc.errors)


def run_client(host, case, seconds):
    res = {"errors": []}
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    c = socket.create_connection((host, PORT), timeout=10)
    hello = recv_exact(c, 4)
    res["hello"] = hello.hex()
    if hello[0] != 1:
        res["errors"].append("hello byte 0 is not 1")
    if case == "tcp-recv":
        cmd = command(True, "recv", True, 1, 32768, 32768)
        res["command"] = cmd.hex()
        c.sendall(cmd)
        word = struct.unpack("<I", recv_exact(c, 4))[0]
        res["method"] = word
        if word != 1:
            res["errors"].append("method word %#x, expected 1" % word)
        pump([c], seconds, False, None, res)
    elif case == "tcp-both3":
        c.sendall(command(True, "both", False, 3, 32768, 32768))
        word = struct.unpack("<I", recv_exact(c, 4))[0]
        res["method"] = word
        conn_id = (word >> 8) & 0xffff
        if word & 0xff != 1 or conn_id == 0:
            res["errors"].append("method word %#x has no connection id" % word)
        extras = []
        for _ in range(2):
            e = socket.create_connection((host, PORT), timeout=10)
            recv_exact(e, 4)
            e.sendall(struct.pack("<IIII", conn_id | 0x20000, 0, 0, 0))
            extras.append(e)
        pump([c] + extras, seconds, True, Generator(), res)
    elif case == "udp-recv":
        c.sendall(command(False, "recv", True, 1, 1000, 1000, remote_speed=8000000))
        word = struct.unpack("<I", recv_exact(c, 4))[0]
        res["method"] = word
        port = struct.unpack(">H", recv_exact(c, 2))[0]
        res["udp_port"] = port
        second = port + 256 if port + 256 <= 65535 else port - 65280
        u = socket.socket(fam, socket.SOCK_DGRAM)
        u.bind(("", second))
        u.connect((host, port))
        u.settimeout(0.2)
        count = 0
        size = 0
        end = time.time() + seconds
        next_marker = time.time() + 1
        seq = 0
        while time.time() < end:
            try:
                d = u.recv(65536)
                count += 1
                size = len(d)
            except socket.timeout:
                pass
            if time.time() >= next_marker:
                seq += 1
                next_marker += 1
                c.sendall(marker(seq, count * 1000))
        res["datagrams"] = count
        res["datagram_size"] = size
        c.setblocking(False)
        sc = Scanner()
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                sc.feed(d)
        except BlockingIOError:
            pass
        res["markers"] = sc.markers
        res["errors"].extend(sc.errors)
        if count == 0:
            res["errors"].append("no datagram arrived")
    else:
        res["errors"].append("unknown case")
    print(json.dumps(res))
    return 0 if not res["errors"] else 1


def run_server(case, seconds, user=None, password=None):
    res = {"errors": []}
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("", PORT))
    ls.listen(8)
    print(json.dumps({"listening": True}), flush=True)
    ls.settimeout(30)
    c, _ = ls.accept()
    c.sendall(struct.pack("<I", 1))
    cmd = recv_exact(c, 16)
    res["command"] = cmd.hex()
    ctl, mn, mx, tx_speed, rx_speed = struct.unpack("<IHHII", cmd)
    if ctl & 0x00FEF0F0 or ctl & 0x0E or ((ctl >> 8) & 0xf) not in (1, 2, 3):
        res["errors"].append("bad control word %#x" % ctl)
    if case == "md5":
        challenge = os.urandom(16)
        c.sendall(struct.pack("<I", 2) + challenge)
        answer = recv_exact(c, 48)
        pw = password.encode()
        d1 = hashlib.md5(pw + challenge).digest()
        want = hashlib.md5(pw + d1).digest()
        name = user.encode()[:32].ljust(32, b"\0")
        res["md5_ok"] = answer[:16] == want
        res["user_field"] = answer[16:].hex()
        if answer[:16] != want or answer[16:] != name:
            res["errors"].append("wrong MD5 answer")
            c.sendall(struct.pack("<I", 3))
            print(json.dumps(res))
            return 1
        c.sendall(struct.pack("<I", 1))
    else:
        c.sendall(struct.pack("<I", 1))
    direction = (ctl >> 8) & 0xf  # 1: the client sends, 2: it receives
    pump([c], seconds, direction in (2, 3), Generator() if not ctl & 0x10000 else None, res)
    c.close()
    print(json.dumps(res))
    return 0 if not res["errors"] else 1


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "client":
        return run_client(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    if len(sys.argv) >= 4 and sys.argv[1] == "server":
        user = sys.argv[4] if len(sys.argv) > 4 else None
        pw = sys.argv[5] if len(sys.argv) > 5 else None
        return run_server(sys.argv[2], float(sys.argv[3]), user, pw)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
