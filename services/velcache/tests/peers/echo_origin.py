#!/usr/bin/env python3
"""Origin server for the proxy tests: answers with the request it got.

  echo_origin.py ADDR PORT

Every request is answered with a body holding the request line, the
connection's peer address ("PEER addr:port"), the headers
and the body as received ("LINE ...", "H name: value", "BODY <n>" then the
bytes). Some paths answer in ways a proxy must refuse or pass:
  /bighead      a response header of 20000 bytes
  /twolengths   two different Content-Length headers
  /hugechunk    a chunk size of 2^32
  /interim      a "100 Continue" before the answer
  /close        no length: the body ends with the connection
  /slow         answered after one second
Each connection is served in its own thread; connections are kept open
for HTTP/1.1 requests.
"""
import socket
import sys
import threading
import time


def read_request(f):
    line = f.readline()
    if not line:
        return None
    while line in (b"\r\n", b"\n"):
        line = f.readline()
        if not line:
            return None
    headers = []
    while True:
        h = f.readline()
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append((name, value.strip()))
    body = b""
    lengths = [v for n, v in headers if n.lower() == "content-length"]
    chunked = any(n.lower() == "transfer-encoding" and "chunked" in v.lower() for n, v in headers)
    if lengths:
        body = f.read(int(lengths[0]))
    elif chunked:
        while True:
            size = int(f.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while f.readline() not in (b"\r\n", b"\n", b""):
                    pass
                break
            body += f.read(size)
            f.readline()
    return line.decode("latin-1").rstrip("\r\n"), headers, body


def serve(conn, peer):
    f = conn.makefile("rb")
    try:
        while True:
            req = read_request(f)
            if req is None:
                return
            line, headers, body = req
            path = line.split(" ")[1] if " " in line else "/"
            if path == "/bighead":
                conn.sendall(b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * 20000 + b"\r\nContent-Length: 2\r\n\r\nok")
                continue
            if path == "/twolengths":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok!")
                continue
            if path == "/hugechunk":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nstart\r\n100000000\r\nxxxx")
                conn.close()
                return
            out = ["LINE " + line, "PEER %s:%d" % peer] + ["H %s: %s" % h for h in headers] + ["BODY %d" % len(body)]
            payload = ("\n".join(out) + "\n").encode("latin-1") + body
            if path.startswith("/slow"):
                time.sleep(1)
            if path == "/interim":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            if path == "/close":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + payload)
                conn.close()
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(payload) + payload)
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[1], int(sys.argv[2])))
    s.listen(64)
    while True:
        c, peer = s.accept()
        threading.Thread(target=serve, args=(c, peer), daemon=True).start()


main()
