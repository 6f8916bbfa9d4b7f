#!/bin/bash
# Neighbour discovery benchmark: one LLDPDU from each of 5000 neighbours,
# replayed with tcpreplay --topspeed to the discovery program and to lldpd,
# each pinned to one core, in one run. Prints per receiver: neighbours
# learned, the learning rate (from the start of the replay until the table
# stops growing), frames lost, resident memory per neighbour and the time
# to list the whole table (zcon get-all / lldpcli json).
#
#   sudo bench/disc_bench.sh [BUILD_DIR] [NEIGHBOURS]
#
# LLDPD_PPS=RATE replays lldpd's copy at RATE frames a second (it drops
# frames at full speed, which leaves its memory per neighbour unmeasured).
#
# Needs root, iproute2, lldpd, tcpreplay and python3-scapy. Everything runs
# in network namespaces of its own and a temporary runtime root.
set -u
BUILD=${1:-build}
N=${2:-5000}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${DISC_BENCH_INNER:-}" ]; then
  exec env DISC_BENCH_INNER=1 unshare --net --fork "$0" "$BUILD" "$N"
fi

WORK=$(mktemp -d /tmp/disc-bench-XXXXXX)
chmod 755 "$WORK"
# Everything started is killed by its own pid at the end (the receivers
# and the stand-ins run behind nsenter, which jobs does not reach).
trap 'for p in $STARTED $(jobs -p); do pkill -P $p 2>/dev/null; kill $p 2>/dev/null; done
      for p in $HOLDERS; do kill $p 2>/dev/null; done; rm -rf "$WORK"' EXIT
HOLDERS=""
STARTED=""
ip link set lo up

# The process that runs `name` under the started pid (nsenter may fork).
prog_pid() {  # pid name
  local p=$1
  for i in 1 2 3; do
    [ "$(cat /proc/$p/comm 2>/dev/null)" = "$2" ] && { echo $p; return; }
    p=$(pgrep -P $p | head -1); [ -z "$p" ] && break
  done
  echo $1
}

# One namespace per receiver, each joined to this one by veth.
unshare --net sleep 100000 >/dev/null 2>&1 &
A=$!
unshare --net sleep 100000 >/dev/null 2>&1 &
B=$!
HOLDERS="$A $B"
sleep 0.3
ip link add ra type veth peer name da netns $A
ip link add rb type veth peer name db netns $B
ip link set ra up; ip link set rb up
ina() { nsenter --net=/proc/$A/ns/net "$@"; }
inb() { nsenter --net=/proc/$B/ns/net "$@"; }
ina ip link set lo up; ina ip link set da up
inb ip link set lo up; inb ip link set db up

/usr/bin/python3 "$HERE/disc_pcap.py" "$WORK/lldp.pcap" "$N" || exit 1

# discovery with the stand-ins of 20, 24 and 65 (limit 16 x 313 per interface).
export OMBRELIX_ROOT=$WORK/root ZL_NOLEAVE=1
mkdir -p "$OMBRELIX_ROOT"
for f in 20:net20 24:system24 65:identity65; do
  ZL_SERVICE=${f%%:*} ina "$BUILD/bin/faketable" --fixture "$HERE/../services/discovery/tests/fixtures/${f#*:}.json" \
    >/dev/null 2>&1 & STARTED="$STARTED $!"
done
sleep 0.5
Z() { ina "$BUILD/bin/zcon" --timeout 20000 "$@"; }
Z 24,1 set str:12=bench >/dev/null; Z 24,2 set str:25=bench u32:35=$(( (N + 15) / 16 )) >/dev/null
Z 65 set str:1=BENCH >/dev/null
Z 20,17 set u32:53=0 u32:55=2 u32:56=2 >/dev/null
MAC=$(ina ip -o link show da | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p' | tr -d :)
IDX=$(ina ip -o link show da | cut -d: -f1)
Z 20,0 addobj u32:0x10001=1 u32:0x10003=0x80440 str:0x10006=ether1 str:0x10005=da u32:0x10004=$IDX \
  raw:1001=$MAC 'u32[]:0x1003c=1,0,0,0,0,0,0,0' >/dev/null
ina taskset -c 2 "$BUILD/bin/discovery" > "$WORK/discovery.log" 2>&1 &
DPID=$!
for i in $(seq 100); do grep -q "discover: enable" "$WORK/discovery.log" && break; sleep 0.1; done
DPID=$(prog_pid $DPID discovery)
STARTED="$STARTED $DPID"

# lldpd, receive only, the neighbour limit raised.
cat > "$WORK/lldpd.conf" <<CONF
configure system max-neighbors $N
CONF
inb taskset -c 3 lldpd -d -r -u "$WORK/lldpd.sock" -I db -O "$WORK/lldpd.conf" > "$WORK/lldpd.log" 2>&1 &
LPID=$!
sleep 1.5
# lldpd runs as a monitor and its privilege-separated child.
LPID=$(prog_pid $LPID lldpd)
LPID="$LPID $(pgrep -P $LPID | tr '\n' ' ')"
STARTED="$STARTED $LPID"
inb lldpcli -u "$WORK/lldpd.sock" configure system max-neighbors "$N" >/dev/null 2>&1

rss() { local t=0; for p in $*; do t=$((t + $(awk '/VmRSS/ {print $2}' /proc/$p/status 2>/dev/null || echo 0))); done; echo $t; }
count_disc() { Z 10,1 getcount 2>/dev/null | sed -n 's/.*STD_COUNT u32 = \([0-9]*\).*/\1/p'; }
# lldpd's neighbours from its port statistics (inserted - deleted): its
# listing of several thousand neighbours exceeds lldpcli's message size.
count_lldpd() {
  inb lldpcli -u "$WORK/lldpd.sock" -f keyvalue show statistics summary 2>/dev/null |
    awk -F= '/\.insert_cnt\.insert_cnt=/ {i=$2} /\.delete_cnt\.delete_cnt=/ {d=$2} END {print i - d}'
}
now() { date +%s.%N; }

D0=$(rss $DPID); L0=$(rss $LPID)
echo "pids: discovery $DPID ($D0 kB), lldpd $LPID ($L0 kB)"
# Both replays at once, each receiver on its own core.
T0=$(now)
taskset -c 0 tcpreplay --topspeed -q -i ra "$WORK/lldp.pcap" > "$WORK/replay-a.log" 2>&1 &
RA=$!
RATE_B=--topspeed
[ -n "${LLDPD_PPS:-}" ] && RATE_B=--pps=$LLDPD_PPS
taskset -c 1 tcpreplay $RATE_B -q -i rb "$WORK/lldp.pcap" > "$WORK/replay-b.log" 2>&1 &
RB=$!
wait $RA $RB

# The time at which each table stopped growing.
settle() {  # $1 = count function
  local last=-1 c t=$T0 stable=0
  while [ $stable -lt 3 ]; do
    c=$($1); c=${c:-0}
    if [ "$c" = "$last" ]; then stable=$((stable + 1)); else stable=0; last=$c; t=$(now); fi
    sleep 0.1
  done
  echo "$last $t"
}
read DN DT < <(settle count_disc)
read LN LT < <(settle count_lldpd)
[ -n "${DISC_BENCH_DEBUG:-}" ] && { inb lldpcli -u "$WORK/lldpd.sock" show statistics; inb lldpcli -u "$WORK/lldpd.sock" show neighbors summary | head -20; cat "$WORK/lldpd.log" | tail; }
D1=$(rss $DPID); L1=$(rss $LPID)
echo "resident: discovery $D0 -> $D1 kB, lldpd $L0 -> $L1 kB"

S=$(now); Z 10,1 getall > "$WORK/list-d.txt"; SD=$(echo "$(now) - $S" | bc -l)
S=$(now); inb lldpcli -u "$WORK/lldpd.sock" -f json show neighbors > "$WORK/list-l.txt" 2>"$WORK/list-l.err"
SL=$(echo "$(now) - $S" | bc -l)
LISTED=$(grep -c '"neighbour-' "$WORK/list-l.txt")
echo "lldpcli json listed $LISTED neighbours$(grep -q 'too large' "$WORK/list-l.err" && echo ' (message too large)')"

report() {  # name learned settled rss0 rss1 listtime
  local secs rate lost per
  secs=$(echo "$3 - $T0" | bc -l)
  rate=$(echo "$2 / $secs" | bc -l)
  lost=$((N - $2))
  per=$(echo "($5 - $4) * 1024 / ($2 + ($2 == 0))" | bc)
  printf "%-10s learned %5d in %6.3f s = %8.0f/s  lost %5d  memory %5d B/neighbour  list %6.3f s\n" \
    "$1" "$2" "$secs" "$rate" "$lost" "$per" "$6"
}
echo "lldpd received $(inb lldpcli -u "$WORK/lldpd.sock" -f keyvalue show statistics ports db | sed -n 's/.*\.rx\.rx=//p') frames"
echo "replay: $(grep -h "Actual\|Rated" "$WORK"/replay-*.log | tr '\n' ' ')"
report discovery "$DN" "$DT" "$D0" "$D1" "$SD"
report lldpd "$LN" "$LT" "$L0" "$L1" "$SL"
# lldpcli 1.0.16 cannot report the statistics of a table of more than a few
# hundred neighbours ("message received is too large"); with a bounded
# replay rate (LLDPD_PPS) lldpd keeps every frame, so its growth per frame
# sent stands for its memory per neighbour.
if [ "$LN" = 0 ] && [ -n "${LLDPD_PPS:-}" ]; then
  echo "lldpd: neighbours not countable through lldpcli; memory $(echo "($L1 - $L0) * 1024 / $N" | bc) B per frame replayed"
fi
