#!/usr/bin/env python3
"""The driver of bench/ups_bench.sh (run inside its network namespace)."""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BUILD, ROUNDS, CPU_SECONDS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM = os.path.join(SRC, "services/ups/tests/peers/upssim.py")
N = 16
WORK = tempfile.mkdtemp(prefix="ups-bench-")
ROOT = os.path.join(WORK, "root")
procs = []


def spawn(argv, log, env=None):
    p = subprocess.Popen(argv, stdout=open(os.path.join(WORK, log), "w"), stderr=subprocess.STDOUT,
                         env=env, start_new_session=True)
    procs.append(p)
    return p


def wait_for(pred, secs=30):
    end = time.time() + secs
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def cleanup():
    for p in reversed(procs):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            pass
        p.wait()
    shutil.rmtree(WORK, ignore_errors=True)


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    env = dict(os.environ, OMBRELIX_ROOT=ROOT, ZL_NOLEAVE="1")
    for d in ("zelu/etc", "zelu/store", "ram", "dev", "nut", "state"):
        os.makedirs(os.path.join(ROOT, d), exist_ok=True)
    dev = lambda n: os.path.join(ROOT, "dev", n)
    names = ["o%d" % i for i in range(N)] + ["n%d" % i for i in range(N)]
    for n in names:
        spawn(["socat", "pty,raw,echo=0,link=" + dev(n), "pty,raw,echo=0,link=" + dev(n) + ".far"], "socat-" + n)
    assert wait_for(lambda: all(os.path.exists(dev(n)) and os.path.exists(dev(n) + ".far") for n in names))
    for n in names:
        spawn([sys.executable, SIM, "--tty", dev(n) + ".far", "--control", os.path.join(WORK, n + ".ctl")], "sim-" + n)
    assert wait_for(lambda: all(os.path.exists(os.path.join(WORK, n + ".ctl")) for n in names))
    ctl = {n: os.open(os.path.join(WORK, n + ".ctl"), os.O_WRONLY) for n in names}
    tell = lambda n, line: os.write(ctl[n], (line + "\n").encode())

    # ups and portman.
    with open(os.path.join(ROOT, "zelu/etc/ports"), "w") as f:
        f.write("<ports>\n" + "".join('  <port name="o%d" path="%s"/>\n' % (i, dev("o%d" % i)) for i in range(N)) +
                "</ports>\n")
    zcon = lambda *a: subprocess.run([os.path.join(BUILD, "bin/zcon")] + list(a), env=env, capture_output=True,
                                     text=True).stdout
    portman = spawn([os.path.join(BUILD, "bin/portman")], "portman.log", env)
    assert wait_for(lambda: "STD_COUNT u32 = %d" % N in zcon("52,1", "getcount"))
    ups = spawn([os.path.join(BUILD, "bin/ups")], "ups.log", env)
    assert wait_for(lambda: "STD_COUNT" in zcon("54,1", "getcount"))
    for i in range(N):
        zcon("54,1", "add", "u32:26=%d" % (i + 1))
    assert wait_for(lambda: zcon("54,1", "getall").count("STD_INVALID bool = false") == N, 60)

    # NUT: one driver per pty and upsd.
    nut = os.path.join(ROOT, "nut")
    with open(os.path.join(nut, "ups.conf"), "w") as f:
        for i in range(N):
            f.write("[sim%d]\n  driver = apcsmart\n  port = %s\n" % (i, dev("n%d" % i)))
    with open(os.path.join(nut, "upsd.conf"), "w") as f:
        f.write("LISTEN 127.0.0.1 3493\n")
    open(os.path.join(nut, "upsd.users"), "w").close()
    os.chmod(os.path.join(nut, "upsd.users"), 0o600)
    nenv = dict(os.environ, NUT_CONFPATH=nut, NUT_STATEPATH=os.path.join(ROOT, "state"))
    drivers = [spawn(["/lib/nut/apcsmart", "-a", "sim%d" % i, "-u", "root", "-F"], "drv%d.log" % i, nenv)
               for i in range(N)]
    assert wait_for(lambda: all(os.path.exists(os.path.join(ROOT, "state/apcsmart-sim%d" % i)) for i in range(N)), 60)
    upsd = spawn(["/lib/nut/upsd", "-u", "root", "-F"], "upsd.log", nenv)
    upsc = lambda i, var="ups.status": subprocess.run(["upsc", "sim%d@127.0.0.1" % i, var], capture_output=True,
                                                     text=True).stdout
    assert wait_for(lambda: all("OL" in upsc(i) for i in range(N)), 60)

    # CPU seconds while watching 16 UPSes each.
    ours = [ups.pid, portman.pid]
    theirs = [d.pid for d in drivers] + [upsd.pid]
    c0 = (sum(cpu(p) for p in ours), sum(cpu(p) for p in theirs))
    time.sleep(CPU_SECONDS)
    c1 = (sum(cpu(p) for p in ours), sum(cpu(p) for p in theirs))

    # Latency: '!' on both lines at once; ours seen on the watch, NUT's by
    # upsc every 100 ms.
    watch = subprocess.Popen([os.path.join(BUILD, "bin/zcon"), "--json", "54,1", "watch", "notify"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1,
                             start_new_session=True)
    procs.append(watch)
    events = []
    lock = threading.Condition()

    def reader():
        for line in watch.stdout:
            t = time.monotonic()
            try:
                m = json.loads(line)
            except ValueError:
                continue
            for o in m.get("msg[]:STD_LIST", []):
                with lock:
                    events.append((t, o.get("u32:STD_ID"), o.get("bool:0x4")))
                    lock.notify_all()

    threading.Thread(target=reader, daemon=True).start()
    time.sleep(1)

    def ours_seen(uid, online, since):
        with lock:
            ok = lock.wait_for(lambda: any(t >= since and i == uid and v is online for t, i, v in events), 30)
            return min(t for t, i, v in events if t >= since and i == uid and v is online) if ok else None

    def nut_seen(i, want, since, out):
        end = since + 30
        while time.monotonic() < end:
            if want in upsc(i):
                out.append(time.monotonic())
                return
            time.sleep(0.1)

    lat_ours, lat_nut = [], []
    for r in range(ROUNDS):
        i = r % N
        got = []
        t0 = time.monotonic()
        th = threading.Thread(target=nut_seen, args=(i, "OB", t0, got))
        tell("o%d" % i, "fail")
        tell("n%d" % i, "fail")
        th.start()
        t = ours_seen(i + 1, False, t0)
        th.join()
        if t is not None:
            lat_ours.append(t - t0)
        if got:
            lat_nut.append(got[0] - t0)
        t1 = time.monotonic()
        tell("o%d" % i, "restore")
        tell("n%d" % i, "restore")
        ours_seen(i + 1, True, t1)
        wait_for(lambda: "OL" in upsc(i), 30)
        time.sleep(0.3)

    ms = lambda v: "%.1f" % (v * 1000)
    print("16 UPSes per stack on 16 ptys each (upssim), one run, %d rounds, %d CPUs" % (ROUNDS, os.cpu_count()))
    for name, lat, c in (("ups (zcon watch)", lat_ours, c1[0] - c0[0]), ("NUT apcsmart+upsd (upsc 100 ms)", lat_nut,
                                                                         c1[1] - c0[1])):
        if lat:
            lat.sort()
            print("%-34s latency ms: median %s  p90 %s  max %s  (%d/%d seen)   CPU s over %d s: %.2f" % (
                name, ms(statistics.median(lat)), ms(lat[int(len(lat) * 0.9) - 1 if len(lat) > 1 else 0]),
                ms(lat[-1]), len(lat), ROUNDS, CPU_SECONDS, c))
        else:
            print("%-34s no on-battery state seen; CPU s over %d s: %.2f" % (name, CPU_SECONDS, c))


try:
    main()
finally:
    cleanup()
