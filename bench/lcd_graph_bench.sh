#!/bin/sh
# Full redraws per second of the LCD panel's interface-graph screen against
# cairo, pinned to one core. Usage: bench/lcd_graph_bench.sh [BUILD_DIR] [SECONDS]
set -e
build=${1:-build}
secs=${2:-3}
exec taskset -c 0 "$build/bin/bench_lcd_graph" "$secs"
