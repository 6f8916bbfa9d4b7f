#!/bin/bash
# Recording one sample for many interfaces: one sampling period of graphing's
# interface table (10000 interfaces of the stand-in network service, graphing
# pinned to CPU_A, the stand-in to CPU_B) against `rrdtool update` of 10000
# RRDs (one `rrdtool -` session on CPU_A reading one update line per RRD, the
# way a collector feeds rrdtool). Each RRD has In and Out counters and the
# same four resolutions of 385 rows (5 min, 30 min, 2 h, 1 day). The two
# sides alternate for ROUNDS rounds: each round runs graphing for PERIODS
# periods (its median counts), then one rrdtool period. BEFORE=DIR also runs
# the graphing and stand-in of that build (bin/) first in each round, an
# older build side by side. PER_PROCESS=1 also times one rrdtool process per
# RRD (slow: minutes).
#   CPU_A=0 CPU_B=1 ROUNDS=5 PERIODS=3 bench/graph_update_bench.sh [BUILD_DIR] [N]
set -euo pipefail
TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$TOP/build}
N=${2:-10000}
export CPU_A=${CPU_A:-0} CPU_B=${CPU_B:-1}
ROUNDS=${ROUNDS:-5}
PERIODS=${PERIODS:-3}
# Both sides keep their files in memory (TMPDIR, /dev/shm by default).
export TMPDIR=${TMPDIR:-/dev/shm}
command -v rrdtool >/dev/null || { echo "needs rrdtool (apt-get install rrdtool)"; exit 2; }
[ -x "$BUILD/bin/bench_graph_update" ] || { echo "build bench_graph_update first (OMB_BENCH=ON)"; exit 2; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

dir=$(mktemp -d "$TMPDIR/rrd-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
start=$(( $(date +%s) - 86400 ))
for i in $(seq 1 "$N"); do
  echo "create $dir/if$i.rrd --start $start --step 300 DS:in:COUNTER:600:0:U DS:out:COUNTER:600:0:U" \
       "RRA:AVERAGE:0.5:1:385 RRA:AVERAGE:0.5:6:385 RRA:AVERAGE:0.5:24:385 RRA:AVERAGE:0.5:288:385"
done | rrdtool - >/dev/null
ours=() theirs=() before=()
BEFORE=${BEFORE:-}
for r in $(seq 1 "$ROUNDS"); do
  if [ -n "$BEFORE" ]; then
    echo "== round $r: graphing of $BEFORE"
    "$BUILD/bin/bench_graph_update" "$BEFORE" "$N" "$PERIODS" | tee "$dir/before.log"
    before+=("$(awk '/samples recorded/ {for (i = 1; i < NF; i++) if ($i == "in") {print $(i + 1); break}}' "$dir/before.log" | median)")
  fi
  echo "== round $r: graphing, one sampling period of $N interfaces ($PERIODS periods)"
  "$BUILD/bin/bench_graph_update" "$BUILD" "$N" "$PERIODS" | tee "$dir/ours.log"
  o=$(awk '/samples recorded/ {for (i = 1; i < NF; i++) if ($i == "in") {print $(i + 1); break}}' "$dir/ours.log" | median)
  t=$(( start + 300 * r ))
  for i in $(seq 1 "$N"); do echo "update $dir/if$i.rrd $t:$(( i * 100 * t )):$(( i * 50 * t ))"; done > "$dir/lines"
  s=$(date +%s.%N)
  taskset -c "$CPU_A" rrdtool - < "$dir/lines" >/dev/null
  e=$(date +%s.%N)
  d=$(echo "$e - $s" | bc -l)
  printf "round %d: graphing %.3f s, rrdtool - %.3f s (%d RRDs), ratio %.1fx\n" "$r" "$o" "$d" "$N" "$(echo "$d / $o" | bc -l)"
  ours+=("$o") theirs+=("$d")
done
# The plain command line: one rrdtool process per RRD, as a shell script or
# a cron job runs it.
if [ "${PER_PROCESS:-0}" = 1 ]; then
  s=$(date +%s.%N)
  t=$(( start + 300 * (ROUNDS + 1) ))
  for i in $(seq 1 "$N"); do taskset -c "$CPU_A" rrdtool update "$dir/if$i.rrd" "$t:$(( i * 100 * t )):$(( i * 50 * t ))"; done
  e=$(date +%s.%N)
  printf "one rrdtool update process per RRD: %d RRDs in %.3f s\n" "$N" "$(echo "$e - $s" | bc -l)"
fi
om=$(printf "%s\n" "${ours[@]}" | median)
tm=$(printf "%s\n" "${theirs[@]}" | median)
printf "graphing per round: %s\n" "${ours[*]}"
printf "rrdtool per round:  %s\n" "${theirs[*]}"
if [ -n "$BEFORE" ]; then
  bm=$(printf "%s\n" "${before[@]}" | median)
  printf "before per round:   %s\n" "${before[*]}"
  printf "median before: %.3f s, ratio %.1fx\n" "$bm" "$(echo "$tm / $bm" | bc -l)"
fi
printf "median: graphing %.3f s, rrdtool - (one session) %.3f s, ratio %.1fx\n" "$om" "$tm" "$(echo "$tm / $om" | bc -l)"
