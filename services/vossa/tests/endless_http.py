#!/usr/bin/env python3
"""An HTTP peer whose answers carry no Content-Length: the body runs until
the peer closes, and /endless never ends (bounded to 64 MiB so a client that
ignores the size stops anyway). /slow sends its headers and then nothing
for 20 s.

usage: endless_http.py PORT
"""
import socket
import sys
import threading
import time


def serve(conn):
    try:
        conn.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/pkix-crl\r\nConnection: close\r\n\r\n")
        if data.startswith(b"GET /slow "):
            time.sleep(20)
            return
        block = b"\x30" * 65536
        for _ in range(1024):
            conn.sendall(block)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(sys.argv[1])))
    srv.listen(8)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
