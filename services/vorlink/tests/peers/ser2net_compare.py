#!/usr/bin/python3
"""The same client scenarios against vorlink and against ser2net, one after
the other on the same pty, and a table of where they agree.

ser2net_compare.py FAR_END VORLINK_RAW VORLINK_TELNET SER2NET_RAW SER2NET_TELNET

FAR_END is the far end of the pty pair whose near end both servers serve;
the other arguments are TCP ports on 127.0.0.1 (raw, and Telnet with
RFC 2217, of each server). Each scenario gives a short result text per
server. A result that differs is allowed only when KNOWN lists the scenario
(with why vorlink answers as it does); any other difference fails. Prints
the table and exits 0 when no difference is unexplained.
"""
import os
import select
import socket
import sys
import time

import serial

far_path = sys.argv[1]
ports = {"vorlink": (int(sys.argv[2]), int(sys.argv[3])), "ser2net": (int(sys.argv[4]), int(sys.argv[5]))}

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
VERBS = {WILL: "WILL", WONT: "WONT", DO: "DO", DONT: "DONT"}

# Scenarios where the two differ, and why vorlink does what it does.
KNOWN = {
    "greeting": "vorlink starts no negotiation; it only answers (ser2net offers SGA, ECHO, BINARY and asks for 44)",
    "option answers": "vorlink agrees to COM-PORT-OPTION only and refuses every other option",
    "second client": "vorlink listens with backlog 1 and takes one client at a time; ser2net accepts and refuses "
                     "with a text",
    "SET-BAUDRATE 9601": "vorlink takes the first speed of its speed table not below the one asked",
    "SET-BAUDRATE 3 bytes": "vorlink ignores a value of the wrong length and does not answer",
    "SET-DATASIZE 2 bytes": "vorlink ignores a value of the wrong length and does not answer",
    "SET-PARITY even": "a pty keeps no parity bit: vorlink answers the parity in effect (1, none), ser2net "
                       "repeats the value asked",
    "SET-PARITY mark": "vorlink sets even parity for mark and space (answer 3, on a pty the 1 in effect); "
                       "ser2net repeats the value asked",
    "SET-PARITY space": "as for mark",
    "SET-STOPSIZE 1.5": "vorlink answers 2 for 1.5 stop bits; ser2net does not answer",
    "SET-CONTROL read inbound flow (13)": "vorlink answers the outbound flow value plus 13",
    "SET-CONTROL break on (5)": "vorlink changes nothing for 4-6 and answers 4",
    "SET-CONTROL DTR on (8)": "vorlink answers 8/9 from the modem lines of the line stand-in; ser2net gets ENOTTY "
                              "on a pty and does not answer",
    "SET-CONTROL RTS on (11)": "as for DTR",
    "PURGE-DATA 7": "vorlink purges both directions for every value other than 1 and 2 and answers 3",
    "SIGNATURE request": "vorlink answers with the channel's name, ser2net with its own signature",
    "SIGNATURE text": "vorlink echoes a client's text, ser2net answers with its own signature",
    "SET-MODEMSTATE-MASK 0x0f": "vorlink answers 111 with the mask AND 0xf0; ser2net sends a NOTIFY-MODEMSTATE "
                                "(107) instead",
    "SET-LINESTATE-MASK": "vorlink answers 110 with 0; ser2net sends a NOTIFY-LINESTATE (106) instead",
    "pyserial open": "pyserial needs DTR/RTS answers, which ser2net cannot give on a pty",
}


def every_byte(n):
    return bytes(range(256)) * n


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), 10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_for(s, seconds, want=None):
    """What arrives within `seconds` (sooner once `want` bytes came)."""
    out = b""
    end = time.monotonic() + seconds
    while want is None or len(out) < want:
        left = end - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([s], [], [], left)
        if not r:
            break
        try:
            chunk = s.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    return out


def far_read(far, n, seconds=20):
    out = b""
    end = time.monotonic() + seconds
    while len(out) < n and time.monotonic() < end:
        r, _, _ = select.select([far], [], [], 0.1)
        if r:
            try:
                out += os.read(far, n - len(out))
            except BlockingIOError:
                pass
    return out


def far_drain(far):
    while far_read(far, 65536, 0.2):
        pass


def far_write(far, data):
    off = 0
    while off < len(data):
        select.select([], [far], [], 1)
        try:
            off += os.write(far, data[off:])
        except BlockingIOError:
            pass


def commands(data):
    """The Telnet commands in a byte stream, and its data with IAC IAC undone."""
    cmds, plain, i = [], bytearray(), 0
    while i < len(data):
        b = data[i]
        if b != IAC or i + 1 >= len(data):
            plain.append(b)
            i += 1
            continue
        v = data[i + 1]
        if v == IAC:
            plain.append(IAC)
            i += 2
        elif v in VERBS and i + 2 < len(data):
            cmds.append("%s %d" % (VERBS[v], data[i + 2]))
            i += 3
        elif v == SB:
            end = data.find(bytes([IAC, SE]), i + 2)
            if end < 0:
                break
            cmds.append("SB " + data[i + 2:end].hex())
            i = end + 2
        else:
            cmds.append("CMD %d" % v)
            i += 2
    return cmds, bytes(plain)


def synced(sock, far, telnet):
    """Waits until the server has the line open: a marker gets through."""
    sock.sendall(b"@sync@")
    got = far_read(far, 6)
    if telnet:
        recv_for(sock, 0.3)  # the server's own negotiation, if any
    return got == b"@sync@"


# --- scenarios: each takes (raw port, telnet port, far fd) and gives a text ---

def raw_to_line(rp, tp, far):
    data = every_byte(256)
    s = connect(rp)
    if not synced(s, far, False):
        return "line not reached"
    s.sendall(data)
    s.close()  # the end of file comes right after the data
    got = far_read(far, len(data), 30)
    return "unchanged" if got == data else "got %d bytes, %s" % (len(got), "differ" if got else "none")


def raw_from_line(rp, tp, far):
    data = every_byte(256)
    s = connect(rp)
    if not synced(s, far, False):
        return "line not reached"
    far_write(far, data)
    got = recv_for(s, 30, len(data))
    s.close()
    return "unchanged" if got == data else "got %d bytes" % len(got)


def second_client(rp, tp, far):
    a = connect(rp)
    if not synced(a, far, False):
        return "line not reached"
    try:
        b = connect(rp)
    except OSError as e:
        a.close()
        return "connect failed: %s" % e
    b.sendall(b"second")
    got = far_read(far, 6, 1.0)
    answer = recv_for(b, 1.0)
    b.close()
    a.sendall(b"first")
    first_ok = far_read(far, 5) == b"first"
    a.close()
    return "second %s, line %s, first %s" % (
        "told %r" % answer.strip() if answer else "not answered",
        "reached" if got else "not reached", "kept" if first_ok else "lost")


def telnet_greeting(rp, tp, far):
    s = connect(tp)
    cmds, _ = commands(recv_for(s, 1.0))
    s.close()
    return " ".join(cmds) or "nothing"


def option_answers(rp, tp, far):
    s = connect(tp)
    recv_for(s, 0.5)
    asks = [(DO, 1), (WILL, 3), (DO, 0), (WILL, 24), (DO, 44), (WILL, 44)]
    out = []
    for verb, opt in asks:
        s.sendall(bytes([IAC, verb, opt]))
        got = b""
        end = time.monotonic() + 1.0
        while time.monotonic() < end and not any(c.endswith(" %d" % opt) for c in commands(got)[0]):
            more = recv_for(s, end - time.monotonic(), 1)
            if not more:
                break
            got += more
        cmds, _ = commands(got)
        out.append("%s %d -> %s" % (VERBS[verb], opt, ",".join(c for c in cmds if c.endswith(" %d" % opt)) or "-"))
    s.close()
    return "; ".join(out)


def iac_to_line(rp, tp, far):
    s = connect(tp)
    if not synced(s, far, True):
        return "line not reached"
    data = every_byte(16)
    s.sendall(data.replace(b"\xff", b"\xff\xff"))
    got = far_read(far, len(data))
    s.close()
    return "undoubled" if got == data else "got %d bytes" % len(got)


def iac_from_line(rp, tp, far):
    s = connect(tp)
    if not synced(s, far, True):
        return "line not reached"
    data = every_byte(16)
    far_write(far, data)
    raw = recv_for(s, 10, len(data) + 16)
    while commands(raw)[1] != data and len(raw) < 4 * len(data):
        more = recv_for(s, 2)
        if not more:
            break
        raw += more
    s.close()
    _, plain = commands(raw)
    return "doubled" if plain == data and raw.count(b"\xff\xff") >= 16 else "got %d bytes" % len(plain)


class ComSession:
    """One Telnet connection with COM-PORT-OPTION agreed, shared by the
    sub-command rows of a server (in table order, as one client would)."""

    def __init__(self):
        self.sock = None

    def ask(self, tp, body):
        if self.sock is None:
            self.sock = connect(tp)
            self.sock.sendall(bytes([IAC, DO, 44, IAC, WILL, 44]))
            recv_for(self.sock, 0.5)
            # No modem-state notices in between.
            self.sock.sendall(bytes([IAC, SB, 44, 11, 0, IAC, SE]))
            self.answer()
        self.sock.sendall(bytes([IAC, SB, 44]) + body.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE]))
        return self.answer()

    def answer(self, seconds=2.0):
        got = b""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not any(c.startswith("SB 2c") for c in commands(got)[0]):
            more = recv_for(self.sock, end - time.monotonic(), 1)
            if not more:
                break
            got += more
        return " ".join(c for c in commands(got)[0] if c.startswith("SB 2c")) or "no answer"

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None


session = ComSession()


def sub_row(body):
    def run(rp, tp, far):
        return session.ask(tp, body)
    return run


def end_session(rp, tp, far):
    session.close()
    return None


def pyserial_open(rp, tp, far):
    try:
        s = serial.serial_for_url("rfc2217://127.0.0.1:%d" % tp, baudrate=9600, timeout=3)
    except (ValueError, serial.SerialException) as e:
        return "refused: %s" % e
    data = every_byte(4)
    s.write(data)
    got = far_read(far, len(data))
    s.close()
    return "works" if got == data else "open, %d bytes through" % len(got)


SUB = [
    ("SET-BAUDRATE 9600", b"\x01\x00\x00\x25\x80"),
    ("SET-BAUDRATE 0 (read)", b"\x01\x00\x00\x00\x00"),
    ("SET-BAUDRATE 9601", b"\x01\x00\x00\x25\x81"),
    ("SET-BAUDRATE 3 bytes", b"\x01\x00\x25\x80"),
    ("SET-DATASIZE 8", b"\x02\x08"),
    ("SET-DATASIZE 2 bytes", b"\x02\x08\x08"),
    ("SET-PARITY none", b"\x03\x01"),
    ("SET-PARITY even", b"\x03\x03"),
    ("SET-PARITY mark", b"\x03\x04"),
    ("SET-PARITY space", b"\x03\x05"),
    ("SET-STOPSIZE 1", b"\x04\x01"),
    ("SET-STOPSIZE 2", b"\x04\x02"),
    ("SET-STOPSIZE 1.5", b"\x04\x03"),
    ("SET-CONTROL no flow (1)", b"\x05\x01"),
    ("SET-CONTROL RTS/CTS (3)", b"\x05\x03"),
    ("SET-CONTROL read flow (0)", b"\x05\x00"),
    ("SET-CONTROL read inbound flow (13)", b"\x05\x0d"),
    ("SET-CONTROL break on (5)", b"\x05\x05"),
    ("SET-CONTROL DTR on (8)", b"\x05\x08"),
    ("SET-CONTROL RTS on (11)", b"\x05\x0b"),
    ("SET-LINESTATE-MASK", b"\x0a\xff"),
    ("SET-MODEMSTATE-MASK 0x0f", b"\x0b\x0f"),
    ("PURGE-DATA 1", b"\x0c\x01"),
    ("PURGE-DATA 3", b"\x0c\x03"),
    ("PURGE-DATA 7", b"\x0c\x07"),
    ("SIGNATURE request", b"\x00"),
    ("SIGNATURE text", b"\x00hello"),
    ("sub-command 13", b"\x0d\x01"),
]

SCENARIOS = [
    ("raw to line, end of file after", raw_to_line),
    ("raw from line", raw_from_line),
    ("second client", second_client),
    ("greeting", telnet_greeting),
    ("option answers", option_answers),
    ("IAC IAC to line", iac_to_line),
    ("255 from line", iac_from_line),
] + [(name, sub_row(body)) for name, body in SUB] + [(None, end_session), ("pyserial open", pyserial_open)]

far = os.open(far_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
results = {}
for server in ("vorlink", "ser2net"):
    rp, tp = ports[server]
    for name, run in SCENARIOS:
        if session.sock is None:
            far_drain(far)
        try:
            results[(server, name)] = run(rp, tp, far)
        except OSError as e:
            results[(server, name)] = "error: %s" % e
os.close(far)

unexplained = []
print("%-36s | %-40s | %-40s | %s" % ("scenario", "vorlink", "ser2net", "verdict"))
for name, _ in SCENARIOS:
    if name is None:
        continue
    v, s = results[("vorlink", name)], results[("ser2net", name)]
    if v == s:
        verdict = "same" + (" (listed as a difference)" if name in KNOWN else "")
    elif name in KNOWN:
        verdict = "differs: " + KNOWN[name]
    else:
        verdict = "DIFFERS, unexplained"
        unexplained.append(name)
    print("%-36s | %-40s | %-40s | %s" % (name, v, s, verdict))
if unexplained:
    print("unexplained differences: " + ", ".join(unexplained))
sys.exit(1 if unexplained else 0)
