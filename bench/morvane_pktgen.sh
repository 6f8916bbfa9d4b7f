#!/usr/bin/env bash
# The packet engine against the kernel's pktgen in one qemu guest (TCG, so
# only the ratio means something): same veth, 64-byte UDP, one stream, one
# CPU, BENCH_ROUNDS alternating rounds of BENCH_SECS seconds.
#   bench/morvane_pktgen.sh        (as root; needs what kernel/ktest needs)
set -euo pipefail
TOP=$(cd "$(dirname "$0")/.." && pwd)
out=$("$TOP/kernel/ktest/run.sh" -o "$TOP/build-ktest-bench" -v "$TOP/bench/morvane_pktgen_guest.sh")
echo "$out" | grep -E '^(skipped|== ktest: morvane_pktgen_guest)' || true
echo "$out" | grep '^BENCH' || { echo "$out" | tail -n 40; exit 1; }
echo "$out" | grep '^BENCH' | sed -n 's/.*ratio=\([0-9.]*\).*/\1/p' | sort -n |
  awk '{ r[NR] = $1 } END { if (NR) printf "median ratio morvane/pktgen: %s (%d rounds)\n", r[int((NR + 1) / 2)], NR }'
