#!/usr/bin/env python3
"""A stand-in for the hotspot's login servlet on the abstract socket
"\\0www-unix<N>": it reads the proxy's 88-byte block and the request after
it, and answers with what it found, one "KEY value" line each:
  CLIENT addr:port / LOCAL addr:port / ORIG addr:port   (the three addresses)
  FLAGS 0x..                                          (the flag word)
  LINE <request line>                                  (the first HTTP line,
                                                       or "TLS" for a TLS handshake)
Each report is also printed on standard output.

hotspot_servlet.py N
"""
import socket
import struct
import sys
import threading


def sockaddr(block):
    family = struct.unpack("=H", block[:2])[0]
    if family == socket.AF_INET:
        port = struct.unpack("!H", block[2:4])[0]
        return "%s:%d" % (socket.inet_ntop(socket.AF_INET, block[4:8]), port)
    if family == socket.AF_INET6:
        port = struct.unpack("!H", block[2:4])[0]
        return "[%s]:%d" % (socket.inet_ntop(socket.AF_INET6, block[8:24]), port)
    return "family%d" % family


def serve(conn):
    data = b""
    # HTTP up to the end of its header; TLS (a handshake record) as it comes.
    while not (len(data) > 88 and (data[88] == 0x16 or b"\r\n\r\n" in data[88:])):
        more = conn.recv(65536)
        if not more:
            conn.close()
            return
        data += more
    head = data[:88]
    if data[88] == 0x16:
        request = "TLS"
    else:
        request = data[88:].split(b"\r\n", 1)[0].decode("latin-1")
    body = "CLIENT %s\nLOCAL %s\nORIG %s\nFLAGS 0x%x\nLINE %s\n" % (
        sockaddr(head[0:28]), sockaddr(head[28:56]), sockaddr(head[56:84]),
        struct.unpack("=I", head[84:88])[0], request)
    print(body, flush=True)
    conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                  % (len(body), body)).encode())
    conn.close()


def main():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # The proxy connects with the whole address structure (length 110), so
    # the name is padded with NULs to the end of sun_path.
    name = b"\0www-unix" + sys.argv[1].encode()
    s.bind(name + b"\0" * (108 - len(name)))
    s.listen(16)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


main()
