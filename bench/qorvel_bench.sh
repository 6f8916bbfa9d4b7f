#!/bin/bash
# Bandwidth-test benchmark: qorvel against iperf3 in one run, on loopback
# (both sides in one namespace) and on veth between two namespaces, one
# pinned core per side (server core $SCORE, client core $CCORE; the workers
# inherit the pinning). Cases: TCP 1 stream, TCP 4 streams (-P 4), UDP at
# full rate with 1470-byte datagrams (-u -b 0 -l 1470; qorvel's sizes are IP
# packets, so 1498). The client sends, the server receives.
#
#   sudo bench/qorvel_bench.sh [BUILD_DIR]      (default: build)
# Environment: DUR (seconds per case, 30), SCORE (2), CCORE (3), ROUNDS (1:
# each round runs every case with both tools, one after the other), LINKS
# ("loopback veth"), CASES ("tcp1 tcp4 udp1470"), KEEP=1; BASE=<build dir>
# also runs the qorvel of another build (an older one, say) right before
# ours in the cases of BASE_CASES ("tcp4"), on namespaces of its own;
# ORDER ("alternate": iperf3 first in every even round; "fixed": always
# last).
# Prints one line per case: tool, link, case, Mbit/s at the receiver, UDP
# loss, and how busy the two pinned cores were (from /proc/stat); then per
# link and case the qorvel/iperf3 ratio of each round (the tools run back
# to back within a round) and their median, and the base build's likewise.
# Give enough rounds for a median: on a shared machine one case moves by a
# third from one round to the next.
set -u
TOP=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$TOP/build}/bin
DUR=${DUR:-30}
SCORE=${SCORE:-2}
CCORE=${CCORE:-3}
ROUNDS=${ROUNDS:-1}
LINKS=${LINKS:-loopback veth}
CASES=${CASES:-tcp1 tcp4 udp1470}
BASE=${BASE:-}
BASE_CASES=${BASE_CASES:-tcp4}
ORDER=${ORDER:-alternate}
W=$(mktemp -d /tmp/qorvel-bench-XXXXXX)
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  sleep 0.2
  for s in a b c d; do ip netns del qvb-$s 2>/dev/null; done
  [ -n "${KEEP:-}" ] || rm -rf "$W"
}
trap cleanup EXIT
die() { echo "qorvel_bench: $*" >&2; exit 1; }
for p in qorvel faketable zcon; do [ -x "$BIN/$p" ] || die "missing $BIN/$p (build first)"; done
[ -z "$BASE" ] || [ -x "$BASE/bin/qorvel" ] || die "missing $BASE/bin/qorvel"
for p in iperf3 taskset python3; do command -v $p >/dev/null || die "missing $p"; done

# pair A B NET: namespaces qvb-A and qvb-B joined by veth, 10.78.NET.1 and .2.
pair() {
  ip netns add qvb-$1 && ip netns add qvb-$2 || die "netns"
  ip link add qvb$1 type veth peer name qvb$2
  ip link set qvb$1 netns qvb-$1
  ip link set qvb$2 netns qvb-$2
  ip -n qvb-$1 addr add 10.78.$3.1/24 dev qvb$1
  ip -n qvb-$2 addr add 10.78.$3.2/24 dev qvb$2
  for s in $1 $2; do ip -n qvb-$s link set lo up; ip -n qvb-$s link set qvb$s up; done
}
pair a b 0
[ -z "$BASE" ] || pair c d 1

# start NAME NETNS CORE PROGRAM...: a program on its own runtime root.
start() {
  local name=$1 ns=$2 core=$3
  shift 3
  mkdir -p "$W/$name/ram"
  taskset -c "$core" ip netns exec "$ns" env OMBRELIX_ROOT="$W/$name" ZL_NOLEAVE=1 "$@" >>"$W/$name.log" 2>&1 &
  PIDS+=($!)
  disown $!
}
zc() { local n=$1; shift; OMBRELIX_ROOT="$W/$n" "$BIN/zcon" --json --timeout 15000 "$@"; }
waitbus() { for i in $(seq 500); do [ -S "$W/$1/ram/zlbus/$2" ] && return 0; sleep 0.02; done; die "bus $1 $2"; }
echo '{"service": 24, "tables": [{"handler": 2, "record": {"u32:9": 0}}]}' > "$W/sys24.json"
json() { python3 -c "import json,sys; d=json.loads(sys.stdin.read() or '{}'); print($1)"; }

# A server side in namespace $1 (authentication off) and a client side in
# namespace $2 whose own server is off, both running $4/qorvel.
sides() {
  local sns=$1 cns=$2 tag=$3 qbin=${4:-$BIN}
  start "srv$tag" "$sns" "$SCORE" env ZL_SERVICE=24 "$BIN/faketable" --fixture "$W/sys24.json"
  start "cli$tag" "$cns" "$CCORE" env ZL_SERVICE=24 "$BIN/faketable" --fixture "$W/sys24.json"
  waitbus "srv$tag" 24
  waitbus "cli$tag" 24
  start "srv$tag" "$sns" "$SCORE" "$qbin/qorvel"
  waitbus "srv$tag" 29
  zc "srv$tag" 29,1 set bool:2=false >/dev/null
  start "cli$tag" "$cns" "$CCORE" "$qbin/qorvel"
  waitbus "cli$tag" 29
  zc "cli$tag" 29,1 set bool:1=false >/dev/null
}

# qorvel_case TAG ADDR NAME FIELDS...: one client test of DUR seconds
# (TOOL names it in the output).
TOOL=qorvel
qorvel_case() {
  local tag=$1 addr=$2 name=$3
  shift 3
  local id
  id=$(zc "cli$tag" 29 2 ip:30="$addr" u32:32=512 u32:38="$DUR" "$@" | json 'd.get("u32:STD_ID",0)')
  [ "$id" != 0 ] || die "qorvel test did not start"
  local r="{}" srv="{}"
  local before
  before=$(cores)
  for i in $(seq $((DUR + 15))); do
    sleep 1
    r=$(zc "cli$tag" 29 1 u32:STD_ID="$id")
    echo "$r" | grep -q '"bool:STD_FINAL":true' && break
    srv=$(zc "srv$tag" 29,1 getall)
  done
  local busy
  busy=$(busy "$before" "$(cores)")
  zc "cli$tag" 29 3 u32:STD_ID="$id" >/dev/null
  local loss
  loss=$(echo "$srv" | python3 -c 'import re,sys; t=sys.stdin.read(); l=re.search(r"\"u32:0x48\":(\d+)",t); r=re.search(r"\"u64:0x3d\":(\d+)",t); print("%.2f%%" % (100.0*int(l.group(1))*1498*8/max(1,int(r.group(1))+int(l.group(1))*1498*8)) if l and r else "-")')
  echo "$r" | json '"%-7s %-8s %-10s %9.1f Mbit/s  loss %-8s cores busy %s" % ("'"$TOOL"'", "'"$link"'", "'"$name"'", d.get("u64:0x35",0)/1e6, "'"$loss"'", "'"$busy"'")' | tee -a "$W/lines"
}

# The busy and total ticks of the two pinned cores, and the busy share
# between two readings.
cores() { grep -E "^cpu($SCORE|$CCORE) " /proc/stat | awk '{b=$2+$3+$4+$7+$8; t=b+$5+$6; printf "%s %d %d ", $1, b, t}'; }
busy() {
  python3 - "$1" "$2" <<'PY'
import sys
a, b = sys.argv[1].split(), sys.argv[2].split()
out = []
for i in range(0, len(a), 3):
    db, dt = int(b[i+1]) - int(a[i+1]), int(b[i+2]) - int(a[i+2])
    out.append("%s %.0f%%" % (a[i], 100.0 * db / max(1, dt)))
print(", ".join(out))
PY
}

iperf_case() {
  local ns_s=$1 ns_c=$2 addr=$3 name=$4
  shift 4
  taskset -c "$SCORE" ip netns exec "$ns_s" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  local sp=$!
  PIDS+=($sp)
  sleep 0.5
  local before
  before=$(cores)
  taskset -c "$CCORE" ip netns exec "$ns_c" iperf3 -c "$addr" -p 5201 -t "$DUR" -J "$@" > "$W/iperf.json" 2>/dev/null
  local busy
  busy=$(busy "$before" "$(cores)")
  wait $sp 2>/dev/null
  json '"iperf3  %-8s %-10s %9.1f Mbit/s  loss %-8s cores busy %s" % ("'"$link"'", "'"$name"'", (d["end"].get("sum_received") or d["end"].get("sum"))["bits_per_second"]/1e6, ("%.2f%%" % d["end"]["sum"]["lost_percent"]) if "lost_percent" in d["end"].get("sum",{}) else "-", "'"$busy"'")' < "$W/iperf.json" | tee -a "$W/lines"
}

echo "== $DUR s per case, server core $SCORE, client core $CCORE, $ROUNDS round(s)"
for link in $LINKS; do
  if [ $link = loopback ]; then
    sides qvb-a qvb-a L
    tag=L; addr=127.0.0.1; sns=qvb-a; cns=qvb-a
    [ -z "$BASE" ] || sides qvb-c qvb-c LB "$BASE/bin"
    baddr=127.0.0.1
  else
    sides qvb-a qvb-b V
    tag=V; addr=10.78.0.1; sns=qvb-a; cns=qvb-b
    [ -z "$BASE" ] || sides qvb-c qvb-d VB "$BASE/bin"
    baddr=10.78.1.1
  fi
  for round in $(seq "$ROUNDS"); do
    for c in $CASES; do
      case $c in
        tcp1) f="u32:31=1 u32:45=1"; p= ;;
        tcp4) f="u32:31=1 u32:45=4"; p="-P 4" ;;
        udp1470) f="u32:31=0 u32:45=1 u32:41=1498 u32:42=1498"; p="-u -b 0 -l 1470" ;;
        *) die "unknown case $c" ;;
      esac
      echo "round $link $round" >> "$W/lines"
      # Every other round iperf3 goes first, so neither tool always runs
      # right after the other's load.
      [ "$ORDER" = alternate ] && [ $((round % 2)) = 0 ] && iperf_case $sns $cns $addr $c $p
      if [ -n "$BASE" ] && [[ " $BASE_CASES " == *" $c "* ]]; then
        TOOL=base
        qorvel_case ${tag}B $baddr $c $f
        TOOL=qorvel
      fi
      qorvel_case $tag $addr $c $f
      [ "$ORDER" = alternate ] && [ $((round % 2)) = 0 ] || iperf_case $sns $cns $addr $c $p
    done
  done
done

# The ratio of each round: the qorvel (or base) line of a case against the
# iperf3 line of the same case and round.
python3 - "$W/lines" <<'PY'
import collections, statistics, sys
ratios = collections.OrderedDict()
def close(got):
    for (tool, link, case), v in got.items():
        ip = got.get(("iperf3", link, case))
        if tool != "iperf3" and ip:
            ratios.setdefault((tool, link, case), []).append(v / ip)
got = {}
for line in open(sys.argv[1]):
    f = line.split()
    if f and f[0] == "round":
        close(got)
        got = {}
    elif len(f) >= 4 and f[0] in ("qorvel", "base", "iperf3") and float(f[3]) > 0:
        got[(f[0], f[1], f[2])] = float(f[3])
close(got)
for (tool, link, case), r in sorted(ratios.items(), key=lambda kv: kv[0][0] == "base"):
    print("%-7s %-8s %-10s %s  median %.2f  spread %.2f-%.2f" % ("ratio" if tool == "qorvel" else "base/ip", link, case, " ".join("%.2f" % x for x in r), statistics.median(r), min(r), max(r)))
PY
