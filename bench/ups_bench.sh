#!/bin/bash
# UPS service benchmark: 16 upssim UPSes on 16 ptys watched by `ups` (with
# the real portman) and 16 more watched by NUT (one apcsmart driver per pty
# and upsd), side by side in one run. Prints per stack: the time from '!'
# on the line to the on-battery state readable by a client (ups: a `zcon`
# watch on [54,1]; NUT: `upsc` polled every 100 ms), over ROUNDS rounds, and
# the CPU seconds the stack used while watching its 16 UPSes for SECONDS.
#
#   sudo bench/ups_bench.sh [BUILD_DIR] [ROUNDS] [SECONDS]
#
# Needs root, socat, python3 and nut-server/nut-client. Runs in a network
# namespace of its own (upsd's port is fixed) with a temporary runtime root.
set -u
BUILD=${1:-build}
ROUNDS=${2:-32}
SECONDS_CPU=${3:-120}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [ -z "${UPS_BENCH_INNER:-}" ]; then
  exec env UPS_BENCH_INNER=1 unshare --net --fork "$0" "$BUILD" "$ROUNDS" "$SECONDS_CPU"
fi
ip link set lo up
exec python3 "$HERE/ups_bench.py" "$BUILD" "$ROUNDS" "$SECONDS_CPU"
