#!/usr/bin/env bash
# SNMP agent: request latency of snmpget (p50, p99) against our agent and
# against net-snmp's snmpd answering the same kind of object (sysName.0,
# v2c), and the time of an snmpbulkwalk of a ROWS-row table of our agent
# (the processor load column, rows served by the fake system service).
#
#   sudo bench/snmp_bench.sh [BUILD_DIR] [GETS] [ROWS]
#
# Each snmpget is one process, as a manager's script runs it: the latency
# counts its start-up too. Needs root, iproute2, the packages snmp and snmpd,
# and BUILD_DIR/bin with snmp, faketable and zcon. Everything runs
# in a network namespace of its own on the loopback.
set -euo pipefail
BUILD=${1:-build}
GETS=${2:-200}
ROWS=${3:-1000}
BIN=$(cd "$BUILD/bin" && pwd)
if [ "${SNMP_BENCH_INNER:-}" != 1 ]; then
  exec unshare --net env SNMP_BENCH_INNER=1 "$0" "$@"
fi
ip link set lo up
ROOT=$(mktemp -d /tmp/snmp-bench-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$ROOT"' EXIT
export OMBRELIX_ROOT=$ROOT ZL_NOLEAVE=1 HOME=$ROOT SNMPCONFPATH=$ROOT MIBS= SNMP_PERSISTENT_DIR=$ROOT/persist

latency() {  # label, then the snmpget arguments
  local label=$1; shift
  python3 - "$GETS" "$label" "$@" <<'PY'
import subprocess, sys, time
n, label, args = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
t = []
for _ in range(n):
    s = time.perf_counter()
    subprocess.run(["snmpget", "-On", "-t", "1", "-r", "0"] + args, check=True, stdout=subprocess.DEVNULL)
    t.append((time.perf_counter() - s) * 1000)
t.sort()
print("%-8s snmpget x%d: p50 %.2f ms, p99 %.2f ms" % (label, n, t[len(t) // 2], t[min(len(t) - 1, int(len(t) * 0.99))]))
PY
}

# Our agent with the fake system service (faketable: handlers 0 to 159 with
# a record and a table each, ids from 0; ROWS processor rows at [24,2]).
python3 - "$ROOT/fake24.json" "$ROWS" <<'PY'
import json, sys
rows = [{"u32:6": i % 100} for i in range(1, int(sys.argv[2]) + 1)]
tables = [{"handler": h, "record": {}, "ids": [0, 4294967294], "objects": rows if h == 2 else []} for h in range(160)]
with open(sys.argv[1], "w") as f:
    json.dump({"tables": tables}, f)
PY
ZL_SERVICE=24 "$BIN/faketable" --fixture "$ROOT/fake24.json" >/dev/null 2>&1 &
sleep 0.3
"$BIN/zcon" 24,1 set str:12=bench-router >/dev/null
"$BIN/snmp" >"$ROOT/snmp.log" 2>&1 &
AGENT=$!
sleep 0.5
"$BIN/zcon" 34 set bool:1=true >/dev/null
sleep 0.2
latency ombrelix -v2c -c quimbo 127.0.0.1 1.3.6.1.2.1.1.5.0
s=$(date +%s.%N)
got=$(snmpbulkwalk -On -v2c -c quimbo -Cr50 127.0.0.1 1.3.6.1.2.1.25.3.3.1.2 | wc -l)
e=$(date +%s.%N)
echo "ombrelix snmpbulkwalk of $got rows: $(echo "($e - $s) * 1000" | bc) ms"
kill $AGENT; wait $AGENT 2>/dev/null || true

# net-snmp's agent on the same port.
printf 'rocommunity public 127.0.0.1\nsysName bench-router\n' >"$ROOT/snmpd.conf"
/usr/sbin/snmpd -f -Lo -C -c "$ROOT/snmpd.conf" -p "$ROOT/snmpd.pid" -I -smux udp:127.0.0.1:161 >/dev/null 2>&1 &
sleep 1
latency snmpd -v2c -c public 127.0.0.1 1.3.6.1.2.1.1.5.0
