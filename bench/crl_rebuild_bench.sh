#!/usr/bin/env bash
# A CA's CRL rebuilt over N revoked certificates (100 001): the certificate
# manager's rebuild (bench_crl_rebuild, the store in memory, RSA-2048 CA,
# DER and PEM written) against `openssl ca -gencrl` over an index of the
# same N entries with an RSA-2048 CA (one process start included), R rounds
# each, one after the other on the same machine.
#
#   bench/crl_rebuild_bench.sh [BUILD_DIR] [N] [R]
set -euo pipefail
. "$(dirname "$0")/crl_ca.sh"
BUILD=${1:-build}
N=${2:-100001}
R=${3:-5}
BIN=$(cd "$BUILD/bin" && pwd)
TMP=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
trap 'rm -rf "$TMP"' EXIT
cd "$TMP"
mkdir -p ca root/var/cm/crl
make_revoking_ca "$N" sha384 365
now() { date +%s%N; }
: > openssl.times
for _ in $(seq "$R"); do
  t0=$(now)
  openssl ca -config ca.cnf -keyfile ca/key.pem -cert ca/cert.pem -gencrl -out ca/crl.pem 2>/dev/null
  echo $(($(now) - t0)) >> openssl.times
done
echo "entries: $N, cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
OMBRELIX_ROOT=$TMP/root "$BIN/bench_crl_rebuild" "$N" "$R" | grep -v '^CRL rebuild'
sort -n openssl.times | awk '{ a[NR] = $1; s += $1 } END { printf "openssl ca -gencrl, %d entries: mean %.1f ms, best %.1f ms (%d rounds)\n", '"$N"', s / NR / 1e6, a[1] / 1e6, NR }'
