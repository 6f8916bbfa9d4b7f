#!/usr/bin/env bash
# Signing certificate requests: the certificate manager's CA over the bus
# ([19,3] command 1, one zcon per request) against `openssl x509 -req`
# (one process per request), each with an RSA-2048 CA and SHA-256, for the
# same N requests (one key, N subjects). Both loops start one process per
# certificate. The manager's time per certificate is also given for the
# first and the last tenth of the run, to show how it changes as the store
# grows.
#
#   bench/vossa_sign_bench.sh [BUILD_DIR] [N]
#
# Environment: BENCH_TMP (where the runtime root goes, /tmp). Needs openssl,
# python3 and BUILD_DIR/bin with vossa, vossa-worker and zcon.
set -euo pipefail
BUILD=${1:-build}
N=${2:-1000}
BIN=$(cd "$BUILD/bin" && pwd)
TMP=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
cd "$TMP"
mkdir -p req out root/var/cm

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Bench Sign CA' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out leaf.key 2>/dev/null
for i in $(seq "$N"); do
  openssl req -new -key leaf.key -subj "/O=Bench/CN=leaf$i.example" -outform DER -out "req/$i.der"
done

export OMBRELIX_ROOT=$TMP/root ZL_NOLEAVE=1
unset ZL_SERVICE
printf 'seed' > root/var/cm/seed
"$BIN/vossa-worker" > worker.log 2>&1 &
pids+=($!)
"$BIN/vossa" > vossa.log 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -qx run vossa.log && grep -qx run worker.log && break; sleep 0.05; done
z() { "$BIN/zcon" --timeout 60000 "$@"; }
ca=$(z 19,1 9 str:STD_NAME=ca str:113=Bench-CA u32:123=0x6d u32:103=2048 | awk '/^STD_ID u32/ { print $4 }')
[ -n "$ca" ] || { echo "no CA made" >&2; exit 1; }

now() { date +%s%N; }
: > manager.times
for i in $(seq "$N"); do
  hex=$(od -An -v -tx1 "req/$i.der" | tr -d ' \n')
  t0=$(now)
  z 19,3 1 "u32:118=$ca" "raw:403=$hex" > out/z.txt
  echo $(($(now) - t0)) >> manager.times
  grep -q '^STD_ID u32' out/z.txt || { echo "request $i not signed:" >&2; cat out/z.txt >&2; exit 1; }
done
: > openssl.times
for i in $(seq "$N"); do
  t0=$(now)
  openssl x509 -req -inform DER -in "req/$i.der" -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 30 \
    -out "out/$i.pem" 2>/dev/null
  echo $(($(now) - t0)) >> openssl.times
done
: > zcon.times
for _ in $(seq 100); do
  t0=$(now); z 19,1 getcount > /dev/null; echo $(($(now) - t0)) >> zcon.times
done
# mean (ms) of lines FROM..TO of a file of ns
mean() { awk -v a="$2" -v b="$3" 'NR >= a && NR <= b { s += $1; n++ } END { printf "%.2f", s / n / 1e6 }' "$1"; }
tenth=$((N / 10))
m=$(mean manager.times 1 "$N"); o=$(mean openssl.times 1 "$N")
echo "requests: $N, cores: $(nproc)"
echo "manager over the bus:  $m ms per certificate (first tenth $(mean manager.times 1 $tenth), last tenth $(mean manager.times $((N - tenth + 1)) "$N"))"
echo "openssl x509 -req:     $o ms per certificate"
echo "zcon round trip alone: $(mean zcon.times 1 100) ms"
awk -v m="$m" -v o="$o" 'BEGIN { printf "manager / openssl: %.2fx the time\n", m / o }'
