#!/usr/bin/env python3
"""upssim: a UPS speaking the one-letter "smart" protocol on a tty.

The host sends one command byte; the UPS answers one line ended by CR LF
("NA" for what it does not support, "SM" to 'Y'); '!' (mains failed) and '$'
(mains back) go out whenever the test says so, also in the middle of an
answer.

  upssim.py --tty PATH [--scenario FILE] [--control FIFO] [--log FILE]
            [--host-tty PATH]

The scenario (JSON) sets the replies and the faults at start:
  {"values": {"L": "230.4", ...},  replies per command character
   "na": "bF",                      commands answered "NA"
   "caps": "YaQ...",                the reply to 'a' (absent: "NA")
   "alarm": "0", "alarm_cycle": "0TLN",   'k' and how '-' steps it
   "silent": false,                 answer nothing
   "delay_ms": 0}                   wait before each answer

Control lines (written to the FIFO while it runs):
  fail | restore          send '!' or '$' now (status 'Q' follows)
  set C TEXT              the reply to command C
  na C / supported C      answer C with "NA" / with its value again
  silent 1 | silent 0     stop or resume answering
  before C                the next answer starts with byte C, same write
  after C                 byte C follows the next answer's CR LF, same write
  double                  the next answer goes out twice in one write
  garbage                 the next answer is bytes no parser takes
  stuck | unstuck         the host's side of the line stops (or resumes)
                          taking output (needs --host-tty)
  quit

The log gets one line per command received ("cmd 4c L") and per control
line applied ("ctl fail"), flushed at once.
"""
import argparse
import json
import os
import select
import sys
import termios
import time
import tty

DEFAULTS = {
    "Y": "SM",
    "\x01": "Smart-UPS 1500",
    "n": "AS0123456789",
    "b": "601.3.I",
    "m": "07/23/19",
    "Q": "08",
    "f": "100.0",
    "G": "O",
    "L": "230.4",
    "O": "229.5",
    "P": "023.4",
    "B": "27.36",
    "C": "031.5",
    "g": "024",
    "/": "023.4",
    "\\": "002.1",
    "F": "50.00",
    "j": "0045:",
    "A": "OK",
    "X": "OK",
    "W": "OK",
    "D": "OK",
    "-": "OK",
    "@": "OK",
    "K": "OK",
    "S": "OK",
    "U": "OK",
    "R": "BYE",
    "E": "336",
    "V": "GWD",
    "e": "00",
    "l": "196",
    "o": "230",
    "q": "02",
    "p": "020",
    "r": "000",
    "s": "H",
    "u": "253",
    "x": "07/23/19",
    "y": "(C) APCC",
    "c": "UPS_IDEN",
    "M": "235.2",
    "N": "227.1",
    "h": "045.0",
    "i": "00.00",
    "Z": "NA",
}


class Ups:
    def __init__(self, args):
        self.scenario = {}
        if args.scenario:
            with open(args.scenario) as f:
                self.scenario = json.load(f)
        self.values = dict(DEFAULTS)
        self.values.update(self.scenario.get("values", {}))
        self.na = set(self.scenario.get("na", ""))
        self.caps = self.scenario.get("caps")
        self.alarm_cycle = self.scenario.get("alarm_cycle", "0TLN")
        self.alarm = self.scenario.get("alarm", "0")
        self.silent = bool(self.scenario.get("silent", False))
        self.delay = float(self.scenario.get("delay_ms", 0)) / 1000.0
        self.on_line = True
        self.next_before = None
        self.next_after = None
        self.next_double = False
        self.next_garbage = False
        self.host_tty = args.host_tty
        self.host_fd = None
        self.log = open(args.log, "a") if args.log else None
        self.fd = os.open(args.tty, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.control = None
        if args.control:
            if not os.path.exists(args.control):
                os.mkfifo(args.control, 0o600)
            # Read-write, so the FIFO never reads as ended between writers.
            self.control = os.open(args.control, os.O_RDWR | os.O_NONBLOCK)
        self.pending = b""

    def note(self, text):
        if self.log:
            self.log.write(text + "\n")
            self.log.flush()

    def write(self, data):
        while data:
            try:
                n = os.write(self.fd, data)
            except BlockingIOError:
                time.sleep(0.01)
                continue
            data = data[n:]

    def reply_for(self, c):
        if c in self.na:
            return "NA"
        if c == "a":
            return self.caps if self.caps is not None else "NA"
        if c == "k":
            return self.alarm
        if c == "-":
            # Steps the alarm setting to the next of its cycle.
            i = self.alarm_cycle.find(self.alarm)
            self.alarm = self.alarm_cycle[(i + 1) % len(self.alarm_cycle)]
            return "OK"
        if c == "Q":
            return self.values["Q"]
        return self.values.get(c, "NA")

    def command(self, b):
        c = chr(b)
        self.note("cmd %02x %s" % (b, c if 32 < b < 127 else "."))
        if self.silent:
            return
        if self.delay:
            time.sleep(self.delay)
        line = self.reply_for(c).encode("latin-1") + b"\r\n"
        if self.next_garbage:
            line = b"\x7f#~garbage~#\x7f\r\n"
            self.next_garbage = False
        out = line
        if self.next_double:
            out = line + line
            self.next_double = False
        if self.next_before is not None:
            out = self.next_before + out
            self.next_before = None
        if self.next_after is not None:
            out = out + self.next_after
            self.next_after = None
        self.write(out)

    def mains(self, up):
        self.on_line = up
        self.values["Q"] = "08" if up else "10"
        self.write(b"$" if up else b"!")

    def stop_host(self, stop):
        if self.host_fd is None:
            self.host_fd = os.open(self.host_tty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        termios.tcflow(self.host_fd, termios.TCOOFF if stop else termios.TCOON)

    def control_line(self, line):
        words = line.split(" ", 2)
        if not words or not words[0]:
            return True
        self.note("ctl " + line)
        w = words[0]
        if w == "fail":
            self.mains(False)
        elif w == "restore":
            self.mains(True)
        elif w == "set" and len(words) >= 2:
            self.values[words[1]] = words[2] if len(words) > 2 else ""
        elif w == "na" and len(words) >= 2:
            self.na.add(words[1])
        elif w == "supported" and len(words) >= 2:
            self.na.discard(words[1])
        elif w == "silent" and len(words) >= 2:
            self.silent = words[1] == "1"
        elif w in ("before", "after") and len(words) >= 2:
            c = words[1].encode("latin-1")[:1]
            if w == "before":
                self.next_before = c
            else:
                self.next_after = c
            # The notice tells the truth: the status follows it.
            if c in (b"!", b"$"):
                self.on_line = c == b"$"
                self.values["Q"] = "08" if self.on_line else "10"
        elif w == "double":
            self.next_double = True
        elif w == "garbage":
            self.next_garbage = True
        elif w == "stuck":
            self.stop_host(True)
        elif w == "unstuck":
            self.stop_host(False)
        elif w == "quit":
            return False
        return True

    def run(self):
        fds = [self.fd] + ([self.control] if self.control is not None else [])
        self.note("ready")
        while True:
            r, _, _ = select.select(fds, [], [])
            if self.fd in r:
                try:
                    data = os.read(self.fd, 256)
                except OSError:
                    data = b""
                if not data:
                    # The other end went away: wait for it to come back.
                    time.sleep(0.05)
                for b in data:
                    self.command(b)
            if self.control is not None and self.control in r:
                self.pending += os.read(self.control, 4096)
                while b"\n" in self.pending:
                    line, self.pending = self.pending.split(b"\n", 1)
                    if not self.control_line(line.decode("latin-1").rstrip("\r")):
                        return


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tty", required=True)
    p.add_argument("--scenario")
    p.add_argument("--control")
    p.add_argument("--log")
    p.add_argument("--host-tty")
    args = p.parse_args()
    Ups(args).run()


if __name__ == "__main__":
    sys.exit(main())
