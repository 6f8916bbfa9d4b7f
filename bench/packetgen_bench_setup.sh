# Shared set-up of the packetgen benchmarks (sourced, not run): re-runs the
# calling script in a network namespace of its own, makes a temporary
# runtime root, a veth pair va/vb, and starts netstub, the engine stand-in
# morvaned (pinned to $CPU) and packetgen ($PGEN_CPU: pinned there when
# set). The caller sets BUILD, CPU and PGEN_BENCH_ARGS (its own arguments)
# before sourcing. Leaves B (the bin directory), WORK, VA and wait_file().
# PGEN_BENCH_KEEP=1 keeps the runtime root with the logs.
BUILD=$(cd "$BUILD" && pwd)
if [ -z "${PGEN_BENCH_INNER:-}" ]; then
  exec env PGEN_BENCH_INNER=1 unshare --net --fork "$0" "${PGEN_BENCH_ARGS[@]}"
fi
WORK=$(mktemp -d /tmp/pgen-bench-XXXXXX)
STARTED=""
trap 'for p in $STARTED; do kill $p 2>/dev/null; done; wait 2>/dev/null; [ -n "${PGEN_BENCH_KEEP:-}" ] || rm -rf "$WORK"' EXIT
export OMBRELIX_ROOT=$WORK ZL_NOLEAVE=1 OMB_KSTUB_DEV=$WORK/dev/morvane
B=$BUILD/bin
ip link set lo up
ip link add va type veth peer name vb
ip link set va up && ip link set vb up
VA=$(ip -o link show va | cut -d: -f1)
wait_file() { for i in $(seq 1 200); do [ -e "$1" ] && return 0; sleep 0.05; done; return 1; }
mkdir -p "$WORK/flash/rw/disk"

"$B/netstub" > "$WORK/net.log" 2>&1 & STARTED="$STARTED $!"
taskset -c "$CPU" "$B/morvaned" > "$WORK/morvaned.log" 2>&1 & STARTED="$STARTED $!"
wait_file "$WORK/ram/kstub$WORK/dev/morvane" || { echo "morvaned did not start"; exit 1; }
if [ -n "${PGEN_CPU:-}" ]; then
  taskset -c "$PGEN_CPU" "$B/packetgen" > "$WORK/packetgen.log" 2>&1 & STARTED="$STARTED $!"
else
  "$B/packetgen" > "$WORK/packetgen.log" 2>&1 & STARTED="$STARTED $!"
fi
wait_file "$WORK/ram/zlbus/165" || { echo "packetgen did not start"; exit 1; }
sleep 1
