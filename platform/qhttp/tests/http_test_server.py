#!/usr/bin/env python3
"""Loopback HTTP server for the qhttp client tests.

Prints "port <n>" on stdout once listening on 127.0.0.1 (port 0 = any free
port), then serves until stdin closes or it is killed. Every route shows one
behaviour the client must handle; see do_request.
"""
import gzip
import hashlib
import http.server
import itertools
import os
import socketserver
import sys
import threading
import time

CONN_IDS = itertools.count(1)
NONCE = "d3b07384d113edec49eaa6238ad5ff00"
USER, PASSWORD = "alice", "s3cret"


def digest_ok(header, method):
    if not header.startswith("Digest "):
        return False
    fields = {}
    for part in header[7:].split(","):
        if "=" not in part:
            continue
        k, v = part.strip().split("=", 1)
        fields[k] = v.strip('"')
    ha1 = hashlib.md5(f"{USER}:test:{PASSWORD}".encode()).hexdigest()
    ha2 = hashlib.md5(f"{method}:{fields.get('uri', '')}".encode()).hexdigest()
    want = hashlib.md5(
        f"{ha1}:{NONCE}:{fields.get('nc')}:{fields.get('cnonce')}:auth:{ha2}".encode()).hexdigest()
    return fields.get("response") == want and fields.get("nonce") == NONCE and \
        fields.get("opaque") == "op4que"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.conn_id = next(CONN_IDS)
        self.req_no = 0

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def reply(self, status, body=b"", headers=(), head=False):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def do_GET(self):
        self.do_request(False)

    def do_HEAD(self):
        self.do_request(True)

    def do_POST(self):
        self.do_request(False)

    def do_PUT(self):
        self.do_request(False)

    def do_PATCH(self):
        self.do_request(False)

    def do_DELETE(self):
        self.do_request(False)

    def do_request(self, head):
        self.req_no += 1
        path, _, query = self.path.partition("?")
        args = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        body = b""
        n = int(self.headers.get("Content-Length", "0") or "0")
        if n:
            body = self.rfile.read(n)

        if path == "/len":
            size = int(args.get("n", "10"))
            self.reply(200, bytes((i % 26) + 97 for i in range(size)),
                       [("ETag", '"v1"'), ("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")], head)
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"hello ", b"chunked ", b"world"):
                self.raw(b"%x;ext=1\r\n%s\r\n" % (len(piece), piece))
            self.raw(b"0\r\nX-Trailer: t\r\n\r\n")
        elif path == "/conn":
            self.reply(200, f"conn={self.conn_id} req={self.req_no}".encode(), (), head)
        elif path == "/lieclose":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            self.close_connection = True
        elif path == "/closeafter":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.raw(b"until the end")
            self.close_connection = True
        elif path == "/basic":
            import base64
            want = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
            if self.headers.get("Authorization") == want:
                self.reply(200, b"basic ok")
            else:
                self.reply(401, b"challenge body", [("WWW-Authenticate", 'Basic realm="test"')])
        elif path == "/digest":
            if digest_ok(self.headers.get("Authorization", ""), self.command):
                self.reply(200, b"digest ok")
            else:
                self.reply(401, b"need digest", [
                    ("WWW-Authenticate", 'Basic realm="test"'),
                    ("WWW-Authenticate",
                     f'Digest realm="test", qop="auth,auth-int", nonce="{NONCE}", opaque="op4que"')])
        elif path == "/redirect":
            self.reply(302, b"", [("Location", "/len?n=5"), ("Set-Cookie", "s=1")])
        elif path == "/silent":
            time.sleep(float(args.get("s", "3")))
            self.close_connection = True
        elif path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.raw(b"x")
            time.sleep(3)
            self.close_connection = True
        elif path == "/badstatus":
            self.raw(b"HTTP/1.1 OK-ish\r\n\r\n")
            self.close_connection = True
        elif path == "/badchunk":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n")
            self.close_connection = True
        elif path == "/endless":
            self.raw(b"HTTP/1.1 200 OK\r\n")
            try:
                for i in range(20000):
                    self.raw(b"X-Filler-%d: %s\r\n" % (i, b"y" * 60))
            except OSError:
                pass
            self.close_connection = True
        elif path == "/huge":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for _ in range(4096):
                    self.raw(b"4000\r\n" + b"z" * 0x4000 + b"\r\n")
            except OSError:
                pass
            self.close_connection = True
        elif path == "/short":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b")
            self.close_connection = True
        elif path == "/echo":
            data = body
            if self.headers.get("Content-Encoding") == "gzip":
                data = gzip.decompress(body)
            info = f"{self.command} {self.headers.get('Content-Type', '')} " \
                   f"{self.headers.get('X-Extra', '')} {self.headers.get('Content-Encoding', '')}|"
            self.reply(200, info.encode() + data)
        else:
            self.reply(404, b"not here")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    srv = Server(("127.0.0.1", port), Handler)
    print(f"port {srv.server_address[1]}", flush=True)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
