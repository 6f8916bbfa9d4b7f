#!/usr/bin/python3
"""Scripted upstream DNS server for the resolver tests (UDP and TCP on :53).

Usage: scripted_upstream.py ADDRESS MODE
Names under "ok.test" are answered with A 10.1.1.1 except as MODE says:
  normal     proper answers (RA set)
  spoof      first a reply with a wrong id, then one for another name, then the real one
  offpath    the answer carries extra records for an unrelated name
  nora       RA clear
  servfail   rcode SERVFAIL
  refused    rcode REFUSED
  silent     never answers
  tc         UDP replies are empty with TC set; TCP replies are complete
  nxdomain   name error with an SOA (ttl 300, minimum 60)
  slow       proper answers, each after 300 ms
Every query received is logged as "udp NAME" or "tcp NAME" on stdout.
"""
import socket
import struct
import sys
import threading
import time

import dns.message
import dns.rcode
import dns.flags
import dns.rrset

addr, mode = sys.argv[1], sys.argv[2]
family = socket.AF_INET6 if ":" in addr else socket.AF_INET


def answer(q, over_tcp):
    r = dns.message.make_response(q)
    qn = q.question[0].name
    if mode != "nora":
        r.flags |= dns.flags.RA
    else:
        r.flags &= ~dns.flags.RA
    if mode == "servfail":
        r.set_rcode(dns.rcode.SERVFAIL)
        return [r]
    if mode == "refused":
        r.set_rcode(dns.rcode.REFUSED)
        return [r]
    if mode == "nxdomain":
        r.set_rcode(dns.rcode.NXDOMAIN)
        r.authority.append(dns.rrset.from_text("test.", 300, "IN", "SOA",
                                               "ns.test. admin.test. 1 3600 600 86400 60"))
        return [r]
    if mode == "tc" and not over_tcp:
        r.flags |= dns.flags.TC
        return [r]
    r.answer.append(dns.rrset.from_text(qn, 300, "IN", "A", "10.1.1.1"))
    if mode == "tc":
        for i in range(2, 60):
            r.answer.append(dns.rrset.from_text(qn, 300, "IN", "A", "10.1.1.%d" % i))
    if mode == "offpath":
        r.additional.append(dns.rrset.from_text("victim.example.", 300, "IN", "A", "6.6.6.6"))
    if mode == "spoof":
        bad_id = dns.message.make_response(q)
        bad_id.flags |= dns.flags.RA
        bad_id.answer.append(dns.rrset.from_text(qn, 300, "IN", "A", "6.6.6.6"))
        bad_id.id = (q.id + 1) & 0xffff
        other = dns.message.make_query("other.test.", "A")
        other.id = q.id
        other = dns.message.make_response(other)
        other.flags |= dns.flags.RA
        other.answer.append(dns.rrset.from_text("other.test.", 300, "IN", "A", "6.6.6.6"))
        return [bad_id, other, r]
    return [r]


def udp():
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 53))
    while True:
        data, peer = s.recvfrom(65535)
        try:
            q = dns.message.from_wire(data)
        except Exception:
            continue
        print("udp", q.question[0].name, flush=True)
        if mode == "silent":
            continue
        if mode == "slow":
            time.sleep(0.3)
        for m in answer(q, False):
            s.sendto(m.to_wire(max_size=65535), peer)


def tcp_client(c):
    try:
        while True:
            hdr = c.recv(2)
            if len(hdr) < 2:
                return
            (n,) = struct.unpack("!H", hdr)
            data = b""
            while len(data) < n:
                chunk = c.recv(n - len(data))
                if not chunk:
                    return
                data += chunk
            q = dns.message.from_wire(data)
            print("tcp", q.question[0].name, flush=True)
            if mode == "silent":
                continue
            for m in answer(q, True)[-1:]:
                w = m.to_wire(max_size=65535)
                c.sendall(struct.pack("!H", len(w)) + w)
    finally:
        c.close()


def tcp():
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 53))
    s.listen(5)
    while True:
        c, _ = s.accept()
        threading.Thread(target=tcp_client, args=(c,), daemon=True).start()


threading.Thread(target=tcp, daemon=True).start()
udp()
