#!/usr/bin/env python3
"""TLS peer for the TLS service's tests.

server CERT KEY [CAFILE]: listens on a free loopback port, prints "port N",
  echoes every byte of one connection (asking for a client certificate when
  CAFILE is given), then prints "close_notify" when the peer closed cleanly
  or "eof" when the TCP stream ended without it.
client PORT CAFILE NAME SIZE: connects, sends SIZE pseudo-random bytes,
  reads them back, exits 0 when they match.
"""
import os
import socket
import ssl
import sys
import threading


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


if __name__ == "__main__":
    if sys.argv[1] == "server":
        server(*sys.argv[2:])
    else:
        client(*sys.argv[2:])
