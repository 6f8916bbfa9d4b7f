#!/usr/bin/env python3
"""A scripted FTP server for the proxy's FTP gateway tests.

ftp_script.py ADDR PORT MODE LOG

Serves /file.bin (bytes 0..255 repeated, 70000 bytes) and lists
directories; every command received is appended to LOG. MODE changes one
thing:
  plain      standard replies
  125        RETR and LIST are answered 125 instead of 150
  dir550     RETR of /pub is answered 550 (it is a directory)
  badlogin   PASS is answered 530
  otherhost  227 names 10.99.99.99; the data port is on ADDR all the same
  eplf       LIST gives EPLF lines
  dos        LIST gives DOS lines
  markup     USER is answered "421 <b>busy</b>"
"""
import socket
import sys
import threading

ADDR, PORT, MODE, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
FILE = bytes(range(256)) * 273 + bytes(range(112))

LISTINGS = {
    "unix": b"total 2\r\n"
            b"drwxr-xr-x    2 0        0            4096 Jan  5  2024 pub\r\n"
            b"-rw-r--r--    1 0        0           70000 Dec 27 01:00 file.bin\r\n"
            b"-rw-r--r--    1 0        0              12 Dec 27 01:00 <b>x</b>.txt\r\n",
    "eplf": b"+i8388621.29609,m824255902,/,\tdeploy\r\n"
            b"+i8388621.44468,m839956783,r,s10376,\tRFC959.txt\r\n",
    "dos": b"01-16-02  11:14AM       <DIR>          epsgroup\r\n"
           b"06-05-01  03:08PM              3014088 setup.zip\r\n",
}

log_lock = threading.Lock()


def log(line):
    with log_lock:
        with open(LOG, "a") as f:
            f.write(line + "\n")


def serve(conn):
    f = conn.makefile("rb")

    def say(text):
        conn.sendall(text.encode() + b"\r\n")

    say("220 scripted server ready")
    data_listener = None
    while True:
        raw = f.readline()
        if not raw:
            break
        line = raw.decode("latin-1").rstrip("\r\n")
        log(line)
        verb, _, arg = line.partition(" ")
        verb = verb.upper()
        if verb == "USER":
            say("421 <b>busy</b>" if MODE == "markup" else "331 password please")
        elif verb == "PASS":
            say("530 no such user" if MODE == "badlogin" else "230 logged in")
        elif verb == "TYPE":
            say("200 type set")
        elif verb == "PASV":
            data_listener = socket.socket()
            data_listener.bind((ADDR, 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            host = "10,99,99,99" if MODE == "otherhost" else ADDR.replace(".", ",")
            say("227 Entering Passive Mode (%s,%d,%d)." % (host, port // 256, port % 256))
        elif verb in ("RETR", "LIST"):
            if data_listener is None:
                say("425 use PASV first")
                continue
            if verb == "RETR" and (arg != "/file.bin" or MODE == "dir550"):
                say("550 not a plain file")
                data_listener.close()
                data_listener = None
                continue
            say("125 transfer starting" if MODE == "125" else "150 opening data connection")
            data, _ = data_listener.accept()
            data_listener.close()
            data_listener = None
            if verb == "RETR":
                data.sendall(FILE)
            else:
                data.sendall(LISTINGS.get(MODE, LISTINGS["unix"]))
            data.close()
            say("226 transfer complete")
        elif verb == "QUIT":
            say("221 bye")
            break
        else:
            say("502 not here")
    conn.close()


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ADDR, PORT))
    s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


main()
