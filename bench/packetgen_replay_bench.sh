#!/bin/bash
# Pcap replay benchmark: one file of 64-byte frames replayed on a veth pair,
# first by packetgen at speed 0xFFFFFFFF (command 6, frames injected through
# the engine stand-in morvaned), then by tcpreplay --topspeed, each pinned to
# one core, in one run. Prints frames per second from the start to the end
# of each replay.
#
#   sudo bench/packetgen_replay_bench.sh [BUILD_DIR] [FRAMES] [CPU]
#
# Needs root, iproute2, python3 and tcpreplay.
set -u
BUILD=${1:-build}
N=${2:-100000}
CPU=${3:-2}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [ -z "${PGEN_BENCH_INNER:-}" ]; then
  exec env PGEN_BENCH_INNER=1 unshare --net --fork "$0" "$BUILD" "$N" "$CPU"
fi
WORK=$(mktemp -d /tmp/pgen-replay-XXXXXX)
STARTED=""
trap 'for p in $STARTED; do kill $p 2>/dev/null; done; wait 2>/dev/null; rm -rf "$WORK"' EXIT
export OMBRELIX_ROOT=$WORK ZL_NOLEAVE=1 OMB_KSTUB_DEV=$WORK/dev/morvane
B=$BUILD/bin
ip link set lo up
ip link add va type veth peer name vb
ip link set va up && ip link set vb up
VA=$(ip -o link show va | cut -d: -f1)
wait_file() { for i in $(seq 1 200); do [ -e "$1" ] && return 0; sleep 0.05; done; return 1; }
mkdir -p "$WORK/flash/rw/disk"
python3 - "$WORK/flash/rw/disk/bench.pcap" "$N" <<'PY'
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
frame = bytes.fromhex("ffffffffffff0200000000010800") + bytes(50)
with open(path, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    for i in range(n):
        f.write(struct.pack("<IIII", 1 + i // 1000000, i % 1000000, len(frame), len(frame)))
        f.write(frame)
PY
"$B/netstub" > "$WORK/net.log" 2>&1 & STARTED="$STARTED $!"
taskset -c "$CPU" "$B/morvaned" > "$WORK/morvaned.log" 2>&1 & STARTED="$STARTED $!"
wait_file "$WORK/ram/kstub$WORK/dev/morvane" || { echo "morvaned did not start"; exit 1; }
taskset -c "$CPU" "$B/packetgen" > "$WORK/packetgen.log" 2>&1 & STARTED="$STARTED $!"
wait_file "$WORK/ram/zlbus/165" || { echo "packetgen did not start"; exit 1; }
sleep 1
t0=$(date +%s.%N)
START=$("$B/zcon" 165,1 6 u32:1="$VA" str:3=bench.pcap u32:4=0xffffffff 2>&1)
case "$START" in *"STD_ID u32 = 1"*) ;; *) echo "replay start failed: $START"; exit 1 ;; esac
for i in $(seq 1 20000); do "$B/zcon" 165,1 8 2>/dev/null | grep -q "STD_FINAL bool = true" && break; sleep 0.01; done
t1=$(date +%s.%N)
SENT=$("$B/zcon" 165,1 8 | awk '/^0x66/ {print $4}')
"$B/zcon" 165,1 7 > /dev/null
PG=$(awk -v n="$SENT" -v a="$t0" -v b="$t1" 'BEGIN { printf "%d", n / (b - a) }')
OUT=$(taskset -c "$CPU" tcpreplay --topspeed -i va "$WORK/flash/rw/disk/bench.pcap" 2>&1)
TR=$(echo "$OUT" | awk '/Rated:/ {for (i = 1; i <= NF; i++) if ($i ~ /pps/) {print int($(i - 1)); exit}}')
echo "pcap replay of $N 64-byte frames, replayer on CPU $CPU (frames/s):"
printf '  %-34s %12d\n' "packetgen speed 0xFFFFFFFF" "$PG" "tcpreplay --topspeed" "${TR:-0}"
awk -v a="$PG" -v b="${TR:-0}" 'BEGIN { if (b > 0) printf "  ratio packetgen/tcpreplay          %12.2f\n", a / b }'
