#!/usr/bin/env python3
"""Failover time of a VRRP backup: keepalived against `vrrp`, in the same run.

Four namespaces on one bridge: a keepalived master (priority 200) with two
virtual routers, VRID 1 and VRID 2; a keepalived backup (priority 100) for
VRID 1; our `vrrp` (priority 100, with the test stand-ins for the network and
script services) for VRID 2. Both backups see the same master event at the
same moment. tshark on the bridge takes the timestamps:

  stopped: the master gets SIGTERM and sends priority 0; the event is that
           advertisement (per VRID).
  killed:  the master's processes get SIGKILL; the event is the clock just
           before the kill (tshark stamps with the same clock).

The figure is the event to the new master's first advertisement of its VRID.
Modes: version 3 interval 10 (0.1 s); version 3 with the master at 10 and
both backups configured at 100, so a backup must take the master's
advertised interval to time out in 0.36 s, not 3.6 s; version 2 interval
100 (1 s).

  sudo bench/vrrp_failover.py BUILD_DIR [RUNS]
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
NS = {"br": "vrrpb-br", "m": "vrrpb-m", "k": "vrrpb-k", "v": "vrrpb-v"}
ADDR = {"m": "10.77.0.1", "k": "10.77.0.2", "v": "10.77.0.3"}
KEEPALIVED = shutil.which("keepalived") or "/usr/sbin/keepalived"


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def inns(ns, *args):
    return ["ip", "netns", "exec", NS[ns]] + list(args)


def setup():
    teardown()
    for n in NS.values():
        sh("ip", "netns", "add", n)
    sh(*inns("br", "ip", "link", "add", "br0", "type", "bridge"))
    sh(*inns("br", "ip", "link", "set", "br0", "up"))
    for r in ("m", "k", "v"):
        sh("ip", "link", "add", "eth0", "netns", NS[r], "type", "veth", "peer", "name", "p" + r, "netns", NS["br"])
        sh(*inns("br", "ip", "link", "set", "p" + r, "master", "br0", "up"))
        sh(*inns(r, "ip", "addr", "add", ADDR[r] + "/24", "dev", "eth0"))
        sh(*inns(r, "ip", "link", "set", "eth0", "up"))
        sh(*inns(r, "ip", "link", "set", "lo", "up"))


def teardown():
    for n in NS.values():
        pids = subprocess.run(["ip", "netns", "pids", n], capture_output=True, text=True).stdout.split()
        for p in pids:
            try:
                os.kill(int(p), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        sh("ip", "netns", "del", n, check=False)


def keepalived_conf(path, version, interval, instances):
    adv = "%g" % (interval / 100.0)
    with open(path, "w") as f:
        f.write("global_defs {\n  enable_script_security\n  vrrp_version %d\n}\n" % version)
        for vrid, prio, state in instances:
            f.write("vrrp_instance V%d {\n  interface eth0\n  state %s\n  virtual_router_id %d\n"
                    "  priority %d\n  advert_int %s\n  virtual_ipaddress {\n    10.77.0.%d/24\n  }\n}\n"
                    % (vrid, state, vrid, prio, adv, 100 + vrid))


def start_keepalived(ns, conf, work, tag):
    return subprocess.Popen(inns(ns, KEEPALIVED, "-n", "-l", "-P", "-f", conf, "-p", work + "/%s.pid" % tag,
                                 "-r", work + "/%s-vrrp.pid" % tag),
                            stdout=open(work + "/%s.log" % tag, "a"), stderr=subprocess.STDOUT,
                            start_new_session=True)


def start_ours(work, version, interval):
    root = work + "/root"
    os.makedirs(root, exist_ok=True)
    with open(work + "/net20.conf", "w") as f:
        f.write("parent 1 eth0 ether1\nvrrp 2 bench parent=1 vrid=2 priority=100 version=%d interval=%d\n"
                "addr4 2 10.77.0.102\n" % (version, interval))
    open(work + "/net20.cmd", "w").close()
    env = ["env", "OMBRELIX_ROOT=" + root, "ZL_NOLEAVE=1", "OMB_KSTUB=vrrp"]
    procs = []
    for svc, argv, log in (("20", [BUILD + "/bin/vrrp_test_net20", work + "/net20.conf", work + "/net20.cmd"], "net20"),
                           ("48", [BUILD + "/bin/vrrp_test_scripts"], "scripts")):
        procs.append(subprocess.Popen(inns("v", *env, "ZL_SERVICE=" + svc, *argv),
                                      stdout=open(work + "/%s.log" % log, "w"), stderr=subprocess.STDOUT,
                                      start_new_session=True))
    time.sleep(0.5)
    procs.append(subprocess.Popen(inns("v", *env, BUILD + "/bin/vrrp"), stdout=open(work + "/vrrp.log", "w"),
                                  stderr=subprocess.STDOUT, start_new_session=True))
    return procs


def read_capture(path):
    rows = []
    with open(path) as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) < 4 or not p[0][:1].isdigit():
                continue
            try:
                rows.append((float(p[0]), p[1], int(p[2]), int(p[3])))
            except ValueError:
                pass
    return rows


def wait(cond, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def measure(version, interval, how, work, cap):
    """One failover; returns {vrid: seconds} or None."""
    conf = work + "/master.conf"
    keepalived_conf(conf, version, interval, [(1, 200, "MASTER"), (2, 200, "MASTER")])
    start = time.time()
    # Fresh pid files each run: a killed master's child may linger as a
    # zombie, and keepalived refuses to start over a live-looking pid file.
    measure.run = getattr(measure, "run", 0) + 1
    tag = "master-%d" % measure.run
    master = start_keepalived("m", conf, work, tag)

    # Both VRIDs advertised by the master only, for a few intervals.
    def settled():
        rows = [r for r in read_capture(cap) if r[0] > start]
        last = {}
        for t, src, vrid, prio in rows:
            last.setdefault(vrid, []).append((t, src))
        for vrid in (1, 2):
            seq = last.get(vrid, [])
            if len(seq) < 5 or any(s != ADDR["m"] for _, s in seq[-4:]):
                return False
        return True

    if not wait(settled, 30):
        os.killpg(master.pid, signal.SIGKILL)
        master.wait()
        return None
    time.sleep(3 * interval / 100.0 + 0.5)
    event = time.time()
    if how == "killed":
        os.killpg(master.pid, signal.SIGKILL)
    else:
        os.killpg(master.pid, signal.SIGTERM)
    backup = {1: ADDR["k"], 2: ADDR["v"]}

    def taken():
        rows = [r for r in read_capture(cap) if r[0] >= event - 0.05]
        return all(any(src == backup[v] and vrid == v and prio > 0 for _, src, vrid, prio in rows) for v in (1, 2))

    ok = wait(taken, 20)
    master.wait()
    subprocess.run(["pkill", "-KILL", "-F", work + "/%s-vrrp.pid" % tag], stderr=subprocess.DEVNULL)
    if not ok:
        return None
    time.sleep(0.3)  # the capture has caught up
    rows = [r for r in read_capture(cap) if r[0] >= event - 0.05]
    out = {}
    for v in (1, 2):
        if how == "killed":
            t0 = event
        else:
            zero = [t for t, src, vrid, prio in rows if src == ADDR["m"] and vrid == v and prio == 0]
            if not zero:
                print("no priority-0 advertisement for VRID", v, file=sys.stderr)
                return None
            t0 = zero[0]
        first = min(t for t, src, vrid, prio in rows if src == backup[v] and vrid == v and prio > 0 and t >= t0)
        out[v] = first - t0
    return out


def pct(xs, p):
    xs = sorted(xs)
    k = max(0, min(len(xs) - 1, int(round(p / 100.0 * len(xs) + 0.5)) - 1))
    return xs[k]


def main():
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces)")
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    setup()
    work = tempfile.mkdtemp(prefix="vrrpbench")
    results = []
    try:
        for version, interval, own in ((3, 10, 10), (3, 10, 100), (2, 100, 100)):
            cap = work + "/cap-%d-%d.txt" % (version, own)
            tshark = subprocess.Popen(inns("br", "tshark", "-l", "-n", "-i", "br0", "-f", "ip proto 112",
                                           "-T", "fields", "-e", "frame.time_epoch", "-e", "ip.src", "-e",
                                           "vrrp.virt_rtr_id", "-e", "vrrp.prio"),
                                      stdout=open(cap, "w"), stderr=subprocess.DEVNULL, start_new_session=True)
            time.sleep(2)
            tag = "backup-%d-%d" % (version, own)
            kconf = work + "/%s.conf" % tag
            keepalived_conf(kconf, version, own, [(1, 100, "BACKUP")])
            kb = start_keepalived("k", kconf, work, tag)
            ours = start_ours(work, version, own)
            for how in ("stopped", "killed"):
                ka, vr = [], []
                for _ in range(RUNS):
                    r = measure(version, interval, how, work, cap)
                    if r is None:
                        print("run failed", version, interval, how, file=sys.stderr)
                        continue
                    ka.append(r[1])
                    vr.append(r[2])
                results.append((version, interval, how, ka, vr))
                if ka and vr:
                    print("v%d interval %d (backups %d) %s: runs %d; keepalived median %.3f p95 %.3f; vrrp median %.3f "
                          "p95 %.3f; median ratio %.2f" % (version, interval, own, how, len(vr), statistics.median(ka),
                                                           pct(ka, 95),
                                                 statistics.median(vr), pct(vr, 95),
                                                 statistics.median(vr) / statistics.median(ka)), flush=True)
            for p in ours + [kb, tshark]:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            subprocess.run(["pkill", "-KILL", "-F", work + "/%s-vrrp.pid" % tag], stderr=subprocess.DEVNULL)
    finally:
        teardown()
    print("work files in", work)


if __name__ == "__main__":
    main()
