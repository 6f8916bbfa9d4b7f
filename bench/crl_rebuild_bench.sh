#!/usr/bin/env bash
# A CA's CRL rebuilt over N revoked certificates (100 001): the certificate
# manager's rebuild (bench_crl_rebuild, the store in memory, RSA-2048 CA,
# DER and PEM written) against `openssl ca -gencrl` over an index of the
# same N entries with an RSA-2048 CA (one process start included), R rounds
# each, one after the other on the same machine.
#
#   bench/crl_rebuild_bench.sh [BUILD_DIR] [N] [R]
set -euo pipefail
BUILD=${1:-build}
N=${2:-100001}
R=${3:-5}
BIN=$(cd "$BUILD/bin" && pwd)
TMP=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
trap 'rm -rf "$TMP"' EXIT
cd "$TMP"
mkdir -p ca root/var/cm/crl
cat > ca.cnf <<'CNF'
[ca]
default_ca = d
[d]
database = ca/index.txt
crlnumber = ca/crlnumber
default_md = sha384
default_crl_days = 365
crl_extensions = crlext
[crlext]
authorityKeyIdentifier = keyid:always
[v3]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[req]
distinguished_name = dn
[dn]
CNF
echo 01 > ca/crlnumber
python3 - "$N" > ca/index.txt <<'PY'
import sys
for i in range(int(sys.argv[1])):
    print("R\t301231235959Z\t261201000000Z\t%016X\tunknown\t/CN=revoked%d" % (0x1000000 + i * 7919, i))
PY
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca/key.pem -out ca/cert.pem -days 30 -subj '/CN=Bench CRL CA' \
  -config ca.cnf -extensions v3 2>/dev/null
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
