#!/bin/bash
# Full TLS 1.2 handshakes per wall-clock second with `openssl s_time -new`
# as the client, against three servers on the same certificate and key:
#   kestrad  the router's path: bench_tls_handover_serve accepts and hands
#            each socket to kestrad over the bus (the certificate comes from
#            the stand-in certificate manager); both on the server CPU
#   s_server openssl s_server -tls1_2 -no_ticket
#   stunnel  stunnel4 (to a local back end that closes at once)
# ECDHE-RSA-2048 and ECDHE-ECDSA-P256 with AES-128-GCM. The server side runs
# on one CPU (SERVER_CPU, default the last), the clients on the others. One
# round gives each server SECS seconds of C parallel s_time clients, the
# servers taking turns; the rate is the connections all clients made over
# the wall-clock time of the round. Run by hand from the top directory:
#   bench/tls_stime_bench.sh [build dir] [rounds] [seconds] [clients...]
set -u
BUILD=${1:-build}
ROUNDS=${2:-3}
SECS=${3:-5}
shift 3 2>/dev/null || shift $#
CLIENTS=${*:-1 8}
BIN=$(cd "$BUILD/bin" && pwd)
NCPU=$(nproc)
SERVER_CPU=${SERVER_CPU:-$((NCPU - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-0-$((SERVER_CPU - 1))}
DIR=$(mktemp -d /tmp/tls-stime.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT

cd "$DIR" || exit 1
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.crt -subj /CN=bench -days 2 >/dev/null 2>&1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.crt -subj /CN=bench \
  -days 2 >/dev/null 2>&1
mkdir -p cm root/var/cm/hash_sha1
openssl x509 -in rsa.crt -outform DER -out cm/5.crt
openssl rsa -in rsa.key -traditional -outform DER -out cm/5.key 2>/dev/null
openssl x509 -in ec.crt -outform DER -out cm/6.crt
openssl ec -in ec.key -outform DER -out cm/6.key 2>/dev/null

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 500); do
    ss -ltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.01
  done
  return 1
}

export OMBRELIX_ROOT=$DIR/root ZL_NOLEAVE=1
ZL_SERVICE=19 FAKECM_DIR=$DIR/cm taskset -c "$SERVER_CPU" "$BIN/kestrad_fakecm" >/dev/null 2>&1 &
PIDS+=($!)
ZL_SERVICE=12 taskset -c "$SERVER_CPU" "${KESTRAD:-$BIN/kestrad}" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 500); do [ -S root/ram/zlbus/12 ] && [ -S root/ram/zlbus/19 ] && break; sleep 0.01; done

# The back end of stunnel: accepts and closes.
BACK=$(port)
taskset -c "$CLIENT_CPUS" python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(512)
while True:
    c, _ = s.accept(); c.close()' "$BACK" &
PIDS+=($!)

declare -A PORT
# One round of C clients against a port: prints connections per second.
stime() {
  local p=$1 cipher=$2 c=$3 i t0 t1 total=0
  t0=$(date +%s.%N)
  for i in $(seq "$c"); do
    taskset -c "$CLIENT_CPUS" openssl s_time -connect 127.0.0.1:"$p" -new -tls1_2 -cipher "$cipher" -time "$SECS" \
      >"$DIR/st.$i" 2>&1 &
  done
  wait
  t1=$(date +%s.%N)
  for i in $(seq "$c"); do
    n=$(sed -n 's/^\([0-9]*\) connections in [0-9]* real seconds.*/\1/p' "$DIR/st.$i")
    total=$((total + ${n:-0}))
  done
  echo "$total $t0 $t1" | awk '{ printf "%.0f", $1 / ($3 - $2) }'
}

printf "%-28s %3s %-22s %-22s %-22s %6s %6s\n" suite cl kestrad s_server stunnel4 "k/o" "k/st"
for suite in rsa ec; do
  if [ $suite = rsa ]; then cipher=ECDHE-RSA-AES128-GCM-SHA256 id=5; else cipher=ECDHE-ECDSA-AES128-GCM-SHA256 id=6; fi
  SRV=()
  PORT[k]=$(port)
  taskset -c "$SERVER_CPU" "$BIN/bench_tls_handover_serve" "${PORT[k]}" $id "$cipher" >/dev/null 2>&1 &
  SRV+=($!)
  PORT[o]=$(port)
  taskset -c "$SERVER_CPU" openssl s_server -accept "${PORT[o]}" -cert $suite.crt -key $suite.key -quiet -no_ticket \
    -tls1_2 -cipher "$cipher" </dev/null >/dev/null 2>&1 &
  SRV+=($!)
  PORT[s]=$(port)
  cat >stunnel.$suite.conf <<EOF
foreground = yes
pid =
output = /dev/null
debug = 0
[hs]
accept = 127.0.0.1:${PORT[s]}
connect = 127.0.0.1:$BACK
cert = $DIR/$suite.crt
key = $DIR/$suite.key
sslVersionMin = TLSv1.2
sslVersionMax = TLSv1.2
ciphers = $cipher
options = NO_TICKET
EOF
  taskset -c "$SERVER_CPU" stunnel4 stunnel.$suite.conf >/dev/null 2>&1 &
  SRV+=($!)
  PIDS+=("${SRV[@]}")
  for k in k o s; do waitport "${PORT[$k]}" || echo "server $k did not start" >&2; done
  # A first handshake makes kestrad's context (certificate fetch) before
  # anything is timed.
  for k in k o s; do
    echo | timeout 10 openssl s_client -connect 127.0.0.1:"${PORT[$k]}" -tls1_2 -cipher "$cipher" >/dev/null 2>&1
  done
  for c in $CLIENTS; do
    declare -A R=([k]="" [o]="" [s]="")
    for r in $(seq "$ROUNDS"); do
      for k in k o s; do R[$k]="${R[$k]} $(stime "${PORT[$k]}" "$cipher" "$c")"; done
    done
    med() { echo "$@" | tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {printf "%d", a[int((NR+1)/2)]}'; }
    rng() { echo "$@" | tr ' ' '\n' | sort -n | awk 'NR==1{lo=$1} {hi=$1} END {printf "(%d-%d)", lo, hi}'; }
    mk=$(med ${R[k]}) mo=$(med ${R[o]}) ms=$(med ${R[s]})
    printf "%-28s %3d %-22s %-22s %-22s %6.2f %6.2f\n" "$cipher" "$c" "$mk $(rng ${R[k]})" "$mo $(rng ${R[o]})" \
      "$ms $(rng ${R[s]})" "$(echo "$mk $mo" | awk '{print $1/$2}')" "$(echo "$mk $ms" | awk '{print $1/$2}')"
  done
  for p in "${SRV[@]}"; do kill "$p" 2>/dev/null; done
  wait "${SRV[@]}" 2>/dev/null
done
