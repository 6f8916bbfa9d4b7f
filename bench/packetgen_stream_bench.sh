#!/bin/bash
# Traffic generator benchmark: 64-byte frames on one veth pair, a stream
# started through the bus (packetgen on the engine stand-in morvaned) and
# trafgen (netsniff-ng) sending the same frame, alternating for ROUNDS
# rounds, each sender pinned to one core, in one run. Prints the frames per
# second that arrived on the far end (the peer's rx counter over the
# measured seconds) each round, the medians and the spread.
#
#   sudo bench/packetgen_stream_bench.sh [BUILD_DIR] [SECONDS] [CPU] [ROUNDS]
#
# Needs root, iproute2 and netsniff-ng. Runs in a network namespace of its
# own with a temporary runtime root.
set -u
BUILD=${1:-build}
SECS=${2:-5}
CPU=${3:-2}
ROUNDS=${4:-3}
PGEN_BENCH_ARGS=("$BUILD" "$SECS" "$CPU" "$ROUNDS")
. "$(dirname "$0")/packetgen_bench_setup.sh"
rx() { cat /proc/net/dev | awk -F'[: ]+' '$2 == "vb" {print $4}'; }
"$B/zcon" 165,8 add u32:1="$VA" > /dev/null
HDR="ffffffffffff 020000000001 0800 45000032000000004011 0000 0a000001 0a000002 0064 00c8 001e 0000"
"$B/zcon" 165,6 add "str:2=$HDR" u32:10=1 bool:11=true bool:12=false > /dev/null
# trafgen: the same 64 bytes (the header above, zero payload).
{
  printf '{ '
  for byte in $(echo "$HDR" | tr -d ' ' | sed 's/../0x& /g'); do printf '%s, ' "$byte"; done
  printf 'fill(0x00, 22) }\n'
} > "$WORK/frame.cfg"
sleep 1
pg_round() {
  local start a b
  start=$("$B/zcon" 165,1 1 'u32[]:17=1' 'u32[]:13=64' 'u32[]:14=64' 'u32[]:15=20000000' 2>&1)
  case "$start" in *"STD_ID u32 = 1"*) ;; *) echo "start failed: $start" >&2; echo 0; return ;; esac
  sleep 1
  a=$(rx); sleep "$SECS"; b=$(rx)
  "$B/zcon" 165,1 2 > /dev/null
  echo $(( (b - a) / SECS ))
}
tg_round() {
  local tg a b
  timeout -s INT $((SECS + 2)) taskset -c "$CPU" trafgen --dev va --conf "$WORK/frame.cfg" --cpus 1 \
    > "$WORK/trafgen.log" 2>&1 &
  tg=$!
  sleep 1
  a=$(rx); sleep "$SECS"; b=$(rx)
  wait $tg 2>/dev/null
  echo $(( (b - a) / SECS ))
}
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }
spread() { sort -n | awk 'NR == 1 {lo = $1} {hi = $1} END {print lo "-" hi}'; }

echo "64-byte frames/s received on the far end over ${SECS} s a round, sender on CPU $CPU:"
printf '  %-6s %22s %22s %7s\n' round "packetgen stream" "trafgen (netsniff-ng)" ratio
: > "$WORK/pg"; : > "$WORK/tg"
for r in $(seq 1 "$ROUNDS"); do
  PG=$(pg_round); sleep 1
  TGR=$(tg_round); sleep 1
  echo "$PG" >> "$WORK/pg"; echo "$TGR" >> "$WORK/tg"
  printf '  %-6s %22s %22s %7s\n' "$r" "$PG" "$TGR" "$(awk -v a="$PG" -v b="$TGR" 'BEGIN { if (b > 0) printf "%.2f", a / b }')"
done
PGM=$(median < "$WORK/pg"); TGM=$(median < "$WORK/tg")
printf '  %-6s %22s %22s %7s\n' median "$PGM" "$TGM" "$(awk -v a="$PGM" -v b="$TGM" 'BEGIN { if (b > 0) printf "%.2f", a / b }')"
printf '  %-6s %22s %22s\n' spread "$(spread < "$WORK/pg")" "$(spread < "$WORK/tg")"
