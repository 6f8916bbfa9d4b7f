#!/usr/bin/env python3
# The user's side of the drawing benchmark through the web front end: each
# round opens one connection to 127.0.0.1:PORT, asks for the four graph
# images of one interface on it (keep-alive, one request after the other, as
# a browser loading the page's images on one connection), reads each whole
# reply (Content-Length) and closes. Prints one line per round with the
# round's wall time, the replies' status codes and the image bytes.
#   graph_web_client.py PORT ROUNDS PATH...
import socket
import sys
import time


def read_reply(sock, buf):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed in the reply head")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(max(65536, length - len(rest)))
        if not chunk:
            raise RuntimeError("connection closed in the reply body")
        rest += chunk
    return status, rest[:length], rest[length:]


def main():
    port, rounds, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    reqs = [("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % p).encode() for p in paths]
    for r in range(rounds):
        start = time.perf_counter()
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        codes, size = [], 0
        for req in reqs:
            sock.sendall(req)
            status, body, buf = read_reply(sock, buf)
            codes.append(status)
            size += len(body)
        sock.close()
        took = time.perf_counter() - start
        print("round %d: %d images in %.6f s, status %s, %d bytes" %
              (r + 1, len(reqs), took, ",".join(map(str, codes)), size), flush=True)


main()
