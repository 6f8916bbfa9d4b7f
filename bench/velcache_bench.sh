#!/usr/bin/env bash
# The web proxy against squid (Debian's), same run, same machine:
#  - cached hits: 1 KiB and 64 KiB objects from nginx, warm memory caches of
#    the same size, wrk with 64 keep-alive connections sending absolute URLs
#    (a Lua script) for BENCH_SECS seconds; hits/s and p99 latency as wrk
#    counts them at the client;
#  - misses: a 100 MiB object (larger than either cache takes) downloaded
#    through each proxy with curl, BENCH_RUNS times; MB/s at the client and
#    the proxy's CPU seconds per MiB (from /proc/PID/stat).
# nginx runs in a namespace of its own joined by a veth pair; the proxies,
# wrk and curl in a second one. Each proxy is pinned to one core
# (BENCH_CORE), wrk to the two after it, nginx to the one after those.
#
#   sudo bench/velcache_bench.sh [BUILD_DIR]
#
# Needs root, iproute2, util-linux (unshare), nginx, squid, wrk, curl and
# BUILD_DIR/bin with velcache and zcon.
set -euo pipefail
BUILD=${1:-build}
CORE=${BENCH_CORE:-2}
SECS=${BENCH_SECS:-10}
RUNS=${BENCH_RUNS:-3}
CACHE_MIB=${BENCH_CACHE_MIB:-256}
BIN=$(cd "$BUILD/bin" && pwd)
TMP=$(mktemp -d)
OR=ombvcor$$
PX=ombvcpx$$
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # squid's graceful shutdown outlives the namespace: it is killed outright.
  [ -n "${SPID:-}" ] && kill -9 "$SPID" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$OR" 2>/dev/null || true
  ip netns del "$PX" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

ip netns add "$OR"
ip netns add "$PX"
ip link add vbv0 netns "$PX" type veth peer name vbv1 netns "$OR"
ip -n "$PX" addr add 10.55.0.1/24 dev vbv0
ip -n "$OR" addr add 10.55.0.2/24 dev vbv1
for n in "$PX" "$OR"; do ip -n "$n" link set lo up; done
ip -n "$PX" link set vbv0 up
ip -n "$OR" link set vbv1 up
inpx() { ip netns exec "$PX" "$@"; }

# The objects: changed long ago, so both caches hold them fresh.
mkdir -p "$TMP/www" "$TMP/nginx" "$TMP/root" "$TMP/squid"
head -c 1024 /dev/urandom > "$TMP/www/o1k.bin"
head -c 65536 /dev/urandom > "$TMP/www/o64k.bin"
head -c $((100 << 20)) /dev/urandom > "$TMP/www/o100m.bin"
touch -d '2020-01-01 00:00:00 UTC' "$TMP/www/"*.bin
chmod -R a+rX "$TMP"
cat > "$TMP/nginx/nginx.conf" <<EOF
daemon off; master_process off; pid $TMP/nginx/pid; error_log $TMP/nginx/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; keepalive_requests 1000000; client_body_temp_path $TMP/nginx;
  server { listen 10.55.0.2:80; root $TMP/www; } }
EOF
ip netns exec "$OR" taskset -c $((CORE + 3)) nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" > "$TMP/nginx/out.log" 2>&1 & pids+=($!)

# squid: memory cache only, the same size, one process.
cat > "$TMP/squid/squid.conf" <<EOF
http_port 127.0.0.1:3128
pid_filename $TMP/squid/squid.pid
cache_effective_user proxy
access_log none
cache_log $TMP/squid/cache.log
cache_store_log none
coredump_dir $TMP/squid
cache_mem $CACHE_MIB MB
maximum_object_size_in_memory 2048 KB
maximum_object_size 2048 KB
memory_cache_mode always
workers 1
http_access allow all
via off
forwarded_for delete
shutdown_lifetime 1 seconds
EOF
chown -R proxy "$TMP/squid"
inpx taskset -c "$CORE" squid -N -f "$TMP/squid/squid.conf" > "$TMP/squid/out.log" 2>&1 & pids+=($!)

# velcache: its RAM cache on a tmpfs of its own mount namespace.
export OMBRELIX_ROOT=$TMP/root ZL_NOLEAVE=1
inpx unshare -m --propagation private taskset -c "$CORE" "$BIN/velcache" > "$TMP/velcache.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do grep -q '^run$' "$TMP/velcache.log" 2>/dev/null && break; sleep 0.1; done
"$BIN/zcon" 96,1 set bool:1=true u32:12=$((CACHE_MIB * 1024)) >/dev/null
for _ in $(seq 100); do inpx bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' 2>/dev/null && \
  inpx bash -c 'exec 3<>/dev/tcp/127.0.0.1/3128' 2>/dev/null && break; sleep 0.1; done

pidof_port() { inpx ss -Hltnp "sport = :$1" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1; }
VPID=$(pidof_port 8080)
SPID=$(pidof_port 3128)
pids+=("$VPID" "$SPID")
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

cat > "$TMP/urls.lua" <<'EOF'
local url = os.getenv("BENCH_URL")
request = function() return wrk.format("GET", url) end
EOF

# BENCH_PROFILE=FILE: a perf profile of velcache during its 1 KiB run.
profile() {
  [ -n "${BENCH_PROFILE:-}" ] || return 0
  perf record -g -o "$BENCH_PROFILE" -p "$VPID" -- sleep "$((SECS / 2))" >/dev/null 2>&1 &
}
printf '%-8s %-10s %12s %10s %10s\n' object proxy hits/s p50 p99
for obj in o1k.bin o64k.bin; do
  url="http://10.55.0.2/$obj"
  for port in 8080 3128; do
    # Warm: the first request stores, the next ones hit.
    for _ in 1 2 3; do inpx curl -s -m 60 -o /dev/null -x "127.0.0.1:$port" "$url"; done
  done
  for port in 8080 3128; do
    name=velcache; [ "$port" = 3128 ] && name=squid
    [ "$port$obj" = 8080o1k.bin ] && profile
    out=$(inpx env BENCH_URL="$url" taskset -c $((CORE + 1)),$((CORE + 2)) \
      wrk -t2 -c64 -d"${SECS}s" --latency -s "$TMP/urls.lua" "http://127.0.0.1:$port")
    rps=$(echo "$out" | sed -n 's/^Requests\/sec: *//p')
    p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    errs=$(echo "$out" | sed -n 's/.*Non-2xx or 3xx responses: *//p')
    printf '%-8s %-10s %12s %10s %10s %s\n' "$obj" "$name" "$rps" "$p50" "$p99" "${errs:+non-2xx $errs}"
  done
done
# Of velcache's answers, how many came from its cache.
"$BIN/zcon" 96,1 get u32:STD_FLAGS=2 | grep -E '^ *0x80 |^ *0x81 ' | sed 's/^/velcache status /' || true

printf '\n%-10s %10s %14s\n' proxy MB/s cpu-s/MiB
for port in 8080 3128; do
  name=velcache; pid=$VPID; [ "$port" = 3128 ] && { name=squid; pid=$SPID; }
  c0=$(cpu_ticks "$pid"); t0=$(date +%s.%N)
  for _ in $(seq "$RUNS"); do
    inpx curl -s -m 60 -o /dev/null -x "127.0.0.1:$port" "http://10.55.0.2/o100m.bin"
  done
  t1=$(date +%s.%N); c1=$(cpu_ticks "$pid")
  awk -v r="$RUNS" -v t="$(echo "$t1 - $t0" | bc)" -v c=$((c1 - c0)) -v hz="$HZ" -v n="$name" \
    'BEGIN { printf "%-10s %10.1f %14.5f\n", n, r * 100 * 1.048576 / t, c / hz / (r * 100) }'
done
