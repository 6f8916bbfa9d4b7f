#!/usr/bin/env python3
"""TLS peer for the TLS service's tests.

server CERT KEY [CAFILE]: listens on a free loopback port, prints "port N",
  prints "sigalgs" and the hash/signature pairs of the signature_algorithms
  extension of the ClientHello (hex, comma-separated), echoes every byte of
  one connection (asking for a client certificate when CAFILE is given), then
  prints "close_notify" when the peer closed cleanly or "eof" when the TCP
  stream ended without it.
client PORT CAFILE NAME SIZE: connects, sends SIZE pseudo-random bytes,
  reads them back, exits 0 when they match.
empty PORT CAFILE NAME BEFORE [BETWEEN]: connects and sends BEFORE empty
  handshake records, then does the handshake; with BETWEEN, the ClientHello
  is cut into two records with BETWEEN empty records in between. Prints
  "handshake ok" or "handshake failed: " and the reason.
"""
import os
import socket
import ssl
import sys
import threading


def peek_client_hello(conn):
    """The first record of the connection, read without consuming it."""
    conn.settimeout(10)
    data = b""
    while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
        more = conn.recv(65536, socket.MSG_PEEK)
        if len(more) == len(data):
            break
        data = more
    conn.settimeout(None)
    return data


def signature_pairs(record):
    """Hash/signature pairs of signature_algorithms in a ClientHello record."""
    body = record[5 + 4:]
    at = 2 + 32
    at += 1 + body[at]  # session id
    at += 2 + int.from_bytes(body[at:at + 2], "big")  # suites
    at += 1 + body[at]  # compression methods
    end = at + 2 + int.from_bytes(body[at:at + 2], "big")
    at += 2
    while at + 4 <= end:
        typ = int.from_bytes(body[at:at + 2], "big")
        n = int.from_bytes(body[at + 2:at + 4], "big")
        ext = body[at + 4:at + 4 + n]
        if typ == 13:
            return [ext[i:i + 2].hex() for i in range(2, len(ext), 2)]
        at += 4 + n
    return []


def server(cert, key, cafile=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if cafile:
        ctx.load_verify_locations(cafile)
        ctx.verify_mode = ssl.CERT_REQUIRED
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    print("port %d" % ls.getsockname()[1], flush=True)
    conn, _ = ls.accept()
    try:
        print("sigalgs %s" % ",".join(signature_pairs(peek_client_hello(conn))), flush=True)
    except (IndexError, OSError) as e:
        print("sigalgs unreadable: %s" % e, flush=True)
    try:
        s = ctx.wrap_socket(conn, server_side=True)
    except Exception as e:
        print("handshake failed: %s" % e, flush=True)
        return
    print("version %s cipher %s" % (s.version(), s.cipher()[0]), flush=True)
    try:
        while True:
            d = s.recv(65536)
            if not d:
                print("close_notify", flush=True)
                break
            s.sendall(d)
    except (ssl.SSLEOFError, ConnectionResetError, BrokenPipeError):
        print("eof", flush=True)
    except ssl.SSLError as e:
        print("error %s" % e, flush=True)


def client(port, cafile, name, size):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cafile)
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(port))), server_hostname=name)
    data = os.urandom(int(size))
    got = bytearray()

    def reader():
        while len(got) < len(data):
            d = s.recv(65536)
            if not d:
                break
            got.extend(d)

    t = threading.Thread(target=reader)
    t.start()
    s.sendall(data)
    t.join(20)
    sys.exit(0 if bytes(got) == data else 1)


def empty_records(port, cafile, name, before, between=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cafile)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    sock = socket.create_connection(("127.0.0.1", int(port)))
    sock.settimeout(20)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname=name)
    empty = b"\x16\x03\x01\x00\x00"
    first = True
    try:
        while True:
            try:
                obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            out = outgoing.read()
            if first and out:
                first = False
                hello = out[5:5 + int.from_bytes(out[3:5], "big")]
                head, rest = out[:3], out[5 + len(hello):]
                wire = empty * int(before)
                if between is None:
                    wire += out
                else:
                    a, b = hello[:10], hello[10:]
                    wire += head + len(a).to_bytes(2, "big") + a + empty * int(between)
                    wire += head + len(b).to_bytes(2, "big") + b + rest
                out = wire
            if out:
                sock.sendall(out)
            if done:
                print("handshake ok", flush=True)
                return
            data = sock.recv(65536)
            if not data:
                print("handshake failed: connection closed", flush=True)
                return
            incoming.write(data)
    except (ssl.SSLError, OSError) as e:
        print("handshake failed: %s" % e, flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        server(*sys.argv[2:])
    elif sys.argv[1] == "empty":
        empty_records(*sys.argv[2:])
    else:
        client(*sys.argv[2:])
