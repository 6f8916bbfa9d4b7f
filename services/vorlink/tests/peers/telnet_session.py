#!/usr/bin/python3
"""The real `telnet` program against the forwarder, typed into through a pty.

telnet_session.py PORT FAR_END

PORT is the forwarder's Telnet port on 127.0.0.1, FAR_END the far end of the
pty pair whose near end the forwarder serves. telnet runs with option
tracing on ("toggle options": it prints SENT/RCVD per negotiation). Prints
one line per check ("ok NAME" or "FAIL NAME: why"), then the transcript,
and exits 0 when every check passed.
"""
import os
import pty
import select
import sys
import time

port, far_path = sys.argv[1:3]
failed = []
transcript = b""


def check(name, cond, why=""):
    print(("ok " if cond else "FAIL ") + name + ("" if cond else ": " + why), flush=True)
    if not cond:
        failed.append(name)


def pump(fd, seconds):
    """Appends what telnet prints to the transcript for `seconds`."""
    global transcript
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return True
        r, _, _ = select.select([fd], [], [], min(left, 0.1))
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return False
            if not chunk:
                return False
            transcript += chunk


def wait_print(fd, text, seconds=20):
    """True once `text` shows in the transcript (from its current length on)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if text in transcript:
            return True
        if not pump(fd, 0.1):
            return text in transcript
    return text in transcript


def read_far(far, n, seconds=20):
    out = b""
    end = time.monotonic() + seconds
    while len(out) < n and time.monotonic() < end:
        r, _, _ = select.select([far], [], [], 0.1)
        if r:
            try:
                out += os.read(far, n - len(out))
            except BlockingIOError:
                pass
    return out


def command(fd, line):
    """Escapes to telnet's prompt and runs one of its commands."""
    mark = len(transcript)
    os.write(fd, b"\x1d")
    wait_print(fd, b"telnet> ")
    os.write(fd, line + b"\n")
    return mark


far = os.open(far_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
pid, fd = pty.fork()
if pid == 0:
    os.execvp("telnet", ["telnet"])

try:
    check("prompt", wait_print(fd, b"telnet> "))
    os.write(fd, b"toggle options\n")
    check("tracing on", wait_print(fd, b"Will show option processing."))
    os.write(fd, b"open 127.0.0.1 " + port.encode() + b"\n")
    check("connected", wait_print(fd, b"Escape character is"), repr(transcript[-200:]))

    # The forwarder starts no negotiation: nothing received after a while.
    pump(fd, 1.0)
    check("server starts no negotiation", b"RCVD" not in transcript, repr(transcript))

    # Line mode (telnet's default here): a typed line arrives as NVT CR LF.
    os.write(fd, b"hello line\n")
    got = read_far(far, len(b"hello line\r\n"))
    check("typed line reaches the line", got == b"hello line\r\n", repr(got))

    # Bytes from the line, 255 among them: telnet shows them as sent.
    os.write(far, b"from \xff the line\r\n")
    check("line output shown with 255 intact", wait_print(fd, b"from \xff the line"), repr(transcript[-200:]))

    # Options the forwarder refuses, as telnet's own trace shows them.
    mark = command(fd, b"mode character")
    check("ECHO refused", wait_print(fd, b"RCVD WONT ECHO"), repr(transcript[mark:]))
    check("SGA refused", wait_print(fd, b"RCVD WONT SUPPRESS GO AHEAD"), repr(transcript[mark:]))
    mark = command(fd, b"toggle binary")
    check("BINARY refused (WONT)", wait_print(fd, b"RCVD WONT BINARY"), repr(transcript[mark:]))
    check("BINARY refused (DONT)", wait_print(fd, b"RCVD DONT BINARY"), repr(transcript[mark:]))

    # With ECHO and SGA refused telnet stays in line mode; an IAC command in
    # between is not data for the line.
    mark = command(fd, b"send ayt")
    wait_print(fd, b"SENT IAC AYT")
    os.write(fd, b"k\n")
    got = read_far(far, 3)
    check("next line reaches the line alone", got == b"k\r\n", repr(got))
    extra = read_far(far, 1, 0.5)
    check("nothing else reached the line", extra == b"", repr(extra))

    mark = command(fd, b"close")
    check("closed", wait_print(fd, b"Connection closed."), repr(transcript[mark:]))
finally:
    try:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    except OSError:
        pass
    os.close(far)

print("--- transcript ---")
print(transcript.decode("latin-1"))
sys.exit(1 if failed else 0)
