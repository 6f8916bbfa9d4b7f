#!/usr/bin/env python3
"""Origin server for the cache tests: answers from files a test writes.

  cache_origin.py ADDR PORT DIR

GET /NAME answers DIR/NAME.body with the header lines of DIR/NAME.head
(one "Name: value" per line; "{now+N}" and "{now-N}" become HTTP dates N
seconds from now) after "Date" and "Content-Length"; when DIR/NAME.slow
exists the body comes in eight pieces over two seconds. A request whose
If-None-Match names the ETag of the head gets 304. Every request is
appended to DIR/requests.log as "PATH | header: value | ...".
"""
import email.utils
import os
import re
import socket
import sys
import threading
import time


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


def expand(value):
    def repl(m):
        return http_date(time.time() + int(m.group(1)))
    return re.sub(r"\{now([+-]\d+)\}", repl, value)


def serve(conn, base, lock):
    f = conn.makefile("rb")
    try:
        while True:
            line = f.readline()
            if not line:
                return
            headers = []
            while True:
                h = f.readline()
                if not h or h in (b"\r\n", b"\n"):
                    break
                name, _, value = h.decode("latin-1").rstrip("\r\n").partition(":")
                headers.append((name.strip(), value.strip()))
            length = next((int(v) for n, v in headers if n.lower() == "content-length"), 0)
            if length:
                f.read(length)
            parts = line.decode("latin-1").split()
            path = parts[1] if len(parts) > 1 else "/"
            name = path.lstrip("/").split("?")[0]
            with lock:
                with open(os.path.join(base, "requests.log"), "a") as log:
                    log.write(path + "".join(" | %s: %s" % h for h in headers) + "\n")
            head_lines = []
            try:
                with open(os.path.join(base, name + ".head")) as hf:
                    head_lines = [expand(l.rstrip("\n")) for l in hf if l.strip()]
                with open(os.path.join(base, name + ".body"), "rb") as bf:
                    body = bf.read()
                status = "200 OK"
            except OSError:
                status, body = "404 Not Found", b"missing\n"
            etag = next((l.split(":", 1)[1].strip() for l in head_lines if l.lower().startswith("etag:")), None)
            inm = next((v for n, v in headers if n.lower() == "if-none-match"), None)
            if status.startswith("200") and etag and inm and etag in [t.strip() for t in inm.split(",")]:
                status, body = "304 Not Modified", b""
            out = "HTTP/1.1 %s\r\nDate: %s\r\n" % (status, http_date(time.time()))
            if not status.startswith("304"):
                out += "Content-Length: %d\r\n" % len(body)
            for l in head_lines:
                out += l + "\r\n"
            if os.path.exists(os.path.join(base, name + ".slow")):
                # The body in eight pieces over two seconds.
                conn.sendall(out.encode("latin-1") + b"\r\n")
                step = (len(body) + 7) // 8
                for i in range(0, len(body), step):
                    time.sleep(0.25)
                    conn.sendall(body[i:i + step])
            else:
                conn.sendall(out.encode("latin-1") + b"\r\n" + body)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    addr, port, base = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    lock = threading.Lock()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(64)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, base, lock), daemon=True).start()


if __name__ == "__main__":
    main()
