#!/usr/bin/python3
"""A pyserial RFC 2217 client against the forwarder.

rfc2217_client.py URL FAR_END STATE_FILE

URL is rfc2217://127.0.0.1:PORT, FAR_END the far end of the pty pair whose
near end the forwarder serves, STATE_FILE the tty stand-in's state file of
that pty (modem lines). Prints one line per check ("ok NAME" or
"FAIL NAME: why") and exits 0 when every check passed.
"""
import os
import sys
import time

import serial

url, far_path, state_path = sys.argv[1:4]
failed = []


def check(name, cond, why=""):
    print(("ok " if cond else "FAIL ") + name + ("" if cond else ": " + why), flush=True)
    if not cond:
        failed.append(name)


def refused(name, setter):
    try:
        setter()
    except (ValueError, serial.SerialException) as e:
        check(name, True)
        return str(e)
    check(name, False, "accepted")
    return ""


def read_exact(fd, n, deadline):
    out = b""
    while len(out) < n and time.monotonic() < deadline:
        try:
            chunk = os.read(fd, n - len(out))
        except BlockingIOError:
            time.sleep(0.01)
            continue
        out += chunk
    return out


def write_state(lines):
    tmp = state_path + ".tmp"
    with open(tmp, "w") as f:
        f.write("lines %d\n" % lines)
    os.rename(tmp, state_path)


def state_lines():
    try:
        with open(state_path) as f:
            for line in f:
                k, _, v = line.partition(" ")
                if k == "lines":
                    return int(v, 0)
    except OSError:
        pass
    return 0


write_state(0x040 | 0x100)  # carrier and DSR up
s = serial.serial_for_url(url, baudrate=9600, timeout=3)
check("open", s.is_open)

for baud in (9600, 19200, 57600, 115200, 230400, 1200):
    s.baudrate = baud
    check("baud %d" % baud, s.baudrate == baud)
s.baudrate = 115200
s.bytesize = serial.EIGHTBITS
check("8 bits", True)
s.parity = serial.PARITY_NONE
check("no parity", True)
s.stopbits = serial.STOPBITS_TWO
check("2 stop bits", True)
s.stopbits = serial.STOPBITS_ONE
check("1 stop bit", True)
# Answered as the forwarder maps them: pyserial sees the difference.
refused("4000000 baud refused", lambda: setattr(s, "baudrate", 4000000))
s.baudrate = 115200
refused("mark parity answered as even", lambda: setattr(s, "parity", serial.PARITY_MARK))
s.parity = serial.PARITY_NONE
refused("space parity answered as even", lambda: setattr(s, "parity", serial.PARITY_SPACE))
s.parity = serial.PARITY_NONE
refused("1.5 stop bits answered as 2", lambda: setattr(s, "stopbits", serial.STOPBITS_ONE_POINT_FIVE))
s.stopbits = serial.STOPBITS_ONE
s.rtscts = True
check("rts/cts", s.rtscts)
s.rtscts = False
s.xonxoff = True
check("xon/xoff", s.xonxoff)
s.xonxoff = False

s.dtr = True
time.sleep(0.2)
check("DTR up", state_lines() & 0x002 != 0, "lines %#x" % state_lines())
s.dtr = False
time.sleep(0.2)
check("DTR down", state_lines() & 0x002 == 0, "lines %#x" % state_lines())
s.rts = True
time.sleep(0.2)
check("RTS up", state_lines() & 0x004 != 0, "lines %#x" % state_lines())
s.rts = False
time.sleep(0.2)
check("RTS down", state_lines() & 0x004 == 0, "lines %#x" % state_lines())

s.reset_input_buffer()
s.reset_output_buffer()
check("purge", True)

# Modem state from the line model: carrier and DSR up, then carrier down.
deadline = time.monotonic() + 5
while time.monotonic() < deadline and not s.cd:
    time.sleep(0.1)
check("carrier seen", s.cd)
check("DSR seen", s.dsr)
write_state(0x100)
deadline = time.monotonic() + 5
while time.monotonic() < deadline and s.cd:
    time.sleep(0.1)
check("carrier drop seen", not s.cd)

far = os.open(far_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
data = bytes(range(256)) * 4
s.write(data)
got = read_exact(far, len(data), time.monotonic() + 10)
check("256 values to the line", got == data, "got %d bytes" % len(got))
os.write(far, data)
got = s.read(len(data))
check("256 values from the line", got == data, "got %d bytes" % len(got))
os.close(far)
s.close()
sys.exit(1 if failed else 0)
