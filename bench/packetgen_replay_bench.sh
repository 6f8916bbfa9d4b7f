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
PGEN_BENCH_ARGS=("$BUILD" "$N" "$CPU")
PGEN_CPU=$CPU
. "$(dirname "$0")/packetgen_bench_setup.sh"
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
