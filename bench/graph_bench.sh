#!/bin/bash
# Drawing the four graphs of one interface: graphing's renderer writing the
# four 500x170 GIFs (daily, weekly, monthly, yearly) against `rrdtool graph`
# writing the same four graphs as 500x170 PNGs, from the same data: one year
# of five-minute In/Out byte counters, in an RRD with the same four
# resolutions of 385 rows (5 min, 30 min, 2 h, 1 day) and in graphing's data
# circle. Each side runs on one core (CPU_A, default 0), in this one run; times are the
# median and the best of RUNS runs of all four graphs, files written
# included (into a RAM directory for both, so the disk's write-back does not
# decide). Then the four graphs through webfront over HTTP against the
# same, and the update half: bench/graph_update_bench.sh (SKIP_UPDATE=1: not).
#   CPU_A=0 CPU_B=1 bench/graph_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
export CPU_A=${CPU_A:-0} CPU_B=${CPU_B:-1}
TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$TOP/build}
RUNS=${2:-5}
command -v rrdtool >/dev/null || { echo "needs rrdtool (apt-get install rrdtool)"; exit 2; }
[ -x "$BUILD/bin/bench_graph_draw" ] || { echo "build bench_graph_draw first (OMB_BENCH=ON)"; exit 2; }

base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
dir=$(mktemp -d "$base/graph-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
best() { sort -n | head -1; }

# One year of samples every 300 s ending now, with a daily swing: byte
# counters of In and Out.
end=$(( $(date +%s) / 300 * 300 ))
start=$(( end - 365 * 86400 ))
awk -v s="$start" -v e="$end" 'BEGIN {
  pi = 3.14159265358979; inb = 0; outb = 0
  for (t = s; t <= e; t += 300) {
    d = sin((t % 86400) * 2 * pi / 86400) * 0.5 + 0.5
    w = sin(t * 2 * pi / (86400 * 30)) * 0.3 + 0.7
    inb += int((d * w * 4000000 + 50000) * 300)
    outb += int(((1 - d) * 1500000 + 20000) * 300)
    printf "%d %d %d\n", t, inb, outb
  }
}' > "$dir/samples"
echo "== $(wc -l < "$dir/samples") samples of one interface, one year"

echo "== rrdtool: loading the RRD"
rrdtool create "$dir/if.rrd" --start $(( start - 300 )) --step 300 \
  DS:in:COUNTER:600:0:U DS:out:COUNTER:600:0:U \
  RRA:AVERAGE:0.5:1:385 RRA:AVERAGE:0.5:6:385 RRA:AVERAGE:0.5:24:385 RRA:AVERAGE:0.5:288:385
awk -v f="$dir/if.rrd" '{print "update " f " " $1 ":" $2 ":" $3}' "$dir/samples" | rrdtool - >/dev/null

# The four graphs as a page of them would be made: In as an area, Out as a
# line, in bits per second, over the spans of graphing's four rings.
graphs() {
  local span name
  for g in "daily 115200" "weekly 691200" "monthly 2764800" "yearly 33177600"; do
    set -- $g
    echo "graph $dir/$1.png --full-size-mode -w 500 -h 170 --start end-$2 --end $end -v 'Bits per second'" \
         "DEF:i=$dir/if.rrd:in:AVERAGE DEF:o=$dir/if.rrd:out:AVERAGE CDEF:ib=i,8,* CDEF:ob=o,8,*" \
         "AREA:ib#00ff00:In LINE1:ob#0000ff:Out"
  done
}
graphs > "$dir/graph-lines"
theirs=()
for r in $(seq 1 "$RUNS"); do
  s=$(date +%s.%N)
  taskset -c "$CPU_A" rrdtool - < "$dir/graph-lines" >/dev/null
  e=$(date +%s.%N)
  d=$(echo "$e - $s" | bc -l)
  theirs+=("$d")
  printf "rrdtool run %d: four graphs in %.4f s\n" "$r" "$d"
done
# As a CGI script runs it: one rrdtool graph process per graph.
s=$(date +%s.%N)
while read -r line; do eval "taskset -c $CPU_A rrdtool $line" >/dev/null; done < "$dir/graph-lines"
e=$(date +%s.%N)
printf "one rrdtool graph process per graph: four graphs in %.4f s\n" "$(echo "$e - $s" | bc -l)"
rrdbytes=$(cat "$dir"/{daily,weekly,monthly,yearly}.png | wc -c)
file "$dir/daily.png" | sed 's/^[^:]*: /rrdtool image: /'

echo "== graphing: the renderer writing the four GIFs"
mkdir -p "$dir/ours"
taskset -c "$CPU_A" "$BUILD/bin/bench_graph_draw" "$dir/samples" "$dir/ours" "$RUNS" | tee "$dir/ours.log"
ours=$(awk '/four graphs drawn/ {print $(NF-4)}' "$dir/ours.log" | median)
oursbest=$(awk '/four graphs drawn/ {print $(NF-4)}' "$dir/ours.log" | best)
ourbytes=$(awk '/four graphs drawn/ {b = $(NF-2)} END {print b}' "$dir/ours.log")
file "$dir/ours/daily.gif" | sed 's/^[^:]*: /graphing image: /'
them=$(printf "%s\n" "${theirs[@]}" | median)
thembest=$(printf "%s\n" "${theirs[@]}" | best)
printf "median: graphing %.4f s (%d GIF bytes), rrdtool graph %.4f s (%d PNG bytes), ratio %.1fx\n" \
  "$ours" "$ourbytes" "$them" "$rrdbytes" "$(echo "$them / $ours" | bc -l)"
printf "best:   graphing %.4f s, rrdtool graph %.4f s, ratio %.1fx\n" \
  "$oursbest" "$thembest" "$(echo "$thembest / $oursbest" | bc -l)"

echo
echo "== graphing through webfront: the four GIFs over HTTP"
# The same year of samples as graphing's stored history of ether1; graphing
# and webfront (route /graphs 164 100) on CPU_A, the rrdtool side's core; the
# client (graph_web_client.py) on CPU_B. Each round: one connection, the four
# images asked one after the other on it, the whole replies read.
[ -x "$BUILD/bin/graphing" ] && [ -x "$BUILD/bin/webfront" ] && [ -x "$BUILD/bin/bench_graph_store" ] ||
  { echo "build graphing, webfront and bench_graph_store first"; exit 2; }
root="$dir/root"
mkdir -p "$root/zelu/etc"
# WEB_IFACES: that many interfaces in graphing, the drawn one found last.
OMBRELIX_ROOT="$root" "$BUILD/bin/bench_graph_store" "$dir/samples" "${WEB_IFACES:-1}"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf "port %s\nroute /graphs 164 100\n" "$port" > "$root/zelu/etc/webfront"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$dir"' EXIT
OMBRELIX_ROOT="$root" ZL_NOLEAVE=1 taskset -c "$CPU_A" "$BUILD/bin/graphing" > "$dir/graphing.log" 2>&1 &
pids+=($!)
for i in $(seq 1 500); do grep -q "Running" "$dir/graphing.log" && break; sleep 0.02; done
OMBRELIX_ROOT="$root" taskset -c "$CPU_A" "$BUILD/bin/webfront" > "$dir/webfront.log" 2>&1 &
pids+=($!)
for i in $(seq 1 500); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.02; done
urls=(/graphs/iface/ether1/{daily,weekly,monthly,yearly}.gif)
WEB_ROUNDS=${WEB_ROUNDS:-20}
# One round first to see the images come (and to warm both programs up).
taskset -c "$CPU_B" python3 "$TOP/bench/graph_web_client.py" "$port" 1 "${urls[@]}"
curl -s -o "$dir/web-daily.gif" "http://127.0.0.1:$port${urls[0]}"
file "$dir/web-daily.gif" | sed 's/^[^:]*: /webfront image: /'
for r in $(seq 1 "$RUNS"); do
  # rrdtool's session and graphing's rounds side by side in each run.
  s=$(date +%s.%N)
  taskset -c "$CPU_A" rrdtool - < "$dir/graph-lines" >/dev/null
  e=$(date +%s.%N)
  rr=$(echo "$e - $s" | bc -l)
  s=$(date +%s.%N)
  while read -r line; do eval "taskset -c $CPU_A rrdtool $line" >/dev/null; done < "$dir/graph-lines"
  e=$(date +%s.%N)
  rp=$(echo "$e - $s" | bc -l)
  taskset -c "$CPU_B" python3 "$TOP/bench/graph_web_client.py" "$port" "$WEB_ROUNDS" "${urls[@]}" > "$dir/web.log"
  grep -q "status 200,200,200,200" "$dir/web.log" || { echo "an image was not served:"; cat "$dir/web.log"; exit 1; }
  w=$(awk '/images in/ {print $6}' "$dir/web.log" | median)
  wb=$(awk '/images in/ {print $6}' "$dir/web.log" | best)
  # The same four images with one curl process per round (its start
  # included, as rrdtool's start is in its session).
  s=$(date +%s.%N)
  taskset -c "$CPU_B" curl -s -o /dev/null -o /dev/null -o /dev/null -o /dev/null "${urls[@]/#/http://127.0.0.1:$port}"
  e=$(date +%s.%N)
  wc=$(echo "$e - $s" | bc -l)
  printf "run %d: webfront median %.4f s (best %.4f) of %d rounds, one curl %.4f s; rrdtool - %.4f s (%.1fx, curl %.1fx);" \
    "$r" "$w" "$wb" "$WEB_ROUNDS" "$wc" "$rr" "$(echo "$rr / $w" | bc -l)" "$(echo "$rr / $wc" | bc -l)"
  printf " process per graph %.4f s (%.1fx)\n" "$rp" "$(echo "$rp / $w" | bc -l)"
done
for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
wait
pids=()

echo
echo "== the update half"
[ "${SKIP_UPDATE:-0}" = 1 ] || "$TOP/bench/graph_update_bench.sh" "$BUILD"
