#!/usr/bin/env python3
# A scripted SCEP CA for the client's edge cases: GetCACaps answers the
# given text as it is (CRLF line ends included), GetCACert the DER file,
# and every PKIOperation is recorded (method, request target, body length)
# and answered with status 500.
#   scep_peer.py CAPS_FILE CA_DER LOG PORT_FILE
import http.server
import sys

caps = open(sys.argv[1], 'rb').read()
ca = open(sys.argv[2], 'rb').read()
log, port_file = sys.argv[3], sys.argv[4]


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, code, ctype, body):
        self.send_response(code)
        if ctype:
            self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self, method):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else b''
        if 'operation=GetCACaps' in self.path:
            self.answer(200, 'text/plain', caps)
        elif 'operation=GetCACert' in self.path:
            self.answer(200, 'application/x-x509-ca-cert', ca)
        else:
            with open(log, 'a') as f:
                f.write('%s %s %d\n' % (method, self.path, len(body)))
            self.answer(500, None, b'')

    def do_GET(self):
        self.serve('GET')

    def do_POST(self):
        self.serve('POST')

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
