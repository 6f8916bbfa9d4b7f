#!/usr/bin/env python3
"""Decoder for the router's support files (diagout.dqv), written from the
file format alone: it shares no code with the writer.

    dqv_decode.py FILE                 one JSON line per section
    dqv_decode.py FILE --dir DIR       also the content of section i to DIR/i
    dqv_decode.py FILE --zlib DIR      the raw zlib stream of section i to DIR/i
    dqv_decode.py --encode-only HEX    the armoured text of the bytes (one run)
    --allow-cut                        a last section without its end marker
                                       is reported ("cut": true), not an error
    --allow-truncated                  a section whose zlib stream ends early
                                       is reported ("truncated": true)

Each JSON line: {"index", "name", "size", "sha256", "lines", "cut", "truncated"}.
Format faults exit with status 2 and a line on stderr.
"""
import hashlib
import json
import os
import sys
import zlib

BEGIN = b"--BEGIN OMBRELIX DIAGOUT SECTION"
END = b"--END OMBRELIX DIAGOUT SECTION"
ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
VALUE = {c: i for i, c in enumerate(ALPHABET)}


class Fault(Exception):
    pass


def decode_run(text):
    """Least-significant-bit-first base64 with '=' padding."""
    out = bytearray()
    pending = 0
    count = 0
    pads = 0
    for pos, c in enumerate(text):
        if c == ord("="):
            pads += 1
            continue
        if pads:
            raise Fault("character after padding at %d" % pos)
        if c not in VALUE:
            raise Fault("bad character %r at %d" % (chr(c), pos))
        pending |= VALUE[c] << count
        count += 6
        while count >= 8:
            out.append(pending & 0xFF)
            pending >>= 8
            count -= 8
    # What is left: the bits of the last character that make no byte. They
    # must be zero, and the padding must bring the group to four characters.
    if pending:
        raise Fault("stray bits at the end of the run")
    if (len(text)) % 4:
        raise Fault("run of %d characters is not whole groups" % len(text))
    if pads > 2:
        raise Fault("too much padding")
    return bytes(out)


def encode_run(data):
    out = bytearray()
    pending = 0
    count = 0
    for b in data:
        pending |= b << count
        count += 8
        while count > 5:
            out.append(ALPHABET[pending & 63])
            pending >>= 6
            count -= 6
    if count:
        out.append(ALPHABET[pending & 63])
        used = count
        while used <= 5:
            out.append(ord("="))
            used += 2
    lines = [bytes(out[i:i + 76]) for i in range(0, len(out), 76)]
    return b"".join(line + b"\r\n" for line in lines)


def split_lines(data):
    lines = data.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
        complete = True
    else:
        complete = False
    for i, line in enumerate(lines):
        if b"\r" in line or b"\n" in line:
            raise Fault("line %d: bare CR or LF" % (i + 1))
    return lines, complete


def sections(data, allow_cut):
    lines, complete = split_lines(data)
    if not complete and lines and not allow_cut:
        raise Fault("file does not end with CR LF")
    i = 0
    index = 0
    while i < len(lines):
        if lines[i] != BEGIN:
            raise Fault("line %d: expected the begin marker" % (i + 1))
        i += 1
        body = []
        while i < len(lines) and lines[i] != END:
            if lines[i] == BEGIN:
                raise Fault("line %d: begin marker inside a section" % (i + 1))
            body.append(lines[i])
            i += 1
        cut = i >= len(lines)
        if cut and not allow_cut:
            raise Fault("section %d has no end marker" % index)
        if cut and (not complete) and body:
            body.pop()  # the last line may be cut mid-way
        if not cut:
            for n, line in enumerate(body):
                last = n == len(body) - 1
                if len(line) > 76 or (not last and len(line) != 76) or not line:
                    raise Fault("section %d: body line %d has %d characters" % (index, n + 1, len(line)))
            i += 1
        yield index, b"".join(body), len(body), cut
        index += 1


def decode_section(run, cut):
    if cut:
        # Decode the whole groups only; a cut section is partial by nature.
        run = run[: len(run) - len(run) % 4]
        run = run.rstrip(b"=")
        keep = len(run) - len(run) % 4
        raw = decode_run(run[:keep]) if keep else b""
    else:
        raw = decode_run(run)
    nul = raw.find(b"\0")
    if nul < 0:
        raise Fault("no NUL after the name")
    return raw[:nul], raw[nul + 1:]


def main(argv):
    if len(argv) >= 2 and argv[1] == "--encode-only":
        sys.stdout.buffer.write(encode_run(bytes.fromhex(argv[2])))
        return 0
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 1
    path = argv[1]
    out_dir = None
    zlib_dir = None
    allow_cut = False
    allow_truncated = False
    args = argv[2:]
    while args:
        a = args.pop(0)
        if a == "--dir":
            out_dir = args.pop(0)
        elif a == "--zlib":
            zlib_dir = args.pop(0)
        elif a == "--allow-cut":
            allow_cut = True
        elif a == "--allow-truncated":
            allow_truncated = True
        else:
            print("unknown argument " + a, file=sys.stderr)
            return 1
    with open(path, "rb") as f:
        data = f.read()
    try:
        for index, run, nlines, cut in sections(data, allow_cut):
            name, stream = decode_section(run, cut)
            if zlib_dir:
                with open(os.path.join(zlib_dir, str(index)), "wb") as z:
                    z.write(stream)
            d = zlib.decompressobj()
            h = hashlib.sha256()
            size = 0
            sink = open(os.path.join(out_dir, str(index)), "wb") if out_dir else None
            try:
                for off in range(0, len(stream), 1 << 16):
                    piece = stream[off:off + (1 << 16)]
                    while piece:
                        chunk = d.decompress(piece, 1 << 20)
                        piece = d.unconsumed_tail
                        h.update(chunk)
                        size += len(chunk)
                        if sink:
                            sink.write(chunk)
                tail = d.flush()
                h.update(tail)
                size += len(tail)
                if sink:
                    sink.write(tail)
            except zlib.error as e:
                if not cut:
                    raise Fault("section %d: %s" % (index, e))
            finally:
                if sink:
                    sink.close()
            truncated = not d.eof
            if not cut and truncated and not allow_truncated:
                raise Fault("section %d: zlib stream not complete" % index)
            if not cut and d.unused_data:
                raise Fault("section %d: bytes after the zlib stream" % index)
            print(json.dumps({"index": index, "name": name.decode("latin-1"), "size": size,
                              "sha256": h.hexdigest(), "lines": nlines, "cut": cut,
                              "truncated": truncated}))
    except Fault as e:
        print("dqv_decode: " + str(e), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
