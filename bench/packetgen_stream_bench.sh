#!/bin/bash
# Traffic generator benchmark: 64-byte frames on one veth pair, first a
# stream started through the bus (packetgen on the engine stand-in
# morvaned), then trafgen (netsniff-ng) sending the same frame, each sender
# pinned to one core, in one run. Prints the frames per second that arrived
# on the far end (the peer's rx counter over the measured seconds).
#
#   sudo bench/packetgen_stream_bench.sh [BUILD_DIR] [SECONDS] [CPU]
#
# Needs root, iproute2 and netsniff-ng. Runs in a network namespace of its
# own with a temporary runtime root.
set -u
BUILD=${1:-build}
SECS=${2:-5}
CPU=${3:-2}
PGEN_BENCH_ARGS=("$BUILD" "$SECS" "$CPU")
. "$(dirname "$0")/packetgen_bench_setup.sh"
rx() { cat /proc/net/dev | awk -F'[: ]+' '$2 == "vb" {print $4}'; }
"$B/zcon" 165,8 add u32:1="$VA" > /dev/null
HDR="ffffffffffff 020000000001 0800 45000032000000004011 0000 0a000001 0a000002 0064 00c8 001e 0000"
"$B/zcon" 165,6 add "str:2=$HDR" u32:10=1 bool:11=true bool:12=false > /dev/null
sleep 1
START=$("$B/zcon" 165,1 1 'u32[]:17=1' 'u32[]:13=64' 'u32[]:14=64' 'u32[]:15=20000000' 2>&1)
case "$START" in *"STD_ID u32 = 1"*) ;; *) echo "start failed: $START"; exit 1 ;; esac
sleep 1
a=$(rx); sleep "$SECS"; b=$(rx)
"$B/zcon" 165,1 2 > /dev/null
PG=$(( (b - a) / SECS ))

# trafgen: the same 64 bytes (the header above, zero payload).
{
  printf '{ '
  for byte in $(echo "$HDR" | tr -d ' ' | sed 's/../0x& /g'); do printf '%s, ' "$byte"; done
  printf 'fill(0x00, 22) }\n'
} > "$WORK/frame.cfg"
sleep 1
timeout -s INT $((SECS + 2)) taskset -c "$CPU" trafgen --dev va --conf "$WORK/frame.cfg" --cpus 1 \
  > "$WORK/trafgen.log" 2>&1 &
TG=$!
sleep 1
a=$(rx); sleep "$SECS"; b=$(rx)
wait $TG 2>/dev/null
TGR=$(( (b - a) / SECS ))
echo "64-byte frames/s received on the far end over ${SECS} s, sender on CPU $CPU:"
printf '  %-34s %12d\n' "packetgen stream (morvaned)" "$PG" "trafgen (netsniff-ng)" "$TGR"
awk -v a="$PG" -v b="$TGR" 'BEGIN { if (b > 0) printf "  ratio packetgen/trafgen            %12.2f\n", a / b }'
