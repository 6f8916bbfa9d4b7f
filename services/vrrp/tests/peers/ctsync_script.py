#!/usr/bin/env python3
"""A scripted conntrack sync master that drives a backup through its cases:
greeting, reordered records, two records in one datagram, a damaged record,
a copy of an applied record, a gap that the backup answers with a negative acknowledgement, the
resynchronisation point, a record sent with TTL 64 (not on-link), and a poll
that shows a lost last record.

    ctsync_script.py <own address> <backup address>
    ctsync_script.py --backup <own address> <master address>
    ctsync_script.py --forge <own address> <master address> <seconds>

With --backup it plays the backup instead: after the greeting and the
initial synchronisation it sends the same negative acknowledgement five
times in a row, as a backup out of step does for every record in flight,
and exits 0 when the master answers with one resynchronisation point (and
had sent the unanswered end of the initial synchronisation again unchanged).
With --poll it acknowledges nothing after the initial synchronisation until
the master, its window full, polls; the poll must name the number of the
next data record without using it up.

Each entry it sends is UDP 10.99.0.<n>:2000 -> 10.99.1.1:3000. It prints
one line per step and exits 0 when the backup answered every step as it
should; the test then checks which entries the backup's kernel holds:
2, 3, 4, 5 and 11, and none of 6, 8, 9, 10 and 12."""
import socket
import struct
import sys
import time
import zlib

PORT = 8275


def attr(t, value, nested=False):
    length = 4 + len(value)
    pad = (-length) % 4
    return struct.pack(">HH", length, t | (0x8000 if nested else 0)) + value + b"\0" * pad


def tuple_attr(t, src, dst, sport, dport):
    ip = attr(1, socket.inet_aton(src)) + attr(2, socket.inet_aton(dst))
    proto = attr(1, bytes([17])) + attr(2, struct.pack(">H", sport)) + attr(3, struct.pack(">H", dport))
    return attr(t, attr(1, ip, True) + attr(2, proto, True), True)


def entry(n):
    src = "10.99.0.%d" % n
    return (tuple_attr(1, src, "10.99.1.1", 2000, 3000) + tuple_attr(2, "10.99.1.1", src, 3000, 2000)
            + attr(3, struct.pack(">I", 0x8)) + attr(7, struct.pack(">I", 120)))


def record(rtype, seq, tlvs, crc_ok=True):
    body = b"".join(struct.pack(">BBH", t, v, 4 + len(a)) + a for t, v, a in tlvs)
    length = 8 + len(body) + 4
    head = struct.pack(">BBHI", 0x20 | rtype, len(tlvs), length, seq)
    crc = zlib.crc32(head + body) & 0xffffffff
    if not crc_ok:
        crc ^= 1
    return head + body + struct.pack(">I", crc)


def data(seq, *entries):
    return record(1, seq, [(1, 0, entry(n)) for n in entries])


def control(seq, tlv, value=0):
    return record(0, seq, [(tlv, value, b""), (9, 0, attr(1, struct.pack(">H", 1472)))])


class Peer:
    def __init__(self, own, backup):
        self.backup = (backup, PORT)
        self.sock = self.open(own, 255)
        self.low = self.open(None, 64)

    @staticmethod
    def open(own, ttl):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
        if own:
            s.bind((own, PORT))
        return s

    def send(self, payload, low=False):
        (self.low if low else self.sock).sendto(payload, self.backup)

    def expect(self, rtype, seq=None, tlv=None, timeout=5.0):
        """Waits for a record of `rtype` (and sequence number / TLV); others are passed over."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.time()))
            try:
                buf, _ = self.sock.recvfrom(65535)
            except socket.timeout:
                break
            if len(buf) < 12:
                continue
            t = buf[0] & 0xf
            s = struct.unpack(">I", buf[4:8])[0]
            if t != rtype or (seq is not None and s != seq):
                continue
            if tlv is not None and (len(buf) < 16 or buf[8] != tlv):
                continue
            return s
        raise SystemExit("no record of type %d (seq %s, tlv %s)" % (rtype, seq, tlv))

    def request_sync(self, seconds=15.0):
        """Asks for the initial synchronisation, again every two seconds until the
        master (which may still be starting) answers; returns its number."""
        deadline = time.time() + seconds
        while True:
            self.send(record(0, 0, [(7, 100, b"")]))
            try:
                return self.expect(0, tlv=11, timeout=2.0)
            except SystemExit:
                if time.time() >= deadline:
                    raise

    def quiet_for(self, rtype, seconds, seq=None):
        """True when no record of `rtype` (and `seq`) arrives for `seconds`."""
        try:
            self.expect(rtype, seq=seq, timeout=seconds)
        except SystemExit:
            return True
        return False


def main():
    p = Peer(sys.argv[1], sys.argv[2])
    p.expect(0, tlv=7, timeout=10)
    print("hello", flush=True)
    s = 1000
    # While the backup waits for the master, data is neither applied nor
    # answered (entry 12).
    p.send(data(1, 12))
    if not p.quiet_for(3, 0.5):
        raise SystemExit("a record was answered while waiting")
    p.send(control(s, 11))
    p.expect(0, tlv=12)
    print("ready", flush=True)
    p.send(control(s + 1, 8))
    p.expect(3, seq=s + 1)
    print("in step", flush=True)
    # s+3 before s+2: stashed, then both applied.
    p.send(data(s + 3, 3))
    p.send(data(s + 2, 2))
    p.send(record(5, s + 4, []))
    p.expect(3, seq=s + 3)
    print("reordered", flush=True)
    # Two records in one datagram.
    p.send(data(s + 4, 4) + data(s + 5, 5))
    p.send(record(5, s + 6, []))
    p.expect(3, seq=s + 5)
    print("two in one", flush=True)
    # A copy of a record already applied changes nothing.
    p.send(data(s + 5, 5))
    if not p.quiet_for(4, 0.5):
        raise SystemExit("a copy of an applied record was answered with a negative acknowledgement")
    print("copy", flush=True)
    # A damaged record is dropped; the gap it leaves is answered with a
    # negative acknowledgement naming it.
    p.send(record(1, s + 6, [(1, 0, entry(6))], crc_ok=False))
    p.send(data(s + 9, 8))
    p.expect(4, seq=s + 6)
    print("nack", flush=True)
    # Out of step: everything but the resynchronisation point is refused.
    p.send(data(s + 6, 9))
    p.expect(4, seq=s + 6)
    p.send(control(s + 20, 10))
    p.expect(3, seq=s + 20)
    print("resync", flush=True)
    # Not on-link (TTL 64): never taken, not even answered.
    p.send(record(2, s + 21, [(1, 0, entry(10))]), low=True)
    if not p.quiet_for(3, 1.0, seq=s + 21):
        raise SystemExit("a record with TTL 64 was answered")
    p.send(record(2, s + 21, [(1, 0, entry(11))]))
    p.expect(3, seq=s + 21)
    # The last record lost with only a later one stashed: the poll that names
    # the next number shows the gap, answered with a negative acknowledgement.
    p.send(data(s + 23, 13))
    p.send(record(5, s + 24, []))
    p.expect(4, seq=s + 22)
    print("done", flush=True)


def records(sock, seconds):
    """The (type, sequence number, first TLV type) of what arrives in `seconds`."""
    out = []
    deadline = time.time() + seconds
    while time.time() < deadline:
        sock.settimeout(max(0.01, deadline - time.time()))
        try:
            buf, _ = sock.recvfrom(65535)
        except socket.timeout:
            break
        if len(buf) >= 12 and buf[0] >> 4 == 2:
            out.append((buf[0] & 0xf, struct.unpack(">I", buf[4:8])[0], buf[8] if len(buf) >= 16 else None))
    return out


def backup_main(own, master):
    p = Peer(own, master)
    s = p.request_sync()
    p.send(record(0, s, [(12, 0, b"")]))
    done = p.expect(0, tlv=8)
    # Unanswered, the end of the initial synchronisation comes again as the
    # same record: a new number would open a gap.
    again = p.expect(0, tlv=8, timeout=3)
    print("initial complete %d, again %d" % (done, again), flush=True)
    if again != done:
        raise SystemExit(1)
    p.send(record(3, done, []))
    print("in step", flush=True)
    for _ in range(5):
        p.send(record(4, done + 1, []))
    got = [r for r in records(p.sock, 0.5) if r[0] == 0 and r[2] == 10]
    print("resynchronisation points: %d" % len(got), flush=True)
    if len(got) != 1:
        raise SystemExit(1)
    p.send(record(3, got[0][1], []))


def poll_main(own, master):
    p = Peer(own, master)
    s = p.request_sync()
    p.send(record(0, s, [(12, 0, b"")]))
    done = p.expect(0, tlv=8)
    p.send(record(3, done, []))
    print("in step", flush=True)
    last = None
    deadline = time.time() + 20
    while time.time() < deadline:
        for t, n, _ in records(p.sock, 0.2):
            if t in (1, 2):
                last = n
            elif t == 5 and last is not None:
                print("poll %d after data %d" % (n, last), flush=True)
                if n != last + 1:
                    raise SystemExit(1)
                p.send(record(3, last, []))
                nxt = [r for r in records(p.sock, 2.0) if r[0] in (1, 2)]
                print("next data %s" % (nxt[0][1] if nxt else None), flush=True)
                raise SystemExit(0 if nxt and nxt[0][1] == n else 1)
    raise SystemExit("no poll")


def forge_main(own, master, seconds):
    """Plays a host on the link that was never heard advertising: it greets
    the master as a backup of priority 250 once a second, answers its hello
    answer with "ready" and acknowledges whatever data it gets, for
    `seconds`; it prints how many hello answers and data records came."""
    p = Peer(own, master)
    answers = data_records = 0
    deadline = time.time() + seconds
    while time.time() < deadline:
        p.send(record(0, 0, [(7, 250, b"")]))
        for t, n, tlv in records(p.sock, 1.0):
            if t == 0 and tlv == 11:
                answers += 1
                p.send(record(0, n, [(12, 0, b"")]))
            elif t in (1, 2):
                data_records += 1
                p.send(record(3, n, []))
            elif t == 0 and tlv == 8:
                p.send(record(3, n, []))
    print("answers %d data %d" % (answers, data_records), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "--forge":
        forge_main(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif sys.argv[1] == "--backup":
        backup_main(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "--poll":
        poll_main(sys.argv[2], sys.argv[3])
    else:
        main()
