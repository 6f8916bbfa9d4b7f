#!/usr/bin/python3
"""An independent peer-link peer: TLS client, frames and the Init exchange
with its proof of key possession, written from the byte layout alone.

  peer.py HOST CASE SEED_HEX SERVER_KEY_HEX

Prints one line per event ("init ok KEY", "closed SECS", "frame CMD TEXT",
...) and exits when the case is done. SEED_HEX is the 32-byte Ed25519
private key of this peer. PEER_SOURCES (comma-separated addresses) picks the
local address of each connection in turn.
"""
import os
import select
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from OpenSSL import SSL

PORT = 54321
CLOSE, INIT, APPLY, RESPONSE = 0x0002, 0x4001, 0x4005, 0x8000
NAME, VERSION, ID, COOKIE, PEER_COOKIE, ERROR, BLOB, PARAMS, PROOF = 1, 2, 3, 4, 5, 7, 8, 9, 10
SERVER = b"\0" * 32  # the listener's key, which the proof names
LABEL = b"quorrel-init-v1"


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def entry(t, v):
    return struct.pack(">HH", t, len(v)) + v


def frame(cmd, req, body):
    return struct.pack(">HIIH", cmd, req >> 32, req & 0xFFFFFFFF, len(body)) + body


def entries(body):
    out, i = [], 0
    while len(body) - i >= 4:
        t, n = struct.unpack(">HH", body[i:i + 4])
        if len(body) - i - 4 < n:
            break
        out.append((t, body[i + 4:i + 4 + n]))
        i += 4 + n
    return out


def first(body, t):
    for et, v in entries(body):
        if et == t:
            return v
    return None


def leb(n):
    out = b""
    while True:
        b, n = n & 0x7F, n >> 7
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def flat(fields):
    """A flattened bus message from (number, type, value) in field order:
    type 1 u32, 4 string, 0x15 message array (values are field lists)."""
    out = b"\x4d" + leb(len(fields))
    for num, typ, val in sorted(fields, key=lambda f: (f[0], f[1])):
        out += struct.pack("<I", (typ << 27) | num)
        if typ == 1:
            out += struct.pack("<I", val)
        elif typ == 4:
            out += struct.pack("<I", len(val)) + val
        else:
            out += struct.pack("<I", len(val))
            for m in val:
                m = flat(m)
                out += struct.pack("<I", len(m)) + m
    return out


def param(name, text):
    return [(1, 4, name), (2, 1, 1), (4, 4, text)]


def pub_bytes(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def be32(v):
    return struct.unpack(">I", v)[0] if v is not None and len(v) == 4 else 0


class Link:
    def __init__(self, host, rcvbuf=None, source=None):
        ctx = SSL.Context(SSL.TLS_METHOD)
        ctx.set_max_proto_version(SSL.TLS1_2_VERSION)
        ctx.set_cipher_list(b"ALL:@SECLEVEL=0")
        ctx.set_verify(SSL.VERIFY_NONE, lambda *a: True)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        raw = socket.socket(family, socket.SOCK_STREAM)
        if source:
            raw.bind((source, 0))
        if rcvbuf:
            # Before connect, so the window the peer is offered stays small.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(10)
        raw.connect((host.split("%")[0], PORT) if family == socket.AF_INET else (host, PORT, 0, 0))
        raw.settimeout(None)
        self.sock = raw
        self.conn = SSL.Connection(ctx, raw)
        self.conn.set_connect_state()
        self.conn.do_handshake()
        self.randoms = self.conn.client_random() + self.conn.server_random()
        self.buf = b""

    def send(self, data):
        self.conn.sendall(data)

    def recv_frame(self, timeout):
        """A whole frame (cmd, req, body), or None once the peer is gone."""
        end = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 12:
                n = struct.unpack(">H", self.buf[10:12])[0]
                if len(self.buf) >= 12 + n:
                    cmd, hi, lo, _ = struct.unpack(">HIIH", self.buf[:12])
                    body = self.buf[12:12 + n]
                    self.buf = self.buf[12 + n:]
                    return cmd, (hi << 32) | lo, body
            if not self.conn.pending():
                left = end - time.monotonic()
                if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                    return "timeout"
            try:
                data = self.conn.recv(65536)
            except SSL.WantReadError:
                continue
            except (SSL.ZeroReturnError, SSL.SysCallError, ConnectionError):
                return None
            except SSL.Error:
                return None
            if not data:
                return None
            self.buf += data

    def proof(self, key, role, receiver, cookie, peer_cookie):
        msg = (LABEL + bytes([role]) + pub_bytes(key) + receiver + struct.pack(">II", cookie, peer_cookie) +
               self.randoms)
        return key.sign(msg)

    def init_body(self, key, receiver=None, cookie=0x11223344, extra=b"", proof=True, claimed=None,
                  key_entry=None):
        body = entry(VERSION, b"\0" * 8) + entry(NAME, b"pypeer") + extra
        body += entry(ID, key_entry if key_entry is not None else (claimed or pub_bytes(key)))
        body += entry(COOKIE, struct.pack(">I", cookie))
        if proof:
            body += entry(PROOF, self.proof(key, 0, receiver or SERVER, cookie, 0))
        return body


def check_answer(link, key, answer):
    """Checks the listener's Init answer; returns its key or None."""
    if answer is None or answer == "timeout":
        say("closed", "no-answer")
        return None
    cmd, req, body = answer
    err = first(body, ERROR)
    if cmd != (INIT | RESPONSE) or req != 0:
        say("answer", hex(cmd))
        return None
    if err is not None:
        say("refused", err.decode())
        return None
    theirs = first(body, ID)
    sig = first(body, PROOF)
    msg = (LABEL + bytes([1]) + theirs + pub_bytes(key) +
           struct.pack(">II", be32(first(body, COOKIE)), be32(first(body, PEER_COOKIE))) + link.randoms)
    try:
        Ed25519PublicKey.from_public_bytes(theirs).verify(sig, msg)
    except Exception:
        say("answer-proof", "bad")
        return None
    say("init", "ok", theirs.hex())
    return theirs


def wait_end(link, timeout=8):
    """Prints every frame until the peer closes; returns the elapsed time."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        f = link.recv_frame(start + timeout - time.monotonic())
        if f == "timeout":
            break
        if f is None:
            say("closed", "%.1f" % (time.monotonic() - start))
            return
        cmd, req, body = f
        text = first(body, ERROR)
        say("frame", "%04x" % cmd, (text or b"").decode())
    say("open")


def drain(link, timeout):
    """Reads and drops whatever arrives; the byte count and whether the peer
    ended the connection."""
    got, end = len(link.buf), time.monotonic() + timeout
    while time.monotonic() < end:
        if not link.conn.pending() and not select.select([link.sock], [], [], end - time.monotonic())[0]:
            break
        try:
            data = link.conn.recv(65536)
        except SSL.WantReadError:
            continue
        except (SSL.Error, OSError):
            return got, True
        if not data:
            return got, True
        got += len(data)
    return got, False


def handshake(host, key):
    link = Link(host)
    link.send(frame(INIT, 0, link.init_body(key)))
    return link, check_answer(link, key, link.recv_frame(8))


def main():
    global SERVER
    host, case, seed = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
    SERVER = bytes.fromhex(sys.argv[4])
    key = Ed25519PrivateKey.from_private_bytes(seed)
    say("key", pub_bytes(key).hex())
    other = Ed25519PrivateKey.from_private_bytes(bytes(32 * [0x5a]))

    if case == "good":
        link, theirs = handshake(host, key)
        if theirs:
            wait_end(link, 2)
    elif case == "unproven":
        link = Link(host)
        link.send(frame(INIT, 0, link.init_body(key, proof=False)))
        wait_end(link)
    elif case == "claimed":
        # Claims another router's key, proves its own.
        link = Link(host)
        link.send(frame(INIT, 0, link.init_body(key, claimed=pub_bytes(other))))
        wait_end(link)
    elif case == "replayed":
        first_link = Link(host)
        seen = frame(INIT, 0, first_link.init_body(key))
        first_link.conn.shutdown()
        link = Link(host)
        link.send(seen)  # a proof made for the first session's randoms
        wait_end(link)
    elif case == "noinit":
        wait_end(Link(host), 10)
    elif case == "shortkey":
        link = Link(host)
        link.send(frame(INIT, 0, link.init_body(key, key_entry=pub_bytes(key)[:31])))
        wait_end(link)
    elif case == "unknown":
        link = Link(host)
        link.send(frame(INIT, 0, link.init_body(key, extra=entry(6, b"x") + entry(0x99, b"yz"))))
        if check_answer(link, key, link.recv_frame(8)):
            wait_end(link, 2)
    elif case == "overlong":
        link, theirs = handshake(host, key)
        if theirs:
            link.send(frame(APPLY, 1, entry(NAME, b"obj") + struct.pack(">HH", BLOB, 40) + b"short"))
            wait_end(link)
    elif case == "close":
        link, theirs = handshake(host, key)
        if theirs:
            link.send(frame(CLOSE, 0, entry(ERROR, b"peer going away")))
            wait_end(link)
    elif case == "apply":
        link, theirs = handshake(host, key)
        if theirs:
            link.send(frame(APPLY, 7, entry(NAME, b"obj") + entry(BLOB, b"\x01:put hello") +
                            entry(COOKIE, struct.pack(">I", 0x55667788))))
            f = link.recv_frame(8)
            if f and f != "timeout":
                cmd, req, body = f
                say("response", "%04x" % cmd, req, (first(body, ERROR) or b"").decode())
            wait_end(link, 1)
    elif case == "shadow":
        # Parameters that try to stand in for the service's own.
        link, theirs = handshake(host, key)
        if theirs:
            params = flat([(5, 0x15, [param(b"LOCAL_NAME", b"forged"), param(b"LOCAL_ED25519_PRIVATE_KEY", b"00"),
                                      param(b"REMOTE_ADDR", b"1.2.3.4"), param(b"COLOR", b"blue")])])
            link.send(frame(APPLY, 11, entry(NAME, b"shadowed") + entry(BLOB, b"\x01:put hello") +
                            entry(PARAMS, b"\x02" + params)))
            f = link.recv_frame(8)
            if f and f != "timeout":
                say("response", "%04x" % f[0], (first(f[2], ERROR) or b"").decode())
            wait_end(link, 1)
    elif case == "second":
        link, theirs = handshake(host, key)
        if theirs:
            two = Link(host)
            two.send(frame(INIT, 0, two.init_body(key)))
            check_answer(two, key, two.recv_frame(8))
            wait_end(two, 3)
            # The first session is undisturbed: it still answers.
            link.send(frame(APPLY, 9, entry(NAME, b"obj") + entry(BLOB, b"\x01:put hello")))
            f = link.recv_frame(8)
            say("first", "%04x" % f[0] if f and f != "timeout" else "gone")
    elif case == "receiver":
        # A valid proof, but made for another listener than this one.
        link = Link(host)
        link.send(frame(INIT, 0, link.init_body(key, receiver=pub_bytes(other))))
        wait_end(link)
    elif case == "hold":
        # Stays connected and prints what arrives until the far end closes.
        link, theirs = handshake(host, key)
        if theirs:
            wait_end(link, 20)
    elif case == "flood":
        # Asks and asks but never reads an answer: every empty APPLY is
        # answered "missing name", three times its size.
        # With PEER_WAIT_LOG (the service's log) it reads nothing until the
        # service has logged a connection's end there or 30 s have passed:
        # on a busy machine the service may still be working through the
        # requests when the last one is sent, and reading then would let
        # its answers flow instead of piling up.
        wait_log = os.environ.get("PEER_WAIT_LOG", "")
        log_from = os.path.getsize(wait_log) if wait_log and os.path.exists(wait_log) else 0
        link = Link(host, rcvbuf=4096)
        link.send(frame(INIT, 0, link.init_body(key)))
        if check_answer(link, key, link.recv_frame(8)):
            per = 4096
            sent, chunk = 0, b"".join(frame(APPLY, i, b"") for i in range(per))
            try:
                while sent < 600000:
                    link.send(chunk)
                    sent += per
            except (SSL.Error, OSError):
                pass
            say("sent", sent)
            if wait_log:
                end = time.monotonic() + 30
                while time.monotonic() < end:
                    try:
                        with open(wait_log, "rb") as f:
                            f.seek(log_from)
                            if b"Conn::close: " in f.read():
                                break
                    except OSError:
                        pass
                    time.sleep(0.05)
            got, ended = drain(link, 10)
            say("drained", got, "closed" if ended else "open")
    elif case.startswith("many"):
        # "many:N:SECS": N sessions with N keys of their own (the seed with
        # the index in its last two bytes), from the PEER_SOURCES in turn.
        # With SECS 0 each closes after its Init; else all stay open SECS
        # seconds and then each says whether the far end has closed it.
        _, count, secs = case.split(":")
        sources = [a for a in os.environ.get("PEER_SOURCES", "").split(",") if a] or [None]
        links = []
        for i in range(int(count)):
            k = Ed25519PrivateKey.from_private_bytes(seed[:30] + struct.pack(">H", i))
            try:
                link = Link(host, source=sources[i % len(sources)])
                link.send(frame(INIT, 0, link.init_body(k)))
                ok = check_answer(link, k, link.recv_frame(8)) is not None
            except (OSError, SSL.Error) as e:
                say("closed", "error", e)
                ok = False
            if not ok:
                continue
            if float(secs) == 0:
                link.conn.shutdown()
                link.sock.close()
            else:
                links.append((i, link))
        say("all", "up")
        time.sleep(float(secs))
        for i, link in links:
            f = link.recv_frame(0.2)
            while f not in (None, "timeout"):
                f = link.recv_frame(0.2)
            say("end", i, "closed" if f is None else "open")
    else:
        say("unknown case", case)


if __name__ == "__main__":
    try:
        main()
    except (OSError, SSL.Error) as e:
        say("closed", "error", e)
