# A scripted TFTP server for the fetch tool's tests: one read request on
# ADDR:PORT, answered from a fresh port as MODE says.
#   oack-bad    an OACK with blksize 2 (outside 8-4096)
#   dup-future  block 1 twice, then block 3 (from the future)
#   foreign     block 1 from a stray port first, then blocks 1 and 2 from
#               the transfer port; prints what the stray port got back
#   late-acks   drops the first request; answers the second
import socket
import sys

addr, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
fam = socket.AF_INET6 if ':' in addr else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.bind((addr, port))
print("ready", flush=True)
req, client = s.recvfrom(1024)
print("request", req.split(b"\0")[0][2:].decode(), flush=True)
t = socket.socket(fam, socket.SOCK_DGRAM)
t.bind((addr, 0))
t.settimeout(3)


def data(n, payload):
    return b"\0\3" + n.to_bytes(2, "big") + payload


def expect_ack(sock):
    try:
        pkt, _ = sock.recvfrom(1024)
        print("got", pkt.hex(), flush=True)
        return pkt
    except socket.timeout:
        print("got nothing", flush=True)
        return b""


if mode == "oack-bad":
    t.sendto(b"\0\6blksize\0002\0", client)
    expect_ack(t)
elif mode == "dup-future":
    t.sendto(data(1, b"A" * 512), client)
    expect_ack(t)
    t.sendto(data(1, b"A" * 512), client)
    expect_ack(t)
    t.sendto(data(3, b"C" * 10), client)
    expect_ack(t)
elif mode == "foreign":
    stray = socket.socket(fam, socket.SOCK_DGRAM)
    stray.bind((addr, 0))
    stray.settimeout(3)
    t.sendto(data(1, b"A" * 512), client)
    expect_ack(t)
    stray.sendto(data(2, b"X" * 20), client)
    got = expect_ack(stray)
    print("stray", got.hex(), flush=True)
    t.sendto(data(2, b"B" * 20), client)
    expect_ack(t)
elif mode == "late-acks":
    req2, client2 = s.recvfrom(1024)
    print("request again", flush=True)
    t.sendto(data(1, b"Z" * 100), client2)
    expect_ack(t)
