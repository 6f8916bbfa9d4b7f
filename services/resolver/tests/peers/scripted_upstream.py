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
  glue       names under ok.test: authority "ok.test NS victim.example", additional
             "victim.example A 6.6.6.6" and "ok.test A 6.6.6.7"; MX questions get
             "MX 10 mx.example" with "mx.example A 6.6.6.6" in additional
  big        TXT and MX questions get 40 records each
  wander     names under fwd.ok.test get "CNAME victim.example" and "victim.example A 6.6.6.6"
  intofwd    names outside fwd.ok.test get "CNAME www.fwd.ok.test" and "www.fwd.ok.test A 6.6.6.6"
Every query received is logged as "udp NAME" or "tcp NAME" on stdout.
"""
import socket
import struct
import sys
import threading
import time

import dns.exception
import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.flags
import dns.rrset

OK = dns.name.from_text("ok.test.")
FWD = dns.name.from_text("fwd.ok.test.")
PROBE = dns.name.from_text("probe.ok.test.")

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
    qt = q.question[0].rdtype
    if mode == "glue" and qn.is_subdomain(OK) and qt == dns.rdatatype.MX:
        r.answer.append(dns.rrset.from_text(qn, 300, "IN", "MX", "10 mx.example."))
        r.additional.append(dns.rrset.from_text("mx.example.", 300, "IN", "A", "6.6.6.6"))
        return [r]
    if mode == "big" and qt in (dns.rdatatype.TXT, dns.rdatatype.MX):
        if qt == dns.rdatatype.TXT:
            data = ['"record %02d of a set too large for one plain UDP reply"' % i for i in range(40)]
        else:
            data = ["%d mx%02d.ok.test." % (i, i) for i in range(40)]
        r.answer.append(dns.rrset.from_text_list(qn, 300, "IN", qt, data))
        return [r]
    if mode == "wander" and qn.is_subdomain(FWD):
        r.answer.append(dns.rrset.from_text(qn, 300, "IN", "CNAME", "victim.example."))
        r.answer.append(dns.rrset.from_text("victim.example.", 300, "IN", "A", "6.6.6.6"))
        return [r]
    if mode == "intofwd" and not qn.is_subdomain(FWD) and qn != PROBE:
        r.answer.append(dns.rrset.from_text(qn, 300, "IN", "CNAME", "www.fwd.ok.test."))
        r.answer.append(dns.rrset.from_text("www.fwd.ok.test.", 300, "IN", "A", "6.6.6.6"))
        return [r]
    r.answer.append(dns.rrset.from_text(qn, 300, "IN", "A", "10.1.1.1"))
    if mode == "tc":
        for i in range(2, 60):
            r.answer.append(dns.rrset.from_text(qn, 300, "IN", "A", "10.1.1.%d" % i))
    if mode == "offpath":
        r.additional.append(dns.rrset.from_text("victim.example.", 300, "IN", "A", "6.6.6.6"))
    if mode == "glue" and qn.is_subdomain(OK):
        r.authority.append(dns.rrset.from_text("ok.test.", 300, "IN", "NS", "victim.example."))
        r.additional.append(dns.rrset.from_text("victim.example.", 300, "IN", "A", "6.6.6.6"))
        r.additional.append(dns.rrset.from_text("ok.test.", 300, "IN", "A", "6.6.6.7"))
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


def udp_wire(q, m):
    """The reply as a UDP datagram for this query: within 512 bytes, or the
    size its EDNS record offers; a reply that does not fit goes out empty
    with TC set, as servers do."""
    limit = max(512, q.payload) if q.edns >= 0 else 512
    try:
        return m.to_wire(max_size=limit)
    except dns.exception.TooBig:
        cut = dns.message.make_response(q)
        cut.flags = m.flags | dns.flags.TC
        cut.set_rcode(m.rcode())
        return cut.to_wire(max_size=65535)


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
            s.sendto(udp_wire(q, m), peer)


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
