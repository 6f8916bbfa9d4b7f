#!/usr/bin/env python3
"""Footer frames written from the byte tables, for the engine's receive path.

footer_frames.py send IFACE DST_MAC SRC_MAC RUN_ID   sends the receive cases
footer_frames.py check PCAP RUN_ID STREAM:FROM,...   checks captured footers

The footer: the last 18 bytes of a frame: 0x12 0x35, the Internet checksum
of the frame from the checksum start to the end (taken with this field
zero, 0 stored as 0xFFFF; 0 = none), u16 instance (host order), run id,
stream byte, be16 covered length, be32 sequence, be32 timestamp (ns).
"""
import socket
import struct
import sys


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def frame(dst, src, length, run_id, stream, seq, covered=None, bad=False, instance=0x4242):
    """A frame of `length` bytes with a footer; the checksum covers `covered` bytes."""
    body = dst + src + b"\x88\xb5" + bytes((i * 7) & 0xFF for i in range(length - 14 - 18))
    if covered is None:
        covered = length - 14
    foot = bytearray(b"\x12\x35\0\0" + struct.pack("<H", instance) + bytes((run_id, stream)) +
                     struct.pack("!HII", covered if covered else 0, seq, 12345))
    f = bytearray(body + foot)
    if covered:
        c = csum(bytes(f[length - covered:]) if covered <= length else bytes(f)) or 0xFFFF
        if bad:
            c ^= 0x0101
        f[length - 16:length - 14] = struct.pack("!H", c)
    return bytes(f)


def send(iface, dst, src, run_id):
    dst = bytes.fromhex(dst.replace(":", ""))
    src = bytes.fromhex(src.replace(":", ""))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    frames = [frame(dst, src, 100, run_id, 3, q) for q in (1, 2, 3, 5, 4)]  # one out of order
    frames.append(frame(dst, src, 120, run_id, 3, 6, bad=True))         # wrong checksum
    frames.append(frame(dst, src, 120, run_id, 3, 7, covered=500))     # covers more than the frame
    frames.append(frame(dst, src, 90, run_id, 3, 8, covered=0))        # no checksum: counted
    frames.append(frame(dst, src, 100, (run_id + 1) & 0xFF, 3, 9))     # another run: other
    frames.append(frame(dst, src, 100, run_id, 50, 10))                # stream 50: passed on
    # 30 bytes that end in a well-formed footer without checksum: too short
    # to be read for one, so it counts as other.
    frames.append(dst + src + b"\x12\x35\0\0" + struct.pack("<H", 0x4242) +
                  bytes((run_id, 3)) + struct.pack("!HII", 0, 11, 12345))
    for f in frames:
        s.send(f)


def check(path, run_id, starts):
    """Every captured frame ends in a footer of this run that verifies."""
    data = open(path, "rb").read()
    magic = struct.unpack("<I", data[:4])[0]
    assert magic == 0xA1B2C3D4, "classic pcap expected"
    at, seqs, lens = 24, {}, set()
    while at < len(data):
        _, _, incl, _ = struct.unpack("<IIII", data[at:at + 16])
        f = data[at + 16:at + 16 + incl]
        at += 16 + incl
        L = len(f)
        t = f[L - 18:]
        start = starts[t[7]]
        assert t[0:2] == b"\x12\x35", "magic"
        assert t[6] == run_id, "run id %d" % t[6]
        covered, seq = struct.unpack("!HI", t[8:14])
        assert covered == L - start, "covered %d of %d" % (covered, L)
        stored = struct.unpack("!H", t[2:4])[0]
        zeroed = bytearray(f[start:])
        zeroed[covered - 16:covered - 14] = b"\0\0"
        want = csum(bytes(zeroed)) or 0xFFFF
        assert stored == want, "footer checksum %04x, want %04x" % (stored, want)
        seqs.setdefault(t[7], []).append(seq)
        lens.add(L)
    for stream, got in seqs.items():
        assert got == list(range(1, len(got) + 1)), "stream %d sequence %s" % (stream, got)
    print("footers ok: streams %s, %d lengths" % (sorted(seqs), len(lens)))


if __name__ == "__main__":
    if sys.argv[1] == "send":
        send(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        starts = dict(tuple(int(x) for x in kv.split(":")) for kv in sys.argv[4].split(","))
        check(sys.argv[2], int(sys.argv[3]), starts)
