#!/usr/bin/env bash
# The web proxy against squid, varnish and nginx proxy_cache (Debian's), same
# run, same machine, each proxy on one core (BENCH_CORE):
#  - cached hits: 1 KiB and 64 KiB objects from an nginx origin, warm memory
#    caches of the same size, wrk -t2 -c64 on keep-alive connections for
#    BENCH_SECS seconds, BENCH_ROUNDS rounds taking the proxies in turn;
#    velcache and squid as forward proxies (absolute URLs, a Lua script),
#    varnish and nginx as reverse caches of the same origin; hits/s and
#    p50/p99 latency as wrk counts them, the median round reported;
#  - misses: a BENCH_BIG_MIB (1 GiB) object, larger than any of the caches
#    takes, downloaded through each proxy with curl, BENCH_RUNS times; MB/s
#    at the client and the proxy's CPU seconds per GiB (/proc/PID/stat).
# velcache writes its access log (stdout to a file); the peers run without.
# The origin runs in a namespace of its own joined by a veth pair; the
# proxies, wrk and curl in a second one. wrk takes the two cores after the
# proxies' one (BENCH_LOAD_CORES), the origin the one after those
# (BENCH_ORIGIN_CORE).
# BENCH_OLD=DIR runs DIR/velcache too, as "vc-old" on port 8090 with a root
# of its own, in the same rounds (a before/after of a change).
# BENCH_OBJECTS picks the hit sizes (default "o1k.bin o64k.bin"),
# BENCH_ONLY the proxies of the hit rounds by name (default all),
# BENCH_MISSES=0 leaves out the 1 GiB misses. Each hit row also gives the
# TCP segments sent in the proxies' namespace per answer (nstat: the
# proxy's and wrk's together), the proxy's CPU (cpu%, of one core) and
# wrk's (wrk%) in the median round.
#
#   sudo bench/velcache_bench.sh [BUILD_DIR]
#
# Needs root, iproute2, util-linux (unshare), nginx, squid, varnish, wrk,
# curl and BUILD_DIR/bin with velcache and zcon.
set -euo pipefail
BUILD=${1:-build}
CORE=${BENCH_CORE:-2}
SECS=${BENCH_SECS:-10}
RUNS=${BENCH_RUNS:-3}
ROUNDS=${BENCH_ROUNDS:-3}
BIG_MIB=${BENCH_BIG_MIB:-1024}
LOAD_CORES=${BENCH_LOAD_CORES:-$((CORE + 1)),$((CORE + 2))}
ORIGIN_CORE=${BENCH_ORIGIN_CORE:-$((CORE + 3))}
OBJECTS=${BENCH_OBJECTS:-o1k.bin o64k.bin}
MISSES=${BENCH_MISSES:-1}
OLD=${BENCH_OLD:-}
CACHE_MIB=${BENCH_CACHE_MIB:-256}
BIN=$(cd "$BUILD/bin" && pwd)
TMP=$(mktemp -d)
NGC=/dev/shm/ombvc$$
OR=ombvcor$$
PX=ombvcpx$$
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # squid's graceful shutdown outlives the namespace: it is killed outright.
  [ -n "${SPID:-}" ] && kill -9 "$SPID" 2>/dev/null || true
  for p in ${VARPIDS:-}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$OR" 2>/dev/null || true
  ip netns del "$PX" 2>/dev/null || true
  rm -rf "$TMP" "$NGC"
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

# The objects: changed long ago, so the caches hold them fresh.
mkdir -p "$TMP/www" "$TMP/nginx" "$TMP/root" "$TMP/rootold" "$TMP/squid" "$TMP/varnish" "$NGC/cache" "$NGC/tmp"
head -c 1024 /dev/urandom > "$TMP/www/o1k.bin"
head -c 65536 /dev/urandom > "$TMP/www/o64k.bin"
# The miss object only when the misses run.
[ "$MISSES" = 0 ] || head -c $((BIG_MIB << 20)) /dev/zero > "$TMP/www/big.bin"
touch -d '2020-01-01 00:00:00 UTC' "$TMP/www/"*.bin
chmod -R a+rX "$TMP"
cat > "$TMP/nginx/nginx.conf" <<EOF
daemon off; master_process off; pid $TMP/nginx/pid; error_log $TMP/nginx/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; keepalive_requests 1000000; client_body_temp_path $TMP/nginx;
  server { listen 10.55.0.2:80; root $TMP/www; } }
EOF
ip netns exec "$OR" taskset -c "$ORIGIN_CORE" nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" > "$TMP/nginx/out.log" 2>&1 & pids+=($!)

# nginx proxy_cache: one worker, its cache on a tmpfs like the others' RAM;
# the big object passes unbuffered.
cat > "$TMP/nginx/cache.conf" <<EOF
daemon off; master_process off; worker_processes 1; pid $NGC/pid; error_log $NGC/error.log;
events { worker_connections 1024; }
http { access_log off; client_body_temp_path $NGC/tmp; proxy_temp_path $NGC/tmp; fastcgi_temp_path $NGC/tmp;
  uwsgi_temp_path $NGC/tmp; scgi_temp_path $NGC/tmp; keepalive_requests 1000000;
  proxy_cache_path $NGC/cache levels=1:2 keys_zone=c:16m max_size=${CACHE_MIB}m;
  upstream origin { server 10.55.0.2:80; keepalive 64; }
  server { listen 127.0.0.1:8081;
    location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_cache c; proxy_cache_valid 200 10m; proxy_max_temp_file_size 0; }
    location = /big.bin { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_buffering off; } } }
EOF
inpx taskset -c "$CORE" nginx -p "$NGC" -c "$TMP/nginx/cache.conf" > "$TMP/nginx/cache.log" 2>&1 & pids+=($!)

# varnish: malloc storage of the same size; the big object passes.
cat > "$TMP/varnish/default.vcl" <<EOF
vcl 4.1;
backend origin { .host = "10.55.0.2"; .port = "80"; }
sub vcl_recv { if (req.url == "/big.bin") { return (pass); } }
sub vcl_backend_response { set beresp.ttl = 10m; }
EOF
chmod -R a+rX "$TMP/varnish"
inpx taskset -c "$CORE" varnishd -F -j none -n "$TMP/varnish/n" -f "$TMP/varnish/default.vcl" \
  -a 127.0.0.1:6081 -s "malloc,${CACHE_MIB}m" > "$TMP/varnish/out.log" 2>&1 & pids+=($!)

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

# velcache: its RAM cache on a tmpfs of its own mount namespace. The old
# build first, moved to its own port before the new one takes 8080.
export ZL_NOLEAVE=1
if [ -n "$OLD" ]; then
  OLDBIN=$(cd "$OLD" && pwd)/velcache
  OMBRELIX_ROOT=$TMP/rootold inpx unshare -m --propagation private taskset -c "$CORE" "$OLDBIN" > "$TMP/vcold.log" 2>&1 & pids+=($!)
  for _ in $(seq 100); do grep -q '^run$' "$TMP/vcold.log" 2>/dev/null && break; sleep 0.1; done
  OMBRELIX_ROOT=$TMP/rootold "$BIN/zcon" 96,1 set bool:1=true u32:12=$((CACHE_MIB * 1024)) u32[]:2=8090 >/dev/null
fi
export OMBRELIX_ROOT=$TMP/root
inpx unshare -m --propagation private taskset -c "$CORE" "$BIN/velcache" > "$TMP/velcache.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do grep -q '^run$' "$TMP/velcache.log" 2>/dev/null && break; sleep 0.1; done
"$BIN/zcon" 96,1 set bool:1=true u32:12=$((CACHE_MIB * 1024)) >/dev/null
up() { inpx bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
for _ in $(seq 300); do up 8080 && up 3128 && up 6081 && up 8081 && { [ -z "$OLD" ] || up 8090; } && break; sleep 0.1; done

pidof_port() { inpx ss -Hltnp "sport = :$1" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1; }
VPID=$(pidof_port 8080)
SPID=$(pidof_port 3128)
NPID=$(pidof_port 8081)
VARPIDS=$(pgrep -f "varnishd.*$TMP/varnish" | tr '\n' ' ')
pids+=("$VPID" "$SPID")
# CPU ticks of one or more processes (varnish: its manager and child).
cpu_ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
HZ=$(getconf CLK_TCK)
NAMES=(velcache squid varnish nginx)
PORTS=(8080 3128 6081 8081)
FORWARD=(1 1 0 0)
if [ -n "$OLD" ]; then
  OPID=$(pidof_port 8090)
  pids+=("$OPID")
  NAMES+=(vc-old)
  PORTS+=(8090)
  FORWARD+=(1)
fi
# The processes of proxy i.
proxy_pids() {
  case $1 in 0) echo "$VPID" ;; 1) echo "$SPID" ;; 2) echo "$VARPIDS" ;; 3) echo "$NPID" ;; *) echo "$OPID" ;; esac
}
ALL=$(seq 0 $((${#NAMES[@]} - 1)))
if [ -n "${BENCH_ONLY:-}" ]; then
  ALL=$(for i in $ALL; do case " $BENCH_ONLY " in *" ${NAMES[$i]} "*) echo "$i" ;; esac; done)
fi
# nstat's history of this run only (its default file is shared per user).
export NSTAT_HISTORY=$TMP/nstat.history

cat > "$TMP/urls.lua" <<'EOF'
local url = os.getenv("BENCH_URL")
request = function() return wrk.format("GET", url) end
EOF

# One request through proxy i: absolute URL to a forward proxy, the path to
# a reverse one.
fetch() {
  local i=$1 obj=$2 max=$3
  if [ "${FORWARD[$i]}" = 1 ]; then
    inpx curl -s -m "$max" -o /dev/null -x "127.0.0.1:${PORTS[$i]}" "http://10.55.0.2/$obj"
  else
    inpx curl -s -m "$max" -o /dev/null "http://127.0.0.1:${PORTS[$i]}/$obj"
  fi
}

# BENCH_PROFILE=FILE: a perf profile of velcache during its first round of
# the first object; BENCH_STRACE=FILE: its system calls counted (strace -c)
# during the same round.
profile() {
  [ -n "${BENCH_PROFILE:-}" ] || return 0
  perf record -g -o "$BENCH_PROFILE" -p "$VPID" -- sleep "$((SECS / 2))" >/dev/null 2>&1 &
}
trace() {
  [ -n "${BENCH_STRACE:-}" ] || return 0
  timeout -s INT "$((SECS / 2))" strace -c -f -o "$BENCH_STRACE" -p "$VPID" >/dev/null 2>&1 &
}

printf '%-8s %-10s %12s %10s %10s %8s %5s %5s   %s\n' object proxy hits/s p50 p99 segs/ans cpu% wrk% "all rounds (hits/s)"
for obj in $OBJECTS; do
  # Warm: the first request stores, the next ones hit.
  for i in $ALL; do for _ in 1 2 3; do fetch "$i" "$obj" 60; done; done
  res=("" "" "" "" "")
  for r in $(seq "$ROUNDS"); do
    for i in $ALL; do
      inpx nstat -n >/dev/null
      # shellcheck disable=SC2046
      c0=$(cpu_ticks $(proxy_pids "$i"))
      t0=$(date +%s.%N)
      [ "$i$obj$r" = "0${OBJECTS%% *}1" ] && profile && trace
      if [ "${FORWARD[$i]}" = 1 ]; then
        out=$(inpx env BENCH_URL="http://10.55.0.2/$obj" taskset -c "$LOAD_CORES" \
          /usr/bin/time -f %P -o "$TMP/wrk.cpu" wrk -t2 -c64 -d"${SECS}s" --latency -s "$TMP/urls.lua" "http://127.0.0.1:${PORTS[$i]}")
      else
        out=$(inpx taskset -c "$LOAD_CORES" \
          /usr/bin/time -f %P -o "$TMP/wrk.cpu" wrk -t2 -c64 -d"${SECS}s" --latency "http://127.0.0.1:${PORTS[$i]}/$obj")
      fi
      rps=$(echo "$out" | sed -n 's/^Requests\/sec: *//p')
      p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
      p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
      errs=$(echo "$out" | sed -n 's/.*Non-2xx or 3xx responses: *//p')
      reqs=$(echo "$out" | sed -n 's/^ *\([0-9]*\) requests in.*/\1/p')
      segs=$(inpx nstat -s TcpOutSegs | awk '$1 == "TcpOutSegs" {print $2}')
      # shellcheck disable=SC2046
      c1=$(cpu_ticks $(proxy_pids "$i"))
      cpu=$(awk -v c=$((c1 - c0)) -v hz="$HZ" -v t="$(echo "$(date +%s.%N) - $t0" | bc)" 'BEGIN { printf "%.0f", 100 * c / hz / t }')
      spa=$(awk -v s="${segs:-0}" -v n="${reqs:-0}" 'BEGIN { printf "%.2f", (n > 0 ? s / n : 0) }')
      wcpu=$(tr -d '%' < "$TMP/wrk.cpu")
      res[$i]="${res[$i]}$rps $p50 $p99 $spa $cpu $wcpu ${errs:-0};"
    done
  done
  for i in $ALL; do
    # The median round by hits/s.
    med=$(echo "${res[$i]}" | tr ';' '\n' | sed '/^$/d' | sort -n | awk '{a[NR] = $0} END {print a[int((NR + 1) / 2)]}')
    all=$(echo "${res[$i]}" | tr ';' '\n' | awk 'NF {printf "%s ", $1}')
    read -r rps p50 p99 spa cpu wcpu errs <<< "$med"
    note=""
    [ "$errs" != 0 ] && note=" non-2xx $errs"
    printf '%-8s %-10s %12s %10s %10s %8s %5s %5s   %s%s\n' "$obj" "${NAMES[$i]}" "$rps" "$p50" "$p99" "$spa" "$cpu" "$wcpu" "$all" "$note"
  done
done
# Of velcache's answers, how many came from its cache.
"$BIN/zcon" 96,1 get u32:STD_FLAGS=2 | grep -E '^ *0x80 |^ *0x81 ' | sed 's/^/velcache status /' || true
[ "$MISSES" = 0 ] && exit 0

printf '\n%-10s %10s %14s   (%s x %s MiB)\n' proxy MB/s cpu-s/GiB "$RUNS" "$BIG_MIB"
for i in $ALL; do
  ps=$(proxy_pids "$i")
  # shellcheck disable=SC2086
  c0=$(cpu_ticks $ps)
  t0=$(date +%s.%N)
  for _ in $(seq "$RUNS"); do fetch "$i" big.bin 600; done
  t1=$(date +%s.%N)
  # shellcheck disable=SC2086
  c1=$(cpu_ticks $ps)
  awk -v r="$RUNS" -v m="$BIG_MIB" -v t="$(echo "$t1 - $t0" | bc)" -v c=$((c1 - c0)) -v hz="$HZ" -v n="${NAMES[$i]}" \
    'BEGIN { printf "%-10s %10.1f %14.3f\n", n, r * m * 1.048576 / t, c / hz / (r * m / 1024) }'
done
echo "velcache access log lines: $(grep -c 'action=' "$TMP/velcache.log" || true)"
