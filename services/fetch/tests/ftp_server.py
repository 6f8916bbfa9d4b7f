# A scripted FTP server for the fetch tool's tests: one session on
# ADDR:PORT behaving as MODE says; the data is DATA (bytes of the file).
#   pasv501        PASV or EPSV refused with 501; active form (PORT or EPRT), with a stray
#                  connection from STRAY_ADDR before the real one
#   elsewhere      227 names another host; the data listener is on ADDR
#   426            the data, then 426 instead of 226
#   no226          the data, then the control connection closes
#   longreply      a greeting of many continuation lines, then a reply
#                  past 8 KiB
#   stor           takes an upload and writes the bytes received to OUT
#   stall          half the data, then nothing until the client leaves
# With GATE (a file path), the 331 reply waits until that file exists, so a
# test can change the client's files between its start and the transfer.
import os
import socket
import sys
import time

addr, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
stray_addr = sys.argv[4] if len(sys.argv) > 4 else None
out_path = sys.argv[5] if len(sys.argv) > 5 else None
gate = sys.argv[6] if len(sys.argv) > 6 else None
DATA = b"".join(b"%06d scripted line\n" % i for i in range(3000))

fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
ls = socket.socket(fam)
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((addr, port))
ls.listen(1)
print("ready", flush=True)
c, _ = ls.accept()
f = c.makefile("rb")


def say(text):
    c.sendall(text.encode() + b"\r\n")


def cmd():
    line = f.readline().decode().strip()
    print("cmd", line, flush=True)
    return line


if mode == "longreply":
    say("220-" + "welcome " * 3)
    for i in range(40):
        say("  continuation line %d without a number" % i)
    say("220 ready")
    cmd()  # USER
    say("331-" + "x" * 100)
    for i in range(100):
        say("x" * 100)
    say("331 password please")
    cmd()
    sys.exit(0)

say("220 scripted server")
cmd()
while gate and not os.path.exists(gate):
    time.sleep(0.02)
say("331 password please")
cmd()
say("230 logged in")
cmd()
say("200 type set")
pasv = cmd()
data = None
if mode == "pasv501":
    say("501 PASV not permitted here")
    port_cmd = cmd()
    if port_cmd.startswith("EPRT"):
        parts = port_cmd.split(" ", 1)[1].split("|")
        target = (parts[2], int(parts[3]))
    else:
        nums = [int(x) for x in port_cmd.split(" ", 1)[1].split(",")]
        target = ("%d.%d.%d.%d" % tuple(nums[:4]), nums[4] * 256 + nums[5])
    s = socket.socket(fam)
    s.bind((stray_addr, 0))
    s.connect(target)
    s.sendall(b"STRAY DATA\n")
    s.close()
    say("200 PORT ok")
    cmd()  # RETR
    say("150 opening")
    data = socket.socket(fam)
    data.bind((addr, 0))
    data.connect(target)
else:
    dl = socket.socket(fam)
    dl.bind((addr, 0))
    dl.listen(1)
    p = dl.getsockname()[1]
    host = "192,0,2,99" if mode == "elsewhere" else addr.replace(".", ",")
    say("227 Entering Passive Mode (%s,%d,%d)" % (host, p >> 8, p & 255))
    data, _ = dl.accept()
    cmd()  # RETR or STOR
    say("150 opening")
if mode == "stor":
    got = b""
    while True:
        b = data.recv(65536)
        if not b:
            break
        got += b
    open(out_path, "wb").write(got)
    say("226 stored")
    cmd()
    sys.exit(0)
if mode == "stall":
    data.sendall(DATA[: len(DATA) // 2])
    print("stalled", flush=True)
    while c.recv(4096):
        pass
    sys.exit(0)
data.sendall(DATA)
data.close()
if mode == "426":
    say("426 Connection closed; transfer aborted")
    cmd()
elif mode == "no226":
    c.close()
else:
    say("226 done")
    cmd()
