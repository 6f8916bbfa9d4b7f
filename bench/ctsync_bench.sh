#!/usr/bin/env bash
# Conntrack sync rate of the vrrp sync roles against conntrackd (FTFW over
# UDP, DisableExternalCache on): two namespaces joined by a veth pair, the
# master's kernel table filled with N TCP entries by one netlink client
# (vrrp_ctsync_peer fill, the same for both), counted at the destination:
# the time from the start of the fill until the backup's kernel table holds
# all N (conntrack -C, polled every 20 ms). Both tools in the same run, each
# on fresh namespaces, each side pinned to its own core.
#
#   sudo bench/ctsync_bench.sh [BUILD_DIR] [N]
#
# Environment: BENCH_CORE (master core, 2; the backup gets the next one, the
# fill the one after),
# BENCH_RUNS (rounds, 1), BENCH_LIMIT (seconds to wait for all N, 120).
# Needs root, iproute2, conntrack, conntrackd, bc and BUILD_DIR/bin/vrrp_ctsync_peer.
set -euo pipefail
BUILD=${1:-build}
N=${2:-100000}
CORE=${BENCH_CORE:-2}
BCORE=$((CORE + 1))
FCORE=$((CORE + 2))
RUNS=${BENCH_RUNS:-1}
LIMIT=${BENCH_LIMIT:-120}
PEER=$(cd "$BUILD/bin" && pwd)/vrrp_ctsync_peer
TMP=$(mktemp -d)
A=ombctA$$
B=ombctB$$
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

pair() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  ip netns add "$A"
  ip netns add "$B"
  ip link add cta0 netns "$A" type veth peer name ctb0 netns "$B"
  ip -n "$A" addr add 10.77.0.1/24 dev cta0
  ip -n "$B" addr add 10.77.0.2/24 dev ctb0
  for ns in "$A" "$B"; do ip -n "$ns" link set lo up; done
  ip -n "$A" link set cta0 up
  ip -n "$B" link set ctb0 up
}

conntrackd_conf() {  # own peer dev name
  cat > "$TMP/$4.conf" <<CONF
Sync {
  Mode FTFW {
    DisableExternalCache On
  }
  UDP {
    IPv4_address $1
    IPv4_Destination_Address $2
    Port 3780
    Interface $3
    SndSocketBuffer 24985600
    RcvSocketBuffer 24985600
    Checksum on
  }
}
General {
  HashSize 65536
  HashLimit 1048576
  LogFile $TMP/$4.log
  Syslog off
  LockFile $TMP/$4.lock
  UNIX {
    Path $TMP/$4.ctl
  }
  NetlinkBufferSize 4194304
  NetlinkBufferSizeMaxGrowth 67108864
  NetlinkOverrunResync On
  Filter From Userspace {
    Address Ignore {
      IPv4_address 127.0.0.1
      IPv4_address 10.77.0.1
      IPv4_address 10.77.0.2
    }
  }
}
CONF
}

# Waits until the backup's table holds N entries; prints the seconds since $1.
measure() {
  local t0=$1 deadline=$(( $(date +%s) + LIMIT )) c=0
  while [ "$(date +%s)" -lt "$deadline" ]; do
    c=$(ip netns exec "$B" conntrack -C 2>/dev/null || echo 0)
    [ "$c" -ge "$N" ] && break
    sleep 0.02
  done
  local t1
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $c"
}

run() {  # tool
  pair
  if [ "$1" = vrrp ]; then
    ip netns exec "$B" taskset -c "$BCORE" "$PEER" backup ctb0 10.77.0.2/24 10.77.0.1 100 > "$TMP/b.log" 2>&1 &
    pids+=($!)
    ip netns exec "$A" taskset -c "$CORE" "$PEER" master cta0 10.77.0.1/24 10.77.0.2 200 > "$TMP/a.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 500); do grep -q "Initial CTSYNC complete" "$TMP/b.log" && break; sleep 0.01; done
  else
    conntrackd_conf 10.77.0.1 10.77.0.2 cta0 a
    conntrackd_conf 10.77.0.2 10.77.0.1 ctb0 b
    ip netns exec "$B" taskset -c "$BCORE" conntrackd -C "$TMP/b.conf" > /dev/null 2>&1 &
    pids+=($!)
    ip netns exec "$A" taskset -c "$CORE" conntrackd -C "$TMP/a.conf" > /dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 1 500); do [ -S "$TMP/a.ctl" ] && [ -S "$TMP/b.ctl" ] && break; sleep 0.01; done
    sleep 1
  fi
  local t0
  t0=$(date +%s.%N)
  ip netns exec "$A" taskset -c "$FCORE" "$PEER" fill "$N" 5 > /dev/null
  local fill
  fill=$(echo "$(date +%s.%N) - $t0" | bc)
  read -r secs count < <(measure "$t0")
  local rate
  rate=$(echo "$count / $secs" | bc)
  printf "%-10s entries %7d of %d  fill %6.2f s  all on backup %6.2f s  %8d entries/s\n" \
    "$1" "$count" "$N" "$fill" "$secs" "$rate"
  echo "$rate" > "$TMP/rate-$1"
}

for r in $(seq 1 "$RUNS"); do
  echo "round $r"
  run vrrp
  run conntrackd
  echo "ratio vrrp/conntrackd: $(echo "scale=2; $(cat "$TMP/rate-vrrp") / $(cat "$TMP/rate-conntrackd")" | bc)"
done
