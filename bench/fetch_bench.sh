#!/usr/bin/env bash
# Download throughput of the fetch tool against curl and wget: one file from
# nginx (HTTP and HTTPS) and vsftpd (FTP) in a namespace of their own, to a
# tmpfs file in a second namespace joined by a veth pair; each client pinned
# to one core, in one run. fetch downloads by command 1 through zcon; its
# figure counts from the start command to the final poll, and its CPU time
# is that of fetch (and, for HTTPS, of kestrad, which does the TLS work).
#
#   sudo bench/fetch_bench.sh [BUILD_DIR] [MIB]
#
# Environment: BENCH_CORE (client core, 2; the servers get the next one),
# BENCH_RUNS (rounds, 1), BENCH_OLD (a second build directory: its fetch and
# kestrad run on a root of their own and download in every round too, for a
# before/after figure from one run), BENCH_ONLY (http, https or ftp: only
# those rows), BENCH_PERF (a file name: each row is recorded with
# `perf record -g` on the client core into FILE.<row>.data). Needs root, iproute2, nginx, vsftpd, openssl, curl, wget and
# BUILD_DIR/bin with fetch, kestrad, kestrad_fakecm and zcon.
set -euo pipefail
BUILD=${1:-build}
MIB=${2:-1024}
CORE=${BENCH_CORE:-2}
SCORE=$((CORE + 1))
RUNS=${BENCH_RUNS:-1}
ONLY=${BENCH_ONLY:-}
BIN=$(cd "$BUILD/bin" && pwd)
OLD_BIN=
if [ -n "${BENCH_OLD:-}" ]; then OLD_BIN=$(cd "$BENCH_OLD/bin" && pwd); fi
TMP=$(mktemp -d)
SV=ombfetchsv$$
CL=ombfetchcl$$
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$SV" 2>/dev/null || true
  ip netns del "$CL" 2>/dev/null || true
  umount "$TMP/root/flash/rw/pckg" 2>/dev/null || true
  umount "$TMP/root-old/flash/rw/pckg" 2>/dev/null || true
  umount "$TMP/out" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

ip netns add "$SV"
ip netns add "$CL"
ip link add fbv0 netns "$CL" type veth peer name fbv1 netns "$SV"
ip -n "$CL" addr add 10.54.0.1/24 dev fbv0
ip -n "$SV" addr add 10.54.0.2/24 dev fbv1
for n in "$CL" "$SV"; do ip -n "$n" link set lo up; done
ip -n "$CL" link set fbv0 up
ip -n "$SV" link set fbv1 up

# The file, the certificates, nginx and vsftpd.
mkdir -p "$TMP/www" "$TMP/nginx" "$TMP/empty" "$TMP/out" "$TMP/root/flash/rw/pckg"
head -c "$((MIB << 20))" /dev/urandom > "$TMP/www/file.bin"
(
  cd "$TMP"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=BenchCA \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign
  openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=bench
  printf 'subjectAltName=IP:10.54.0.2\nbasicConstraints=CA:FALSE\n' > ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext
) >/dev/null 2>&1
cat > "$TMP/nginx/nginx.conf" <<EOF
daemon off; master_process off; pid $TMP/nginx/pid; error_log $TMP/nginx/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; client_body_temp_path $TMP/nginx;
  server { listen 10.54.0.2:80; listen 10.54.0.2:443 ssl; ssl_certificate $TMP/srv.pem;
    ssl_certificate_key $TMP/srv.key; root $TMP/www;
    # One cipher suite for every client, so each does the same TLS work.
    ssl_protocols TLSv1.2; ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256; } }
EOF
cat > "$TMP/vsftpd.conf" <<EOF
listen=YES
listen_address=10.54.0.2
background=NO
anonymous_enable=YES
local_enable=NO
no_anon_password=YES
anon_root=$TMP/www
secure_chroot_dir=$TMP/empty
seccomp_sandbox=NO
xferlog_enable=NO
EOF
chmod 755 "$TMP" "$TMP/www"
ip netns exec "$SV" taskset -c "$SCORE" nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" & pids+=($!)
ip netns exec "$SV" taskset -c "$SCORE" vsftpd "$TMP/vsftpd.conf" & pids+=($!)

# The TLS service with the CA in its trust store, and fetch, on one root
# per build. (Mounted before the programs start: ip netns exec gives each
# its own mount namespace.) The download area is a tmpfs, as is the curl and
# wget target.
mount -t tmpfs -o size=$((MIB * 2 + 64))m tmpfs "$TMP/out"
export ZL_NOLEAVE=1
start_set() {  # root bin: sets KESTRAD_PID and FETCH_PID
  local root=$1 bin=$2
  mkdir -p "$root/flash/rw/pckg" "$root/var/cm/hash_sha1" "$root/fakecm"
  mount --bind "$TMP/out" "$root/flash/rw/pckg"
  cp "$TMP/ca.pem" "$root/var/cm/hash_sha1/00000001.0"
  OMBRELIX_ROOT=$root ZL_SERVICE=19 FAKECM_DIR=$root/fakecm ip netns exec "$CL" "$bin/kestrad_fakecm" >/dev/null 2>&1 &
  pids+=($!)
  OMBRELIX_ROOT=$root ZL_SERVICE=12 ip netns exec "$CL" taskset -c "$CORE" "$bin/kestrad" >/dev/null 2>&1 &
  KESTRAD_PID=$!
  pids+=($KESTRAD_PID)
  OMBRELIX_ROOT=$root ip netns exec "$CL" taskset -c "$CORE" "$bin/fetch" >/dev/null 2>&1 &
  FETCH_PID=$!
  pids+=($FETCH_PID)
}
start_set "$TMP/root" "$BIN"
NEW_SET="$TMP/root $BIN $KESTRAD_PID $FETCH_PID"
OLD_SET=
if [ -n "$OLD_BIN" ]; then
  start_set "$TMP/root-old" "$OLD_BIN"
  OLD_SET="$TMP/root-old $OLD_BIN $KESTRAD_PID $FETCH_PID"
fi
sleep 1


cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)
# Busy and all ticks of a core so far.
core_ticks() { awk -v c="cpu$1" '$1 == c { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat; }
core_mark() { CORE_MARK="$(core_ticks "$CORE") $(core_ticks "$SCORE")"; }
# How busy the client and the server core were since core_mark.
core_busy() {
  read -r cb0 ct0 sb0 st0 <<< "$CORE_MARK"
  read -r cb1 ct1 <<< "$(core_ticks "$CORE")"
  read -r sb1 st1 <<< "$(core_ticks "$SCORE")"
  awk -v a="$((cb1 - cb0))" -v b="$((ct1 - ct0))" -v x="$((sb1 - sb0))" -v y="$((st1 - st0))" \
    'BEGIN { printf "cores busy: client %3.0f%%, server %3.0f%%", b ? 100 * a / b : 0, y ? 100 * x / y : 0 }'
}
report() {  # name seconds cpu-seconds
  awk -v n="$1" -v s="$2" -v c="$3" -v m="$MIB" -v busy="$(core_busy)" \
    'BEGIN { printf "%-16s %8.1f MB/s  %6.2f s  %6.2f CPU s/GiB  %s\n", n, m * 1.048576 / s, s, c * 1024 / m, busy }'
}
now() { date +%s.%N; }

PERF_PID=
perf_start() {  # row name
  [ -n "${BENCH_PERF:-}" ] || return 0
  perf record -q -g -C "$CORE" -o "$BENCH_PERF.${1// /_}.data" >/dev/null 2>&1 &
  PERF_PID=$!
  sleep 0.5
}
perf_stop() {
  [ -n "$PERF_PID" ] || return 0
  kill -INT "$PERF_PID" 2>/dev/null || true
  wait "$PERF_PID" || true
  PERF_PID=
}

run_fetch() {  # name "root bin kestrad-pid fetch-pid" url [fields...]
  local name=$1 set=$2 url=$3 root bin kpid fpid; shift 3
  read -r root bin kpid fpid <<< "$set"
  local -x OMBRELIX_ROOT=$root
  rm -f "$TMP/out/"*
  local c0 k0 t0 t1 id
  perf_start "$name"
  core_mark
  c0=$(cpu_of "$fpid"); k0=$(cpu_of "$kpid"); t0=$(now)
  id=$(ip netns exec "$CL" "$bin/zcon" 160 1 "str:11=$url" str:12=f.bin "$@" | awk '/STD_ID/ {print $4}')
  while ! ip netns exec "$CL" "$bin/zcon" 160 3 "u32:STD_ID=$id" | grep -q STD_FINAL; do sleep 0.02; done
  t1=$(now)
  local c1 k1; c1=$(cpu_of "$fpid"); k1=$(cpu_of "$kpid")
  perf_stop
  ip netns exec "$CL" "$bin/zcon" 160 3 "u32:STD_ID=$id" > "$TMP/poll"
  ip netns exec "$CL" "$bin/zcon" 160 2 "u32:STD_ID=$id" >/dev/null
  grep -q "0x14 u32 = 5" "$TMP/poll" || { echo "$name: failed"; cat "$TMP/poll"; exit 1; }
  cmp -s "$TMP/out/f.bin" "$TMP/www/file.bin" || { echo "$name: copy differs"; exit 1; }
  local cpu; cpu=$(awk -v a="$c0" -v b="$c1" -v x="$k0" -v y="$k1" -v t="$ticks" 'BEGIN { print (b - a + y - x) / t }')
  report "$name" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$cpu"
}

run_tool() {  # name command...
  local name=$1; shift
  rm -f "$TMP/out/"*
  perf_start "$name"
  core_mark
  /usr/bin/time -f "%e %U %S" -o "$TMP/time" ip netns exec "$CL" taskset -c "$CORE" "$@" >/dev/null 2>&1
  perf_stop
  cmp -s "$TMP/out/f.bin" "$TMP/www/file.bin" || { echo "$name: copy differs"; exit 1; }
  read -r secs user sys < "$TMP/time"
  report "$name" "$secs" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
}

wanted() { [ -z "$ONLY" ] || [ "$ONLY" = "$1" ]; }
echo "== $MIB MiB, client core $CORE, servers on core $SCORE"
for _ in $(seq "$RUNS"); do
  if wanted http; then
    run_fetch "fetch http" "$NEW_SET" "http://10.54.0.2/file.bin"
    [ -z "$OLD_SET" ] || run_fetch "old fetch http" "$OLD_SET" "http://10.54.0.2/file.bin"
    run_tool "curl http" curl -s -o "$TMP/out/f.bin" http://10.54.0.2/file.bin
    run_tool "wget http" wget -q -O "$TMP/out/f.bin" http://10.54.0.2/file.bin
  fi
  # kestrad checks CRLs when asked to verify; the bench CA has none, so fetch
  # runs without the check (a once-per-transfer cost).
  if wanted https; then
    run_fetch "fetch https" "$NEW_SET" "https://10.54.0.2/file.bin"
    run_tool "curl https" curl -s --cacert "$TMP/ca.pem" -o "$TMP/out/f.bin" https://10.54.0.2/file.bin
    [ -z "$OLD_SET" ] || run_fetch "old fetch https" "$OLD_SET" "https://10.54.0.2/file.bin"
    run_tool "wget https" wget -q --ca-certificate="$TMP/ca.pem" -O "$TMP/out/f.bin" https://10.54.0.2/file.bin
  fi
  if wanted ftp; then
    run_fetch "fetch ftp" "$NEW_SET" "ftp://10.54.0.2/file.bin"
    [ -z "$OLD_SET" ] || run_fetch "old fetch ftp" "$OLD_SET" "ftp://10.54.0.2/file.bin"
    run_tool "curl ftp" curl -s -o "$TMP/out/f.bin" ftp://10.54.0.2/file.bin
  fi
done
