#!/usr/bin/env bash
# The certificate store's cost per change, as a user sees it through the bus:
#   import : a PEM bundle of N certificates (self-signed, each with a P-256
#            key of its own, as the store keeps one object per key) imported with one
#            `zcon 19,1 1 str:10=FILE` into a fresh manager, against
#            `csplit` into one file per certificate + `openssl rehash` of
#            that directory, in the same run;
#   signing: S certificate requests (RSA-2048, one key, distinct subjects)
#            signed one `zcon 19,3 1` each by a local CA, the time of every
#            signing kept, so the first hundred and the last hundred compare.
# Every zcon figure includes one process start; the round trip of a bare
# zcon command is printed too.
#
#   bench/cert_store_bench.sh [BUILD_DIR] [SIZES] [SIGNINGS]
#
# Defaults: build, "1000 3000", 1000. Environment: BENCH_TMP (where the
# runtime roots go, /tmp), ROUNDS (imports of each size, each against its
# own csplit+rehash right after it, 3; the median ratio is printed), PIN
# (a prefix such as "taskset -c 3" for vossa, its worker, csplit and openssl). Needs openssl, csplit, python3 and BUILD_DIR/bin
# with vossa, vossa-worker and zcon. SIZES="" skips the imports, SIGNINGS=0
# the signings.
set -euo pipefail
BUILD=${1:-build}
SIZES=${2-"1000 3000"}
SIGN=${3:-1000}
ROUNDS=${ROUNDS:-3}
PIN=${PIN:-}
BIN=$(cd "$BUILD/bin" && pwd)
TMP=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
vossa_pid=
worker_pid=
cleanup() {
  [ -n "$vossa_pid" ] && kill "$vossa_pid" 2>/dev/null || true
  [ -n "$worker_pid" ] && kill "$worker_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
cd "$TMP"
unset ZL_SERVICE
export ZL_NOLEAVE=1
now() { date +%s%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) / 1e6 }'; }

# A fresh manager under root.$1.
start_vossa() {
  export OMBRELIX_ROOT=$TMP/root.$1
  mkdir -p "$OMBRELIX_ROOT/var/cm" "$OMBRELIX_ROOT/flash/rw/disk"
  printf 'seed' > "$OMBRELIX_ROOT/var/cm/seed"
  $PIN "$BIN/vossa-worker" > "worker.$1.log" 2>&1 &
  worker_pid=$!
  $PIN "$BIN/vossa" > "vossa.$1.log" 2>&1 &
  vossa_pid=$!
  for _ in $(seq 400); do grep -qx run "vossa.$1.log" && return; sleep 0.05; done
  echo "vossa did not start" >&2
  exit 1
}
stop_vossa() {
  kill "$vossa_pid" "$worker_pid"
  wait "$vossa_pid" "$worker_pid" 2>/dev/null || true
  vossa_pid=
  worker_pid=
}
z() { "$BIN/zcon" --timeout 3600000 "$@"; }

max=0
for n in $SIZES; do [ "$n" -gt "$max" ] && max=$n; done
mkdir certs
seq "$max" | xargs -P 4 -I{} openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout /dev/null -subj "/O=Bench/CN=cert{}.example" -days 30 -out certs/{}.pem 2> /dev/null

for n in $SIZES; do
  : > "bundle$n.pem"
  for i in $(seq "$n"); do cat "certs/$i.pem" >> "bundle$n.pem"; done
  : > "ratios$n"
  for r in $(seq "$ROUNDS"); do
    start_vossa "$n.$r"
    cp "bundle$n.pem" "$OMBRELIX_ROOT/flash/rw/disk/"
    t0=$(now)
    out=$(z 19,1 1 "str:10=bundle$n.pem")
    t1=$(now)
    got=$(z 19,1 getcount | awk '/STD_COUNT/ { print $NF }')
    t2=$(now)
    z 19,1 getcount > /dev/null
    t3=$(now)
    stop_vossa
    rm -rf "split$n" && mkdir "split$n"
    t4=$(now)
    (cd "split$n" && $PIN csplit -s -z -f c -b '%05d.pem' "../bundle$n.pem" '/-----BEGIN CERTIFICATE-----/' '{*}' &&
      $PIN openssl rehash .)
    t5=$(now)
    echo "import of $n, round $r: vossa $(ms "$t0" "$t1") ms ($got objects), csplit+rehash $(ms "$t4" "$t5") ms," \
      "ratio $(awk -v a=$((t1 - t0)) -v b=$((t5 - t4)) 'BEGIN { printf "%.2f", a / b }')x," \
      "zcon round trip $(ms "$t2" "$t3") ms"
    awk -v a=$((t1 - t0)) -v b=$((t5 - t4)) 'BEGIN { printf "%.3f\n", a / b }' >> "ratios$n"
    if [ "$got" != "$n" ]; then echo "$out" >&2; fi
    rm -rf "$OMBRELIX_ROOT"
  done
  echo "import of $n: median ratio $(sort -n "ratios$n" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')x" \
    "over $ROUNDS rounds (vossa / csplit+rehash)"
done

[ "$SIGN" -gt 0 ] || exit 0
# Signing: a local CA, then one request after the other.
start_vossa sign
openssl genrsa -out r.key 2048 2> /dev/null
mkdir reqs
seq "$SIGN" | xargs -P 4 -I{} openssl req -new -key r.key -subj "/O=Bench/CN=req{}.example" -outform DER \
  -out reqs/{}.der
z 19,1 9 str:STD_NAME=root "str:113=Bench CA" u32:123=0x6d u32:103=415 > ca.out
grep -q "STD_ID u32 = 1" ca.out || { cat ca.out >&2; exit 1; }
: > sign.times
for i in $(seq "$SIGN"); do
  hex=$(od -An -v -tx1 "reqs/$i.der" | tr -d ' \n')
  t0=$(now)
  z 19,3 1 u32:118=1 "raw:403=$hex" > sign.out
  t1=$(now)
  grep -q "STD_ID u32" sign.out || { cat sign.out >&2; exit 1; }
  echo $((t1 - t0)) >> sign.times
done
stop_vossa
python3 - "$SIGN" sign.times <<'PY'
import sys
t = [int(x) / 1e6 for x in open(sys.argv[2])]
first, last = t[:100], t[-100:]
mean = lambda v: sum(v) / len(v)
med = lambda v: sorted(v)[len(v) // 2]
print("signing %d: first 100 mean %.1f ms median %.1f ms, last 100 mean %.1f ms median %.1f ms, "
      "last/first %.2f (mean) %.2f (median)" % (len(t), mean(first), med(first), mean(last), med(last),
                                               mean(last) / mean(first), med(last) / med(first)))
PY
