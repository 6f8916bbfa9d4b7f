#!/usr/bin/python3
# The LAN-side client of bench/upnp_bench.sh, run inside a client namespace.
#   upnp_bench_client.py mappings N   discover the gateway with miniupnpc, then
#                                    N times AddPortMapping + DeletePortMapping
#   upnp_bench_client.py search N GW  N M-SEARCH (ssdp:all, MX 1) back to back
#                                    to the group, answers counted here
# Prints one line "key value ..." for the shell script.
import socket
import sys
import time


def mappings(n):
    import miniupnpc
    u = miniupnpc.UPnP()
    u.discoverdelay = 2000
    if u.discover() < 1:
        sys.exit("no UPnP device found")
    u.selectigd()
    base = 20000
    t0 = time.perf_counter()
    for i in range(n):
        port = base + i
        if not u.addportmapping(port, "TCP", u.lanaddr, port, "bench %d" % i, ""):
            sys.exit("AddPortMapping %d refused" % port)
        if not u.deleteportmapping(port, "TCP"):
            sys.exit("DeletePortMapping %d refused" % port)
    dt = time.perf_counter() - t0
    print("mappings %d seconds %.3f pairs_per_s %.1f" % (n, dt, n / dt))


def search(n, gw):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    s.bind(("0.0.0.0", 0))
    msg = (b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
           b"MX: 1\r\nST: ssdp:all\r\n\r\n")
    # One search first: how many answers one search gets.
    s.sendto(msg, ("239.255.255.250", 1900))
    s.settimeout(3.0)
    per = 0
    try:
        while True:
            d, a = s.recvfrom(8192)
            if a[0] == gw:
                per += 1
                s.settimeout(1.5)
    except socket.timeout:
        pass
    if per == 0:
        sys.exit("no answer to a search")
    got = 0
    t0 = time.perf_counter()
    last = t0
    for _ in range(n):
        s.sendto(msg, ("239.255.255.250", 1900))
    s.settimeout(2.0)
    try:
        while got < n * per:
            d, a = s.recvfrom(8192)
            if a[0] == gw:
                got += 1
                last = time.perf_counter()
    except socket.timeout:
        pass
    dt = last - t0
    print("search %d per_search %d answers %d seconds %.3f answers_per_s %.1f" %
          (n, per, got, dt, got / dt if dt > 0 else 0.0))


if __name__ == "__main__":
    if sys.argv[1] == "mappings":
        mappings(int(sys.argv[2]))
    else:
        search(int(sys.argv[2]), sys.argv[3])
