#!/bin/bash
# Pcap replay benchmark: one file of 64-byte frames replayed on a veth pair,
# by packetgen at speed 0xFFFFFFFF (command 6 through the bus, frames
# injected through the engine stand-in morvaned) and by tcpreplay
# --topspeed, alternating for ROUNDS rounds. packetgen and morvaned share
# one core, tcpreplay gets the same core. Both are counted the same way at
# the far end: a sampler on another core reads vb's receive counter and
# takes frames received over the time from the first to the last frame.
# Prints each round and the medians.
#
#   sudo bench/packetgen_replay_bench.sh [BUILD_DIR] [FRAMES] [CPU] [ROUNDS] [SAMPLER_CPU]
#
# Needs root, iproute2, python3 and tcpreplay.
set -u
BUILD=${1:-build}
N=${2:-200000}
CPU=${3:-2}
ROUNDS=${4:-5}
SCPU=${5:-$(( (CPU + 1) % $(nproc) ))}
PGEN_BENCH_ARGS=("$BUILD" "$N" "$CPU" "$ROUNDS" "$SCPU")
PGEN_CPU=$CPU
. "$(dirname "$0")/packetgen_bench_setup.sh"
PCAP=$WORK/flash/rw/disk/bench.pcap
python3 - "$PCAP" "$N" <<'PY'
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
frame = bytes.fromhex("ffffffffffff0200000000010800") + bytes(50)
with open(path, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    for i in range(n):
        f.write(struct.pack("<IIII", 1 + i // 1000000, i % 1000000, len(frame), len(frame)))
        f.write(frame)
PY
# Nothing but the replays may reach vb while counting.
for i in va vb; do
  sysctl -qw net.ipv6.conf.$i.disable_ipv6=1
  ip link set $i arp off multicast off
done
cat > "$WORK/sample.py" <<'PY'
# Reads vb's receive counter (frames) until N more frames came, or 2 s
# passed without one after most of them, or 60 s in all: prints frames
# received and frames per second between the first and the last change
# seen.
import sys, time
want = int(sys.argv[1])
# /proc/net/dev is the namespace's own (/sys shows the one it was mounted in).
f = open("/proc/net/dev", "rb")
def rx():
    f.seek(0)
    for line in f.read().split(b"\n"):
        name, _, rest = line.partition(b":")
        if name.strip() == b"vb":
            return int(rest.split()[1])
    raise SystemExit("no vb")
base = rx()
print("ready", flush=True)
first = last = None
start = time.monotonic()
got = 0
while True:
    now = time.monotonic()
    c = rx() - base
    if c != got:
        if first is None:
            first = now
        got, last = c, now
        if got >= want:
            break
    elif got >= want * 9 // 10 and now - last > 2:
        break
    elif now - start > 60:
        break
    time.sleep(0.0002)
rate = got / (last - first) if first is not None and last > first else 0
print("%d %d" % (got, rate), flush=True)
PY
# Runs the sampler, then "$@" as the replay; prints "frames rate".
counted() {
  rm -f "$WORK/sample.out"
  taskset -c "$SCPU" python3 "$WORK/sample.py" "$N" > "$WORK/sample.out" &
  local s=$!
  for i in $(seq 1 500); do grep -q ready "$WORK/sample.out" 2>/dev/null && break; sleep 0.01; done
  "$@" > /dev/null 2>&1
  wait $s
  tail -1 "$WORK/sample.out"
}
pg_replay() {
  "$B/zcon" 165,1 6 u32:1="$VA" str:3=bench.pcap u32:4=0xffffffff | grep -q "STD_ID u32 = 1" || return 1
  for i in $(seq 1 6000); do "$B/zcon" 165,1 8 2>/dev/null | grep -q "STD_FINAL bool = true" && break; sleep 0.01; done
  "$B/zcon" 165,1 7
}
tr_replay() { taskset -c "$CPU" tcpreplay --topspeed -i va "$PCAP"; }
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

echo "pcap replay of $N 64-byte frames; senders on CPU $CPU, counted on vb by a sampler on CPU $SCPU"
printf '  %-6s %22s %22s %7s\n' round "packetgen frames/s" "tcpreplay frames/s" ratio
: > "$WORK/pg"; : > "$WORK/tr"
for r in $(seq 1 "$ROUNDS"); do
  read -r pgn pgr < <(counted pg_replay)
  read -r trn trr < <(counted tr_replay)
  echo "$pgr" >> "$WORK/pg"; echo "$trr" >> "$WORK/tr"
  printf '  %-6s %12s (%7s) %12s (%7s) %7s\n' "$r" "$pgr" "$pgn" "$trr" "$trn" \
    "$(awk -v a="$pgr" -v b="$trr" 'BEGIN { if (b > 0) printf "%.2f", a / b }')"
done
PGM=$(median < "$WORK/pg"); TRM=$(median < "$WORK/tr")
printf '  %-6s %22s %22s %7s\n' median "$PGM" "$TRM" "$(awk -v a="$PGM" -v b="$TRM" 'BEGIN { if (b > 0) printf "%.2f", a / b }')"
