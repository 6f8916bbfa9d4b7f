#!/usr/bin/env bash
# SNMP agent against net-snmp's snmpd, side by side in one run on the
# loopback (our agent on port 161, snmpd on 1161, both running throughout;
# the measurements alternate between them for ROUNDS rounds):
# - snmpbulkwalk (v2c, 10 repetitions, net-snmp's default) of a ROWS-row
#   interface table (22 columns): our agent reads the rows from the fake
#   network service [20,0]; snmpd serves a table of the same rows, columns
#   and types through a pass_persist script that holds it in memory;
# - snmpbulkwalk of the route table (ipCidrRouteTable, 16 columns; snmpd
#   15) of ROUTES host routes: our agent reads them from the fake routing
#   service [44,21], snmpd from the kernel's table in the same namespace;
# - cold GETs of one route (150 ms apart, past any reply cache) and GETs
#   in a loop of one table cell and of sysName.0, p50 and p99, from one
#   client process (a UDP loop that sends a v2c GET and waits for its
#   answer, the same for both agents); the first GET of a route after the
#   agents started (snmpget, process start included).
#
#   sudo bench/snmp_table_bench.sh [BUILD_DIR] [ROWS] [GETS] [ROUTES] [ROUNDS]
#
# PIN="taskset -c 3" runs both agents and the fake services on the same
# core(s), CLIENT_PIN the clients (snmpbulkwalk, snmpget and the GET loop).
# Each walk also gives the CPU time the agent spent in it. BEFORE=DIR also
# walks the route table with the agent of that build (its bin/snmp) in each
# round: our agent is stopped and that one started in its place, and each
# agent's timed walk follows a start and an untimed walk of its own. Needs root, iproute2, python3, the packages snmp and snmpd, and
# BUILD_DIR/bin with snmp, faketable and zcon. Everything runs in a
# network namespace of its own.
set -euo pipefail
BUILD=${1:-build}
ROWS=${2:-10000}
GETS=${3:-2000}
ROUTES=${4:-10000}
ROUNDS=${5:-3}
COLD=${COLD_GETS:-40}
PIN=${PIN:-}
BIN=$(cd "$BUILD/bin" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "${SNMP_BENCH_INNER:-}" != 1 ]; then
  exec unshare --net env SNMP_BENCH_INNER=1 "$0" "$@"
fi
ip link set lo up
ROOT=$(mktemp -d /tmp/snmp-table-bench-XXXXXX)
chmod 755 "$ROOT"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$ROOT"' EXIT
export OMBRELIX_ROOT=$ROOT ZL_NOLEAVE=1 HOME=$ROOT SNMPCONFPATH=$ROOT MIBS= SNMP_PERSISTENT_DIR=$ROOT/persist
OURS=127.0.0.1
THEIRS=127.0.0.1:1161

wait_for() {  # command...
  for _ in $(seq 1 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "gave up waiting for: $*" >&2
  return 1
}

CLIENT_PIN=${CLIENT_PIN:-}
cpu_ns() { awk '{print $1}' "/proc/$1/schedstat" 2>/dev/null || echo 0; }

walk() {  # label, agent, oid, snmpbulkwalk arguments: prints "ms varbinds"
  local label=$1 agent=$2 oid=$3; shift 3
  local s e got pid c0
  pid=$OURS_PID
  [ "$label" != snmpd ] || pid=$(cat "$ROOT/snmpd.pid")
  c0=$(cpu_ns "$pid")
  s=$(date +%s%N)
  got=$($CLIENT_PIN snmpbulkwalk -On -t 5 -r 0 "$@" "$agent" "$oid" | wc -l)
  e=$(date +%s%N)
  echo "$label snmpbulkwalk $oid: $got varbinds in $(( (e - s) / 1000000 )) ms" \
    "(agent CPU $(( ($(cpu_ns "$pid") - c0) / 1000000 )) ms)" >&2
  echo "$(( (e - s) / 1000000 )) $got"
}

rate() {  # "ms varbinds": varbinds per second
  echo $(( ${1#* } * 1000 / (${1% *} > 0 ? ${1% *} : 1) ))
}

loop() {  # label, port, community, oid[, pause ms]
  local n=$GETS
  [ -z "${5:-}" ] || n=$COLD
  SNMP_PORT=$2 $CLIENT_PIN python3 "$HERE/snmp_get_loop.py" "$n" "$1" "$3" "$4" ${5:-}
}

first_get() {  # label, agent, community, oid
  local s e
  s=$(date +%s%N)
  $CLIENT_PIN snmpget -On -t 10 -r 0 -v2c -c "$3" "$2" "$4" >/dev/null
  e=$(date +%s%N)
  echo "$1 first GET of a route: $(( (e - s) / 1000 )) us (snmpget, process start included)" >&2
}

# The i-th route's destination, 11.x.y.z, and its index in ipCidrRouteTable.
route_dst() { echo "11.$(( ($1 >> 16) & 255 )).$(( ($1 >> 8) & 255 )).$(( $1 & 255 ))"; }
ROUTE_OID=1.3.6.1.2.1.4.24.4.1.5.$(route_dst $((ROUTES / 2))).255.255.255.255.0.10.0.0.2

# --- the data: fake services for our agent, the kernel's routes for snmpd ----
# The fake services are faketable processes (handlers 0 to 159 with a record
# and a table each, ids from 0): ROWS interfaces at [20,0] and ROUTES host
# routes 11.0.0.0 + i via 10.0.0.2, remote, static, at [44,21].
python3 - "$ROOT" "$ROWS" "$ROUTES" <<'PY'
import json, sys
root, rows, routes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
iface = {"u32:0x10001": 1, "str:0x10006": "ether", "u32:1102": 3, "u32:0x10069": 1500, "raw:1001": "020000000001",
         "bool:0x1000E": True, "u64:0x100FC": 123456789, "u64:0x100FD": 987654321, "u64:0x100FE": 1000,
         "u64:0x100FF": 2000, "u32:0x100F8": 1, "u32:0x100F9": 2, "u32:0x100FA": 3, "u32:0x100FB": 4,
         "u32:0x10038": 100, "repeat": rows}
def route(i):
    dst = "11.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)
    return {"msg:261": {"ip:0xFEFF20": dst, "u32:0xFEFF25": 32}, "msg:269": {"ip:0xFEFF20": "10.0.0.2", "u32:0xFEFF22": 1},
            "u32:263": 1, "u32:274": 8}
objects = {(20, 0): [iface] if rows else [], (44, 21): [route(i) for i in range(routes)]}
for service in (20, 24, 44):
    tables = [{"handler": h, "record": {}, "ids": [0, 4294967294], "objects": objects.get((service, h), [])}
              for h in range(160)]
    with open("%s/fake%d.json" % (root, service), "w") as f:
        json.dump({"tables": tables}, f)
PY
for s in 20 24 44; do ZL_SERVICE=$s $PIN "$BIN/faketable" --fixture "$ROOT/fake$s.json" >/dev/null 2>&1 & done
wait_for "$BIN/zcon" 20,0 get
wait_for "$BIN/zcon" 44,0 get
wait_for "$BIN/zcon" 24,1 set str:12=bench-router
ip link add rt0 type veth peer name rt1
ip link set rt0 up
ip link set rt1 up
ip addr add 10.0.0.1/8 dev rt0
for i in $(seq 0 $((ROUTES - 1))); do echo "route add $(route_dst "$i")/32 via 10.0.0.2 dev rt0"; done | ip -batch -

# --- the agents ----------------------------------------------------------------
start_agent() {  # directory of the agent binary
  $PIN "$1/snmp" >>"$ROOT/snmp.log" 2>&1 &
  OURS_PID=$!
  wait_for "$BIN/zcon" 34 get
  "$BIN/zcon" 34 set bool:1=true >/dev/null
  wait_for snmpget -v2c -c quimbo -t 1 -r 0 $OURS 1.3.6.1.2.1.1.7.0
}
stop_agent() {
  kill "$OURS_PID" 2>/dev/null || true
  wait "$OURS_PID" 2>/dev/null || true
}
# A fresh start of the agent in DIR and a walk of the route table that is
# not timed (the first reads the whole table); then the timed walk, its
# "ms varbinds" in WALK_OUT (run in this shell: the agent stays its child).
restarted_walk() {  # label, directory
  stop_agent
  start_agent "$2"
  walk "$1" $OURS 1.3.6.1.2.1.4.24.4 -v2c -c quimbo >/dev/null
  WALK_OUT=$(walk "$1" $OURS 1.3.6.1.2.1.4.24.4 -v2c -c quimbo)
}
BEFORE=${BEFORE:-}
[ -z "$BEFORE" ] || BEFORE=$(cd "$BEFORE/bin" && pwd)
start_agent "$BIN"

TABLE=.1.3.6.1.4.1.99999.2.2
cat >"$ROOT/table.py" <<PY
import bisect, sys
rows, base = $ROWS, [int(x) for x in "${TABLE#.}".split(".")]
cols = {1: None, 2: ("string", "ether"), 3: ("integer", 6), 4: ("integer", 1500), 5: ("gauge", 1000000000),
        6: ("octet", "02 00 00 00 00 01"), 7: ("integer", 1), 8: ("integer", 1), 9: ("timeticks", 100),
        10: ("counter", 123456789), 11: ("counter", 1000), 12: ("counter", 0), 13: ("counter", 1),
        14: ("counter", 3), 15: ("counter", 0), 16: ("counter", 987654321), 17: ("counter", 2000),
        18: ("counter", 0), 19: ("counter", 2), 20: ("counter", 4), 21: ("gauge", 0), 22: ("objectid", ".0.0")}
keys, vals = [], []
for c in sorted(cols):
    for r in range(rows):
        keys.append(tuple(base + [1, c, r]))
        vals.append(("integer", r) if c == 1 else cols[c])
def text(k): return "." + ".".join(map(str, k))
def answer(i):
    if i < 0 or i >= len(keys): return "NONE\n"
    t, v = vals[i]
    return "%s\n%s\n%s\n" % (text(keys[i]), t, v)
out = sys.stdout
while True:
    line = sys.stdin.readline()
    if not line: break
    cmd = line.strip()
    if cmd == "PING": out.write("PONG\n"); out.flush(); continue
    oid = tuple(int(x) for x in sys.stdin.readline().strip().lstrip(".").split(".") if x)
    if cmd == "get":
        i = bisect.bisect_left(keys, oid)
        out.write(answer(i) if i < len(keys) and keys[i] == oid else "NONE\n")
    elif cmd == "getnext":
        out.write(answer(bisect.bisect_right(keys, oid)))
    elif cmd == "set":
        sys.stdin.readline(); out.write("not-writable\n")
    out.flush()
PY
printf 'rocommunity public 127.0.0.1\nsysName bench-router\npass_persist %s /usr/bin/python3 %s\n' \
  "$TABLE" "$ROOT/table.py" >"$ROOT/snmpd.conf"
$PIN /usr/sbin/snmpd -f -Lo -C -c "$ROOT/snmpd.conf" -p "$ROOT/snmpd.pid" -I -smux udp:$THEIRS >"$ROOT/snmpd.log" 2>&1 &
wait_for snmpget -v2c -c public -t 1 -r 0 $THEIRS "$TABLE.1.1.0"

first_get ombrelix $OURS quimbo "$ROUTE_OID"
first_get snmpd $THEIRS public "$ROUTE_OID"

# --- alternating rounds ----------------------------------------------------------
ROUTE_RATIOS=() BEFORE_RATIOS=()
for r in $(seq 1 "$ROUNDS"); do
  echo "--- round $r" >&2
  A=$(walk ombrelix $OURS 1.3.6.1.2.1.2.2 -v2c -c quimbo)
  B=$(walk snmpd $THEIRS "$TABLE" -v2c -c public)
  if [ -n "$BEFORE" ]; then
    restarted_walk ombrelix "$BIN"
    C=$WALK_OUT
  else
    C=$(walk ombrelix $OURS 1.3.6.1.2.1.4.24.4 -v2c -c quimbo)
  fi
  D=$(walk snmpd $THEIRS 1.3.6.1.2.1.4.24.4 -v2c -c public)
  if [ -n "$BEFORE" ]; then
    restarted_walk before "$BEFORE"
    E=$WALK_OUT
    BEFORE_RATIOS+=("$(echo "scale=2; $(rate "$E") / $(rate "$D")" | bc)")
    stop_agent
    start_agent "$BIN"
  fi
  loop ombrelix 161 quimbo "$ROUTE_OID" 150
  loop snmpd 1161 public "$ROUTE_OID" 150
  echo "round $r interface walk: ombrelix $(rate "$A") varbinds/s, snmpd $(rate "$B") varbinds/s," \
    "ratio $(echo "scale=2; $(rate "$A") / $(rate "$B")" | bc)x"
  echo "round $r route walk: ombrelix $(rate "$C") varbinds/s, snmpd $(rate "$D") varbinds/s," \
    "ratio $(echo "scale=2; $(rate "$C") / $(rate "$D")" | bc)x"
  ROUTE_RATIOS+=("$(echo "scale=2; $(rate "$C") / $(rate "$D")" | bc)")
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "route walk ratios: ${ROUTE_RATIOS[*]}; median $(printf "%s\n" "${ROUTE_RATIOS[@]}" | median)x"
[ -z "$BEFORE" ] ||
  echo "route walk ratios of $BEFORE: ${BEFORE_RATIOS[*]}; median $(printf "%s\n" "${BEFORE_RATIOS[@]}" | median)x"
loop ombrelix 161 quimbo 1.3.6.1.2.1.2.2.1.2.$((ROWS / 2))
loop snmpd 1161 public "$TABLE.1.2.$((ROWS / 2))"
loop ombrelix 161 quimbo 1.3.6.1.2.1.1.5.0
loop snmpd 1161 public 1.3.6.1.2.1.1.5.0
