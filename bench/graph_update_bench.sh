#!/bin/bash
# Recording one sample for many interfaces: one sampling period of graphing's
# interface table (10000 interfaces of the stand-in network service, graphing
# pinned to CPU 0, the stand-in to CPU 1) against `rrdtool update` of 10000
# RRDs (one `rrdtool -` session on CPU 0 reading one update line per RRD, the
# way a collector feeds rrdtool). Each RRD has In and Out counters and the
# same four resolutions of 385 rows (5 min, 30 min, 2 h, 1 day).
#   bench/graph_update_bench.sh [BUILD_DIR] [N]
set -euo pipefail
TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$TOP/build}
N=${2:-10000}
# Both sides keep their files in memory (TMPDIR, /dev/shm by default).
export TMPDIR=${TMPDIR:-/dev/shm}
command -v rrdtool >/dev/null || { echo "needs rrdtool (apt-get install rrdtool)"; exit 2; }
[ -x "$BUILD/bin/bench_graph_update" ] || { echo "build bench_graph_update first (OMB_BENCH=ON)"; exit 2; }

echo "== graphing: one sampling period of $N interfaces"
"$BUILD/bin/bench_graph_update" "$BUILD" "$N" 5 | tee /tmp/graph_update_ours.$$
ours=$(awk '/samples recorded/ {for (i = 1; i < NF; i++) if ($i == "in") {print $(i + 1); break}}' /tmp/graph_update_ours.$$ | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
rm -f /tmp/graph_update_ours.$$

echo "== rrdtool: update of $N RRDs"
dir=$(mktemp -d "$TMPDIR/rrd-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
start=$(( $(date +%s) - 86400 ))
for i in $(seq 1 "$N"); do
  echo "create $dir/if$i.rrd --start $start --step 300 DS:in:COUNTER:600:0:U DS:out:COUNTER:600:0:U" \
       "RRA:AVERAGE:0.5:1:385 RRA:AVERAGE:0.5:6:385 RRA:AVERAGE:0.5:24:385 RRA:AVERAGE:0.5:288:385"
done | rrdtool - >/dev/null
times=()
for p in 1 2 3 4 5; do
  t=$(( start + 300 * p ))
  for i in $(seq 1 "$N"); do echo "update $dir/if$i.rrd $t:$(( i * 100 * t )):$(( i * 50 * t ))"; done > "$dir/lines"
  s=$(date +%s.%N)
  taskset -c 0 rrdtool - < "$dir/lines" >/dev/null
  e=$(date +%s.%N)
  d=$(echo "$e - $s" | bc -l)
  printf "period %d: %d RRDs updated in %.3f s\n" "$p" "$N" "$d"
  times+=("$d")
done
# The plain command line: one rrdtool process per RRD, as a shell script or
# a cron job runs it.
s=$(date +%s.%N)
t=$(( start + 300 * 6 ))
for i in $(seq 1 "$N"); do taskset -c 0 rrdtool update "$dir/if$i.rrd" "$t:$(( i * 100 * t )):$(( i * 50 * t ))"; done
e=$(date +%s.%N)
printf "one rrdtool update process per RRD: %d RRDs in %.3f s\n" "$N" "$(echo "$e - $s" | bc -l)"
theirs=$(printf "%s\n" "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
printf "median: graphing %.3f s, rrdtool - (one session) %.3f s, ratio %.1fx\n" "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
