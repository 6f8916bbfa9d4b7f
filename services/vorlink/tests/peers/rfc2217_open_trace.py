#!/usr/bin/python3
"""What pyserial's rfc2217:// client sends when it opens a port, and what the
server answers, recorded by a TCP relay between the two.

rfc2217_open_trace.py SERVER_PORT TRACE_FILE [BAUD]

The relay listens on an ephemeral port of 127.0.0.1 and passes every byte
to SERVER_PORT unchanged; both directions are decoded as Telnet (option
negotiations and COM-PORT-OPTION sub-negotiations). pyserial opens the port
through the relay at BAUD (8N1, no flow control) and closes it again. The
trace ("C>" client to server, "S>" server to client, one command a line) is
written to TRACE_FILE. The checks, each printed as "ok NAME" or
"FAIL NAME: why" (exit 0 when all passed), are RFC 2217's:
  - every WILL/DO of the client is answered once: COM-PORT-OPTION (44) with
    DO/WILL, any other option with DONT/WONT;
  - every sub-command 1-12 of the client is answered with sub-command + 100,
    and for the values pyserial asks on open (all supported by the line) the
    answer repeats the value asked;
  - the server starts no negotiation of its own.
"""
import socket
import sys
import threading
import time

import serial

server_port = int(sys.argv[1])
trace_file = sys.argv[2]
baud = int(sys.argv[3]) if len(sys.argv) > 3 else 9600

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
NAMES = {WILL: "WILL", WONT: "WONT", DO: "DO", DONT: "DONT"}
SUBNAMES = {
    0: "SIGNATURE", 1: "SET-BAUDRATE", 2: "SET-DATASIZE", 3: "SET-PARITY", 4: "SET-STOPSIZE",
    5: "SET-CONTROL", 6: "NOTIFY-LINESTATE", 7: "NOTIFY-MODEMSTATE", 8: "FLOWCONTROL-SUSPEND",
    9: "FLOWCONTROL-RESUME", 10: "SET-LINESTATE-MASK", 11: "SET-MODEMSTATE-MASK", 12: "PURGE-DATA",
}

events = []  # (seconds, side, kind, option or sub-command, value bytes)
lock = threading.Lock()
t_start = time.monotonic()


class Decoder:
    """Telnet commands of one direction, kept across reads."""

    def __init__(self, side):
        self.side = side
        self.state = "data"
        self.verb = 0
        self.sub = bytearray()

    def record(self, kind, what, value=b""):
        with lock:
            events.append((time.monotonic() - t_start, self.side, kind, what, bytes(value)))

    def feed(self, data):
        for b in data:
            if self.state == "data":
                if b == IAC:
                    self.state = "iac"
            elif self.state == "iac":
                if b in NAMES:
                    self.verb, self.state = b, "opt"
                elif b == SB:
                    self.sub, self.state = bytearray(), "sb"
                else:
                    if b != IAC:
                        self.record("CMD", b)
                    self.state = "data"
            elif self.state == "opt":
                self.record(NAMES[self.verb], b)
                self.state = "data"
            elif self.state == "sb":
                if b == IAC:
                    self.state = "sbiac"
                else:
                    self.sub.append(b)
            elif self.state == "sbiac":
                if b == SE:
                    if len(self.sub) >= 2 and self.sub[0] == 44:
                        self.record("SB", self.sub[1], self.sub[2:])
                    else:
                        self.record("SB-OTHER", self.sub[0] if self.sub else -1, self.sub[1:])
                    self.state = "data"
                else:
                    self.sub.append(b)
                    self.state = "sb"


def pipe(src, dst, decoder):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            decoder.feed(data)
            dst.sendall(data)
    except OSError:
        pass
    for s in (dst, src):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(listener):
    client, _ = listener.accept()
    server = socket.create_connection(("127.0.0.1", server_port), 10)
    server.settimeout(None)
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threads = [
        threading.Thread(target=pipe, args=(client, server, Decoder("C")), daemon=True),
        threading.Thread(target=pipe, args=(server, client, Decoder("S")), daemon=True),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
relay_thread = threading.Thread(target=relay, args=(listener,), daemon=True)
relay_thread.start()

failed = []


def check(name, cond, why=""):
    print(("ok " if cond else "FAIL ") + name + ("" if cond else ": " + why), flush=True)
    if not cond:
        failed.append(name)


url = "rfc2217://127.0.0.1:%d" % listener.getsockname()[1]
try:
    s = serial.serial_for_url(url, baudrate=baud, bytesize=8, parity="N", stopbits=1, timeout=3)
    check("pyserial opened the port", s.is_open)
    s.close()
except (ValueError, serial.SerialException) as e:
    check("pyserial opened the port", False, str(e))
relay_thread.join(10)


def line(e):
    t, side, kind, what, value = e
    if kind in NAMES.values():
        return "%s %s %d" % (side, kind, what)
    if kind == "SB":
        name = SUBNAMES.get(what % 100 if what >= 100 else what, "?")
        return "%s SB %d (%s%s) %s" % (side, what, name, " answer" if what >= 100 else "", value.hex())
    return "%s %s %s %s" % (side, kind, what, value.hex())


with open(trace_file, "w") as f:
    for e in events:
        f.write(line(e) + "\n")

client = [e for e in events if e[1] == "C"]
server = [e for e in events if e[1] == "S"]

# Negotiation: each request answered once; only option 44 agreed.
answer_for = {"WILL": ("DO", "DONT"), "DO": ("WILL", "WONT")}
first_client = client[0][0] if client else 0
check("server starts nothing", not any(e[0] < first_client for e in server),
      "server spoke first: " + ", ".join(line(e) for e in server if e[0] < first_client))
for e in client:
    if e[2] not in answer_for:
        continue
    agree, refuse = answer_for[e[2]]
    want = agree if e[3] == 44 else refuse
    got = [x for x in server if x[3] == e[3] and x[2] in (agree, refuse)]
    check("%s %d answered %s" % (e[2], e[3], want), len(got) == 1 and got[0][2] == want,
          ", ".join(line(x) for x in got) or "no answer")

# Sub-commands: each answered with +100, repeating the value on open.
answers = [e for e in server if e[2] == "SB" and e[3] >= 100]
sent = [e for e in client if e[2] == "SB"]
for e in sent:
    name = SUBNAMES.get(e[3], str(e[3]))
    match = [a for a in answers if a[3] == e[3] + 100 and a[0] >= e[0]]
    if not (1 <= e[3] <= 12):
        continue
    check("%s %s answered" % (name, e[4].hex()), bool(match), "no answer")
    if match and e[3] in (1, 2, 3, 4, 5, 12):
        check("%s %s answer repeats the value" % (name, e[4].hex()), match[0][4] == e[4], match[0][4].hex())
    if match:
        answers.remove(match[0])
names_sent = {e[3] for e in sent}
for need in (1, 2, 3, 4):
    check("pyserial sent %s" % SUBNAMES[need], need in names_sent, "not sent")
check("no answer without a request", not [a for a in answers if a[3] != 107],
      ", ".join(line(a) for a in answers))
sys.exit(1 if failed else 0)
