#!/usr/bin/env bash
# The support file's section encoder against what a user would otherwise
# pick, `pigz -p 1 -6 -z | base64 -w 76`, both on one core (taskset), over
# the same log text: input bytes per second, best of ROUNDS rounds taken in
# turn; both outputs are decoded and compared with the input.
#
#   bench/bundle_encode_bench.sh [BUILD_DIR] [MIB] [ROUNDS] [CPU]
#
# Defaults: build, 512, 5, 2. Needs pigz, base64, taskset and
# BUILD_DIR/bin/bundle_encode (a plain, not a sanitizer, build).
set -euo pipefail
BUILD=${1:-build}
MIB=${2:-512}
ROUNDS=${3:-5}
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

# The two take turns, round by round, on the same core; each round's wall
# and CPU time (user + system of every process of the run, base64 included)
# are kept, and the best of each is reported. CPU time is the steadier figure
# on a machine that other work shares.
TIMEFORMAT='%R %U %S'
timed() {  # prints "wall cpu" of "$@"
  local t
  t=$( { time "$@" ; } 2>&1 >/dev/null | tail -n 1)
  echo "$t" | awk '{printf "%s %.3f\n", $1, $2 + $3}'
}
ours() { taskset -c "$CPU" "$BIN/bundle_encode" "$TMP/out.dqv" log "$TMP/log.txt" > /dev/null; }
theirs() { taskset -c "$CPU" sh -c "pigz -p 1 -6 -z < '$TMP/log.txt' | base64 -w 76 > '$TMP/out.b64'"; }
W_OURS="" C_OURS="" W_THEIRS="" C_THEIRS=""
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
for r in $(seq "$ROUNDS"); do
  read -r w c < <(timed ours)
  W_OURS=$(min "$W_OURS" "$w"); C_OURS=$(min "$C_OURS" "$c")
  echo "round $r: bundle_encode wall $w s cpu $c s" >&2
  read -r w c < <(timed theirs)
  W_THEIRS=$(min "$W_THEIRS" "$w"); C_THEIRS=$(min "$C_THEIRS" "$c")
  echo "round $r: pigz | base64 wall $w s cpu $c s" >&2
done
# Both outputs hold the same text.
mkdir -p "$TMP/dec"
python3 "$(dirname "$0")/../tools/bundlewright/tests/dqv_decode.py" "$TMP/out.dqv" --dir "$TMP/dec" > /dev/null
cmp -s "$TMP/dec/0" "$TMP/log.txt" || { echo "bundle_encode's section does not decode to the input" >&2; exit 1; }
base64 -d "$TMP/out.b64" | pigz -d -z | cmp -s - "$TMP/log.txt" || { echo "pigz's output does not decode" >&2; exit 1; }
mbs() { echo "$BYTES / $1 / 1000000" | bc -l; }
echo "input: $BYTES bytes of log text, cpu $CPU, $ROUNDS rounds taken in turn, best of each"
printf "bundle_encode          : %8.1f MB/s wall, %8.1f MB/s cpu  (file %s bytes)\n" "$(mbs "$W_OURS")" "$(mbs "$C_OURS")" "$(stat -c %s "$TMP/out.dqv")"
printf "pigz -p1 -6 | base64   : %8.1f MB/s wall, %8.1f MB/s cpu  (file %s bytes)\n" "$(mbs "$W_THEIRS")" "$(mbs "$C_THEIRS")" "$(stat -c %s "$TMP/out.b64")"
printf "ratio                  : %8.2fx wall, %8.2fx cpu\n" "$(echo "$W_THEIRS / $W_OURS" | bc -l)" "$(echo "$C_THEIRS / $C_OURS" | bc -l)"
