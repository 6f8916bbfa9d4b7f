#!/usr/bin/env python3
# One client process sending SNMP v2c GETs of one OID over UDP to
# 127.0.0.1, one at a time, and timing each answer: the same loop for
# every agent, without a process start per request (port 161, or SNMP_PORT
# from the environment). With PAUSE_MS the loop
# waits that long before each GET (cold GETs: past any reply cache).
#   snmp_get_loop.py COUNT LABEL COMMUNITY OID [PAUSE_MS]
import os, socket, sys, time


def tlv(tag, body):
    n = len(body)
    if n < 128:
        return bytes([tag, n]) + body
    ln = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(ln)]) + ln + body


def integer(v):
    return tlv(2, v.to_bytes(4, "big", signed=True))


def oid(text):
    ids = [int(x) for x in text.strip(".").split(".")]
    out = bytes([ids[0] * 40 + ids[1]])
    for i in ids[2:]:
        enc = [i & 0x7F]
        i >>= 7
        while i:
            enc.insert(0, 0x80 | (i & 0x7F))
            i >>= 7
        out += bytes(enc)
    return tlv(6, out)


def get(reqid, community, name):
    vb = tlv(0x30, tlv(0x30, oid(name) + b"\x05\x00"))
    pdu = tlv(0xA0, integer(reqid) + integer(0) + integer(0) + vb)
    return tlv(0x30, integer(1) + tlv(4, community.encode()) + pdu)


def main():
    count, label, community, name = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    pause = float(sys.argv[5]) / 1000 if len(sys.argv) > 5 else 0
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(("127.0.0.1", int(os.environ.get("SNMP_PORT", "161"))))
    s.settimeout(2)
    times, failed = [], 0
    for i in range(count):
        msg = get(i + 1, community, name)
        if pause:
            time.sleep(pause)
        t = time.perf_counter()
        s.send(msg)
        try:
            reply = s.recv(65535)
        except socket.timeout:
            failed += 1
            continue
        times.append((time.perf_counter() - t) * 1e6)
        if i == 0 and (b"\x80\x00" in reply[-4:] or b"\x81\x00" in reply[-4:]):
            print("%s: %s answers no value" % (label, name), file=sys.stderr)
    times.sort()
    p = lambda q: times[min(len(times) - 1, int(len(times) * q))] if times else float("nan")
    kind = "cold GET" if pause else "GET"
    print("%-8s %s %s x%d: p50 %.0f us, p99 %.0f us (%d without answer)" % (label, kind, name, count, p(0.5), p(0.99), failed),
          file=sys.stderr)


main()
