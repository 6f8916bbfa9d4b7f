#!/usr/bin/env bash
# Import of a large CRL through the certificate manager against openssl: a
# CRL with N revoked entries (10 000) made by `openssl ca -gencrl`, served by
# nginx on 127.0.0.1:80 in a network namespace of the script's own. The
# manager's figure is one download cycle of its CRL manager (command 2 after
# a flush, so the CRL is parsed, verified against the trusted CA, written
# and linked each time), counted from the command until the manager logs the
# stored CRL. openssl's figures: `openssl crl -noout` on the file (parse),
# with `-CAfile` (parse and verify), and `curl | openssl crl -CAfile`
# (download, parse and verify). Every figure includes one process start
# (zcon, openssl); the round trip of a bare zcon command is printed too.
#
#   sudo bench/crl_import_bench.sh [BUILD_DIR] [ENTRIES]
#
# Environment: BENCH_RUNS (rounds, 20), BENCH_TMP (where the runtime root
# goes, /tmp; /dev/shm puts /ram on tmpfs as on the router). Needs root, nginx, openssl, curl,
# python3 and BUILD_DIR/bin with vossa and zcon.
set -euo pipefail
. "$(dirname "$0")/crl_ca.sh"
BUILD=${1:-build}
N=${2:-10000}
RUNS=${BENCH_RUNS:-20}
BIN=$(cd "$BUILD/bin" && pwd)
if [ -z "${OMB_BENCH_NETNS:-}" ]; then
  exec env OMB_BENCH_NETNS=1 unshare -n "$0" "$@"
fi
ip link set lo up
TMP=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
cd "$TMP"

# The CA and its CRL of N entries.
mkdir -p ca www root/var/cm nginx
make_revoking_ca "$N" sha256 30 ,keyCompromise
openssl x509 -in ca/cert.pem -outform DER -out ca/cert.der
openssl ca -config ca.cnf -keyfile ca/key.pem -cert ca/cert.pem -gencrl -out ca/crl.pem 2>/dev/null
openssl crl -in ca/crl.pem -outform DER -out www/big.crl
echo "CRL: $N entries, $(stat -c %s www/big.crl) bytes (DER)"

cat > nginx/nginx.conf <<CONF
daemon off;
master_process off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx;
  server { listen 127.0.0.1:80; root $TMP/www; }
}
CONF
nginx -p "$TMP/nginx" -e "$TMP/nginx/error.log" -c "$TMP/nginx/nginx.conf" &
pids+=($!)

export OMBRELIX_ROOT=$TMP/root ZL_NOLEAVE=1
unset ZL_SERVICE
printf 'seed' > root/var/cm/seed
"$BIN/vossa" > vossa.log 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -qx run vossa.log && break; sleep 0.05; done
z() { "$BIN/zcon" --timeout 30000 "$@"; }
z 19,1 1 "raw:129=$(od -An -v -tx1 ca/cert.der | tr -d ' \n')" > /dev/null
z 19,12 add str:4=http://127.0.0.1/big.crl > /dev/null
for _ in $(seq 200); do curl -sf -o /dev/null http://127.0.0.1/big.crl && break; sleep 0.05; done

now() { date +%s%N; }
# Prints the mean and the median of the numbers (ns) on stdin in ms.
stats() { sort -n | awk '{ a[NR] = $1; s += $1 } END { printf "mean %.1f ms  median %.1f ms  (%d runs)\n", s / NR / 1e6, a[int((NR + 1) / 2)] / 1e6, NR }'; }

: > manager.times
done_count() { grep -c "crl update: completed" vossa.log || true; }
for _ in $(seq "$RUNS"); do
  z 19,12 1 > /dev/null
  before=$(done_count)
  t0=$(now)
  z 19,12 2 > /dev/null
  until [ "$(done_count)" -gt "$before" ]; do sleep 0.001; done
  echo $(($(now) - t0)) >> manager.times
done
if ! openssl crl -inform DER -in "root/ram/crl/1" -CAfile ca/cert.pem -noout 2>&1 | grep -q "verify OK"; then
  echo "the stored CRL does not verify" >&2
  exit 1
fi

: > parse.times; : > verify.times; : > download.times; : > zcon.times
for _ in $(seq "$RUNS"); do
  t0=$(now); z 19,12 getcount > /dev/null; echo $(($(now) - t0)) >> zcon.times
  t0=$(now); openssl crl -inform DER -in www/big.crl -noout; echo $(($(now) - t0)) >> parse.times
  t0=$(now); openssl crl -inform DER -in www/big.crl -CAfile ca/cert.pem -noout 2>/dev/null
  echo $(($(now) - t0)) >> verify.times
  t0=$(now); curl -s http://127.0.0.1/big.crl | openssl crl -inform DER -CAfile ca/cert.pem -noout 2>/dev/null
  echo $(($(now) - t0)) >> download.times
done
echo "manager (download, verify, store, link):  $(stats < manager.times)"
echo "openssl crl -noout (parse):               $(stats < parse.times)"
echo "openssl crl -CAfile -noout (verify):      $(stats < verify.times)"
echo "curl | openssl crl -CAfile (download too): $(stats < download.times)"
echo "zcon round trip alone (in the manager's):  $(stats < zcon.times)"
