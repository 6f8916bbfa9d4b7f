#!/usr/bin/env python3
"""HTTP peer for the DNS service tests: block lists with ETag, redirects,
errors and a DNS-over-HTTPS responder (plain HTTP).

usage: http_peer.py PORT DIR [CERT KEY]
  with CERT and KEY (PEM files) it speaks HTTPS
  GET/HEAD /lists/NAME      file DIR/NAME, ETag = hash of its content
  GET/HEAD /redirect/N/NAME 302 to /redirect/N-1/NAME, /lists/NAME at 0
  GET/HEAD /missing         404 "nothing here"
  POST /dns-query           DNS answer: A 192.0.2.1 for any name,
                            40 TXT records for TXT questions,
                            NXDOMAIN with SOA for names starting "nx",
                            wrong id for names starting "spoof",
                            an OPT record for names starting "opt"
Every request is appended to DIR/requests.log as "METHOD PATH".
"""
import hashlib
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import dns.message
import dns.rcode
import dns.rrset

PORT = int(sys.argv[1])
DIR = sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self):
        with open(os.path.join(DIR, "requests.log"), "a") as f:
            f.write("%s %s\n" % (self.command, self.path))

    def send(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve_get(self):
        self.note()
        p = self.path
        if p.startswith("/redirect/"):
            _, _, n, name = p.split("/", 3)
            n = int(n)
            loc = "/lists/" + name if n == 0 else "/redirect/%d/%s" % (n - 1, name)
            return self.send(302, b"", {"Location": "http://127.0.0.1:%d%s" % (PORT, loc)})
        if p.startswith("/lists/"):
            path = os.path.join(DIR, os.path.basename(p))
            if os.path.exists(path):
                body = open(path, "rb").read()
                etag = '"%s"' % hashlib.sha1(body).hexdigest()[:16]
                return self.send(200, body, {"ETag": etag})
        self.send(404, b"nothing here")

    do_GET = serve_get
    do_HEAD = serve_get

    def do_POST(self):
        self.note()
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        if self.path != "/dns-query" or self.headers.get("Content-Type") != "application/dns-message":
            return self.send(404, b"no doh here")
        q = dns.message.from_wire(body)
        r = dns.message.make_response(q)
        name = q.question[0].name.to_text()
        if name.startswith("nx"):
            r.set_rcode(dns.rcode.NXDOMAIN)
            r.authority.append(dns.rrset.from_text("example.", 300, "IN", "SOA",
                                                   "ns.example. admin.example. 1 2 3 4 60"))
        elif q.question[0].rdtype == 1:
            r.answer.append(dns.rrset.from_text(name, 300, "IN", "A", "192.0.2.1"))
        elif q.question[0].rdtype == 16:
            r.answer.append(dns.rrset.from_text_list(name, 300, "IN", "TXT",
                                                     ['"text %02d"' % i for i in range(40)]))
        if name.startswith("opt"):
            r.use_edns(0, payload=1400)
        if name.startswith("spoof"):
            r.id = (q.id + 1) & 0xFFFF
        self.send(200, r.to_wire(), {"Content-Type": "application/dns-message"})


server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
if len(sys.argv) > 4 and sys.argv[3]:
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
