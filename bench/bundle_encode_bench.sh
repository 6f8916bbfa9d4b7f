#!/usr/bin/env bash
# The support file's section encoder against what a user would otherwise
# pick, `pigz -p 1 -6 -z | base64 -w 76`, both on one core (taskset), over
# the same log text: input bytes per second, best of ROUNDS.
#
#   bench/bundle_encode_bench.sh [BUILD_DIR] [MIB] [ROUNDS] [CPU]
#
# Defaults: build, 512, 3, 2. Needs pigz, base64, taskset and
# BUILD_DIR/bin/bundle_encode (a plain, not a sanitizer, build).
set -euo pipefail
BUILD=${1:-build}
MIB=${2:-512}
ROUNDS=${3:-3}
CPU=${4:-2}
BIN=$(cd "$BUILD/bin" && pwd)
TMP=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
trap 'rm -rf "$TMP"' EXIT

# Log text: timestamped lines with varying topics, addresses and counters.
python3 - "$TMP/log.txt" "$MIB" <<'PY'
import random, sys
out, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
topics = ["system,info", "firewall,info", "dhcp,info", "interface,info", "wireless,info", "ipsec,error", "account,info"]
words = ["link up", "link down", "assigned", "to", "deassigned", "input:", "in:ether1", "out:(unknown 0)",
         "proto TCP (SYN)", "len 60", "user admin logged in from", "via ssh", "connected", "disconnected"]
block = []
size = 0
for i in range(200000):
    t = "Dec/%02d/2026 %02d:%02d:%02d" % (1 + i // 86400 % 28, i // 3600 % 24, i // 60 % 60, i % 60)
    msg = " ".join(rnd.choice(words) for _ in range(rnd.randint(3, 9)))
    ip = "10.%d.%d.%d:%d" % (rnd.randint(0, 255), rnd.randint(0, 255), rnd.randint(1, 254), rnd.randint(1024, 65535))
    line = "%-20s %-20s %s %s\n" % (t, rnd.choice(topics), msg, ip)
    block.append(line)
    size += len(line)
chunk = "".join(block).encode()
with open(out, "wb") as f:
    left = mib << 20
    while left > 0:
        f.write(chunk[:left])
        left -= min(left, len(chunk))
PY
BYTES=$(stat -c %s "$TMP/log.txt")
cat "$TMP/log.txt" > /dev/null  # in the page cache for both

best() {  # best of ROUNDS runs of "$@", seconds
  local b="" s e t
  for _ in $(seq "$ROUNDS"); do
    s=$(date +%s.%N)
    "$@"
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
ours() { taskset -c "$CPU" "$BIN/bundle_encode" "$TMP/out.dqv" log "$TMP/log.txt" > /dev/null; }
theirs() { taskset -c "$CPU" sh -c "pigz -p 1 -6 -z < '$TMP/log.txt' | base64 -w 76 > '$TMP/out.b64'"; }
T_OURS=$(best ours)
T_THEIRS=$(best theirs)
echo "input: $BYTES bytes of log text, cpu $CPU, best of $ROUNDS"
printf "bundle_encode          : %8.1f MB/s  (%s s, file %s bytes)\n" "$(echo "$BYTES / $T_OURS / 1000000" | bc -l)" "$T_OURS" "$(stat -c %s "$TMP/out.dqv")"
printf "pigz -p1 -6 | base64   : %8.1f MB/s  (%s s, file %s bytes)\n" "$(echo "$BYTES / $T_THEIRS / 1000000" | bc -l)" "$T_THEIRS" "$(stat -c %s "$TMP/out.b64")"
printf "ratio                  : %8.2fx\n" "$(echo "$T_THEIRS / $T_OURS" | bc -l)"
