#!/usr/bin/env python3
"""A small 9P2000 client written from the protocol's message layouts, used to
check the server: every request, paged reads, bad sizes and limits.
Usage: p9_client.py PORT; prints one line per check, exits 1 on a failure."""
import socket
import struct
import sys

PORT = int(sys.argv[1])
NOFID = 0xFFFFFFFF
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def s(text):
    b = text.encode()
    return struct.pack('<H', len(b)) + b


class Conn:
    def __init__(self):
        self.sock = socket.create_connection(('127.0.0.1', PORT), timeout=10)
        self.tag = 0

    def raw(self, data):
        self.sock.sendall(data)

    def rpc(self, mtype, body):
        self.tag = (self.tag + 1) & 0xFFFF
        msg = struct.pack('<IBH', 7 + len(body), mtype, self.tag) + body
        self.sock.sendall(msg)
        return self.reply()

    def reply(self):
        head = self.recvn(7)
        size, rtype, tag = struct.unpack('<IBH', head)
        return rtype, self.recvn(size - 7)

    def recvn(self, n):
        out = b''
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError('closed')
            out += chunk
        return out

    def closed(self):
        try:
            self.sock.settimeout(5)
            return self.sock.recv(1) == b''
        except (ConnectionResetError, OSError):
            return True

    def version(self, msize=8192):
        return self.rpc(100, struct.pack('<I', msize) + s('9P2000'))

    def attach(self, fid, afid=NOFID):
        return self.rpc(104, struct.pack('<II', fid, afid) + s('admin') + s(''))

    def walk(self, fid, newfid, names):
        body = struct.pack('<IIH', fid, newfid, len(names)) + b''.join(s(n) for n in names)
        return self.rpc(110, body)

    def open(self, fid, mode=0):
        return self.rpc(112, struct.pack('<IB', fid, mode))

    def read(self, fid, offset, count):
        rtype, body = self.rpc(116, struct.pack('<IQI', fid, offset, count))
        if rtype != 117:
            return rtype, body
        n, = struct.unpack('<I', body[:4])
        return rtype, body[4:4 + n]

    def clunk(self, fid):
        return self.rpc(120, struct.pack('<I', fid))


def error_text(body):
    n, = struct.unpack('<H', body[:2])
    return body[2:2 + n].decode()


def stats(data):
    """Names and modes of the stat records in a directory read."""
    out = []
    while data:
        size, = struct.unpack('<H', data[:2])
        rec = data[2:2 + size]
        mode, = struct.unpack('<I', rec[2 + 4 + 13:2 + 4 + 13 + 4])
        pos = 2 + 4 + 13 + 4 + 4 + 4 + 8
        n, = struct.unpack('<H', rec[pos:pos + 2])
        name = rec[pos + 2:pos + 2 + n].decode()
        pos += 2 + n
        users = []
        for _ in range(3):
            n, = struct.unpack('<H', rec[pos:pos + 2])
            users.append(rec[pos + 2:pos + 2 + n].decode())
            pos += 2 + n
        out.append((name, mode, users))
        data = data[2 + size:]
    return out


c = Conn()
t, b = c.version(100)
check(t == 107 and error_text(b) == 'msize too low', 'Tversion 100 refused with "msize too low"')
t, b = c.version(65536)
check(t == 101 and struct.unpack('<I', b[:4])[0] == 16384 and b[6:] == b'9P2000', 'Tversion 65536 answered with 16384')
t, b = c.rpc(102, struct.pack('<I', 5) + s('admin') + s(''))
check(t == 107 and error_text(b) == 'Not implement', 'Tauth is answered with "Not implement"')
t, b = c.attach(1, afid=7)
check(t == 107 and error_text(b) == 'auth is not support', 'Tattach with an afid is refused')
t, b = c.attach(1)
check(t == 105 and b[0] == 0x80, 'Tattach gives the root directory')
t, b = c.attach(1)
check(t == 107 and error_text(b) == 'fid already used', 'a second attach on the fid is refused')

t, b = c.walk(1, 2, [])
check(t == 111 and struct.unpack('<H', b[:2])[0] == 0, 'Twalk of no names clones the fid')
t, b = c.walk(1, 3, ['sys', 'info', 'version'])
check(t == 111 and struct.unpack('<H', b[:2])[0] == 3, 'Twalk of three names')
t, b = c.open(3, 1)
check(t == 107 and error_text(b) == 'Read only', 'Topen of a file for writing is refused')
t, b = c.open(3, 0)
check(t == 113, 'Topen of a file for reading')
t, data = c.read(3, 0, 100)
check(data == b'7.1\n', 'file content')
t, data = c.read(3, 2, 100)
check(data == b'1\n', 'file content from an offset')
t, b = c.rpc(118, struct.pack('<IQI', 3, 0, 1) + b'x')
check(t == 107 and error_text(b) == 'Read only', 'Twrite is refused')
for mtype, name in ((114, 'Tcreate'), (122, 'Tremove'), (126, 'Twstat')):
    t, b = c.rpc(mtype, struct.pack('<I', 3) + s('x') + struct.pack('<IB', 0, 0))
    check(t == 107 and error_text(b) == 'Read only', name + ' is refused')
# A remove clunks its fid even when it fails, as clients expect: they reuse it.
t, b = c.rpc(124, struct.pack('<I', 3))
check(t == 107 and error_text(b) == 'no such', 'the fid of a refused Tremove is clunked')
t, b = c.walk(1, 3, ['sys', 'info', 'version'])
check(t == 111, 'the clunked fid is free again')
t, b = c.rpc(124, struct.pack('<I', 3))
check(t == 125 and stats(b[2:])[0][0] == 'version' and stats(b[2:])[0][2] == ['admin'] * 3, 'Tstat of a file')

# A big file in pieces and a file served by its directory's read.
t, b = c.walk(1, 4, ['sys', 'info', 'big'])
c.open(4)
got = b''
while True:
    t, data = c.read(4, len(got), 4000)
    if not data:
        break
    got += data
check(got == bytes((i * 7) & 0xFF for i in range(20000)), 'a 20000-byte file read in pieces')
t, b = c.walk(1, 5, ['sys', 'info', 'dyn'])
c.open(5)
t, data = c.read(5, 3, 100)
check(data == b'from the directory at 3\n', 'a file without content is read by its directory')

# Directory listing in pages: whole records only, following the offset.
t, b = c.walk(1, 6, ['sys', 'many'])
c.open(6)
names = []
offset = 0
reads = 0
while True:
    t, data = c.read(6, offset, 600)
    if not data:
        break
    reads += 1
    names += [n for n, mode, users in stats(data)]
    offset += len(data)
check(names == ['d%03d' % i for i in range(300)] and reads > 1, 'a directory of 300 read in %d pages' % reads)
t, data = c.read(6, 12345, 600)
check(data == b'', 'a directory read at an unrelated offset gives nothing')
t, data = c.read(6, 0, 600)
check(stats(data)[0][0] == 'd000' and stats(data)[0][1] == 0x8000016D, 'offset 0 restarts the listing')

t, b = c.walk(1, 7, ['nothere'])
check(t == 107 and error_text(b) == '', 'a walk whose first name is missing')
t, b = c.walk(1, 7, ['sys', 'info', 'nothere'])
check(t == 111 and struct.unpack('<H', b[:2])[0] == 2, 'a partial walk gives the qids found')
t, b = c.walk(1, 2, ['sys'])
check(t == 107 and error_text(b) == 'fid already in use and is not the source', 'a walk to a fid in use')
for names, what in ((['sys', '..'], '".."'), (['a/b'], 'a name with "/"'), ([''], 'an empty name'),
                    (['sys'] * 17, 'seventeen names')):
    t, b = c.walk(1, 8, names)
    check(t == 107, 'a walk with %s is refused' % what)
t, b = c.walk(99, 8, [])
check(t == 107 and error_text(b) == 'no such', 'an unknown fid')
t, b = c.clunk(99)
check(t == 121, 'Tclunk of an unknown fid')
t, b = c.rpc(108, struct.pack('<H', 1))
check(t == 109, 'Tflush')

# At most 1024 fids on a connection.
results = [c.walk(1, 1000 + i, [])[0] for i in range(1030)]
check(results.count(111) == 1024 - 6 and results[-1] == 107, 'fids stop at 1024 (%d clones)' % results.count(111))

# Sizes: below 7 or above the message size close the connection.
for size, what in ((3, 'a size below 7'), (20000, 'a size above the message size')):
    d = Conn()
    d.version(8192)
    d.raw(struct.pack('<IBH', size, 100, 1) + b'\0' * 16)
    check(d.closed(), '%s closes the connection' % what)

# At most 16 connections.
extra = [Conn() for _ in range(17)]
answered = 0
for e in extra:
    try:
        t, b = e.version(8192)
        answered += t == 101
    except (EOFError, OSError):
        pass
check(answered == 15, 'connections stop at 16 (%d more answered)' % answered)
for e in extra:
    e.sock.close()

print('done')
sys.exit(1 if failures else 0)
