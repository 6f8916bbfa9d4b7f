#!/usr/bin/env bash
# DNS cache throughput: dnsperf against the resolver answering from its
# cache, then against dnsmasq set up the same way (forwarder with cache, same
# upstream, same query file), each pinned to one core, in one run.
#
#   sudo bench/dns_bench.sh [BUILD_DIR] [SECONDS]
#
# Environment: BENCH_CORE (server core, the client gets the next one),
# BENCH_NAMES (distinct names, 1000), BENCH_FILL (names added afterwards to
# measure the memory per cache entry, 20000), BENCH_OUTSTANDING (dnsperf -q, 500),
# BENCH_CLIENTS (dnsperf -c, 8), BENCH_RUNS (alternating rounds, 1),
# BENCH_KEEP (directory that keeps the dnsperf and resolver output),
# BENCH_PERF (file: record the resolver with perf record into it),
# BENCH_PERF_CG (perf's call-graph option, "-g"; "--call-graph dwarf" for
# builds without frame pointers), BENCH_DNSPERF_ARGS (more dnsperf options).
#
# Needs root, iproute2, dnsperf, dnsmasq (dnsmasq-base) and BUILD_DIR/bin
# with resolver and zcon. The upstream is a dnsmasq that answers every bench
# name itself, in a namespace of its own; the program under test and the
# client run in a second namespace joined to it by a veth pair.
set -euo pipefail
BUILD=${1:-build}
SECS=${2:-10}
CORE=${BENCH_CORE:-1}
BIN=$(cd "$BUILD/bin" && pwd)
NAMES=${BENCH_NAMES:-1000}
FILL=${BENCH_FILL:-20000}
OUTSTANDING=${BENCH_OUTSTANDING:-500}
CLIENTS=${BENCH_CLIENTS:-8}
RUNS=${BENCH_RUNS:-1}
KEEP=${BENCH_KEEP:-}
PERF=${BENCH_PERF:-}
UP=ombdnsup$$
SV=ombdnssv$$
TMP=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$UP" 2>/dev/null || true
  ip netns del "$SV" 2>/dev/null || true
  if [ -n "$KEEP" ]; then mkdir -p "$KEEP"; cp -r "$TMP"/*.out "$TMP"/*.log "$KEEP"/ 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

for p in dnsperf dnsmasq ip; do command -v $p >/dev/null || { echo "missing: $p" >&2; exit 2; }; done
[ -x "$BIN/resolver" ] && [ -x "$BIN/zcon" ] || { echo "missing: $BIN/resolver or $BIN/zcon" >&2; exit 2; }

ip netns add "$UP"; ip netns add "$SV"
ip link add bdv0 netns "$SV" type veth peer name bdv1 netns "$UP"
ip -n "$SV" addr add 10.54.0.1/24 dev bdv0; ip -n "$UP" addr add 10.54.0.2/24 dev bdv1
for n in "$SV" "$UP"; do ip -n "$n" link set lo up; done
ip -n "$SV" link set bdv0 up; ip -n "$UP" link set bdv1 up

ip netns exec "$UP" dnsmasq -k --no-resolv --no-hosts --bind-interfaces --listen-address=10.54.0.2 \
  --address=/bench.test/10.20.30.40 --local-ttl=86400 --pid-file= --user=root &
pids+=($!)

for i in $(seq 1 "$NAMES"); do echo "n$i.bench.test A"; done > "$TMP/queries"
for i in $(seq 1 "$FILL"); do echo "m$i.bench.test A"; done > "$TMP/fill"
sleep 0.5

run_perf() {  # label
  # Warm the cache, then measure.
  ip netns exec "$SV" dnsperf -s 127.0.0.1 -d "$TMP/queries" -n 2 -q 100 >/dev/null 2>&1 || true
  ip netns exec "$SV" taskset -c "$((CORE + 1))" dnsperf -s 127.0.0.1 -d "$TMP/queries" -l "$SECS" -c "$CLIENTS" ${BENCH_DNSPERF_ARGS:-} \
    -q "$OUTSTANDING" > "$TMP/$1.out" 2>&1 || true
  local qps lost
  qps=$(awk '/Queries per second/ {print $4}' "$TMP/$1.out")
  lost=$(awk '/Queries lost/ {print $3}' "$TMP/$1.out")
  echo "$1: ${qps:-?} queries/s, lost ${lost:-?}"
  eval "${1}_qps=${qps:-0}"
}

cache_entries() {
  ip netns exec "$SV" env OMBRELIX_ROOT="$TMP/root" "$BIN/zcon" 14,1 getcount 2>/dev/null |
    awk '/STD_COUNT/ { print $NF; exit }'
}

cache_used_kib() {
  ip netns exec "$SV" env OMBRELIX_ROOT="$TMP/root" "$BIN/zcon" 14,2 get 2>/dev/null |
    awk '$1 == "0x5" { print $NF; exit }'
}

for round in $(seq 1 "$RUNS"); do
  # The resolver, with remote requests on and the upstream as its server;
  # settings through the bus with zcon.
  rm -rf "$TMP/root"; mkdir -p "$TMP/root"
  ip netns exec "$SV" env OMBRELIX_ROOT="$TMP/root" ZL_NOLEAVE=1 taskset -c "$CORE" "$BIN/resolver" \
    > "$TMP/resolver$round.log" 2>&1 &
  rpid=$!
  pids+=($rpid)
  sleep 1
  ip netns exec "$SV" env OMBRELIX_ROOT="$TMP/root" "$BIN/zcon" 14,2 set bool:3=true 'msg[]:10={ip:1=10.54.0.2}' \
    u32:14=10000 u32:4=65536 >/dev/null
  sleep 0.5
  if [ -n "$PERF" ]; then
    ( sleep 2; perf record ${BENCH_PERF_CG:--g} -p "$rpid" -o "$PERF" -- sleep $((SECS > 4 ? SECS - 3 : 1)) >/dev/null 2>&1 ) &
  fi
  run_perf resolver
  # Memory per cache entry: the heap counter (settings field 5, KiB) before
  # and after filling the cache with FILL more names (one A record each),
  # once the throughput run has paid the one-time growth of the heap.
  # The figure is only meaningful when every fill name was cached: the
  # number of cache entries before and after shows it.
  used0=$(cache_used_kib)
  count0=$(cache_entries)
  ip netns exec "$SV" dnsperf -s 127.0.0.1 -d "$TMP/fill" -n 1 -q 50 >/dev/null 2>&1 || true
  used1=$(cache_used_kib)
  count1=$(cache_entries)
  awk -v a="$used0" -v b="$used1" -v n="$FILL" -v c="$((count1 - count0))" \
    'BEGIN { if (n > 0 && b > a) printf "cache: %d more names (%d more entries), %d KiB more heap, %.0f bytes per entry\n", n, c, b - a, (b - a) * 1024 / n }'
  kill "$rpid" 2>/dev/null || true; wait "$rpid" 2>/dev/null || true; unset 'pids[-1]'
  mv "$TMP/resolver.out" "$TMP/resolver$round.out"

  # dnsmasq as a caching forwarder to the same upstream.
  ip netns exec "$SV" taskset -c "$CORE" dnsmasq -k --no-resolv --no-hosts --server=10.54.0.2 --cache-size=10000 \
    --dns-forward-max=10000 --pid-file= --user=root &
  dpid=$!
  pids+=($dpid)
  sleep 0.5
  run_perf dnsmasq
  kill "$dpid" 2>/dev/null || true; wait "$dpid" 2>/dev/null || true; unset 'pids[-1]'
  mv "$TMP/dnsmasq.out" "$TMP/dnsmasq$round.out"

  awk -v a="$resolver_qps" -v b="$dnsmasq_qps" \
    'BEGIN { if (b > 0) printf "ratio resolver/dnsmasq: %.2f\n", a / b }'
done
