#!/usr/bin/env python3
# p12_iterations.py IN OUT COUNT WHICH: rewrites the iteration counts of a
# PKCS#12 file as a hostile one would, without running any key derivation.
# The file's DER is walked as a tree (OCTET STRINGs and explicit tags that
# hold DER are walked too); every INTEGER 2048 (openssl's default count) is
# an iteration count. WHICH picks them in file order: "first", "last" or
# "all". The lengths around a rewritten count are encoded anew, so the
# file still parses (its MAC and ciphertexts no longer match, which a
# reader that refuses the count never gets to see).
import sys


def read_len(b, i):
    n = b[i]
    if n < 0x80:
        return n, i + 1
    k = n & 0x7F
    return int.from_bytes(b[i + 1:i + 1 + k], "big"), i + 1 + k


def enc_len(n):
    if n < 0x80:
        return bytes([n])
    s = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(s)]) + s


def parse(b):
    """A list of nodes [tag, children or bytes], or None when b is not DER."""
    out, i = [], 0
    while i < len(b):
        if i + 2 > len(b):
            return None
        tag = b[i]
        if tag & 0x1F == 0x1F:
            return None
        n, j = read_len(b, i + 1)
        if j + n > len(b):
            return None
        body = b[j:j + n]
        if tag & 0x20:
            kids = parse(body)
            if kids is None:
                return None
            out.append([tag, kids])
        elif tag == 0x04 and n > 1:
            kids = parse(body)
            out.append([tag, kids] if kids else [tag, body])
        else:
            out.append([tag, body])
        i = j + n
    return out


def encode(nodes):
    out = b""
    for tag, v in nodes:
        body = encode(v) if isinstance(v, list) else v
        out += bytes([tag]) + enc_len(len(body)) + body
    return out


def counts(nodes, found):
    for node in nodes:
        if isinstance(node[1], list):
            counts(node[1], found)
        elif node[0] == 0x02 and node[1] == b"\x08\x00":
            found.append(node)


src, dst, count, which = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
tree = parse(open(src, "rb").read())
found = []
counts(tree, found)
pick = {"first": found[:1], "last": found[-1:], "all": found}[which]
value = count.to_bytes((count.bit_length() + 8) // 8, "big")
for node in pick:
    node[1] = value
open(dst, "wb").write(encode(tree))
print(len(pick))
