#!/bin/bash
# ktest-smp: 2
# Guest part of morvane_pktgen.sh: the packet engine and the kernel's pktgen
# on the same veth, 64-byte UDP frames, one stream on CPU 0, alternating
# rounds of SECS seconds; packets per second from the interface's counter.
set -u
SECS=${BENCH_SECS:-5}
ROUNDS=${BENCH_ROUNDS:-3}
MV=$KTEST_BIN/mvctl
insmod "$KTEST_MODULES/morvane.ko" || exit 1
modprobe pktgen || exit 1
ip link add va address 02:00:00:00:00:0a type veth peer name vb address 02:00:00:00:00:0b
ip link set va up
ip link set vb up
# Frames to another MAC: the peer drops them at once, so the sender's cost counts.
DST=02:00:00:00:00:99
while ! grep -q 1 /sys/class/net/va/carrier; do sleep 0.1; done
txp() { cat /sys/class/net/va/statistics/tx_packets; }
now() { date +%s.%N; }
pps() { echo "$1 $2 $3 $4" | awk '{ printf "%d", ($2 - $1) / ($4 - $3) }'; }

morvane_round() {
  local a b t0 t1
  $MV config 10 0 0 then iface 1 1 va \
    then stream 1 0 udp4 $DST 02:00:00:00:00:0a 10.70.0.1 10.70.0.2 9 9 len 64 64 pps 50000000 cpus 0 0 \
    then sleep $((SECS + 2)) > /dev/null &
  local p=$!
  sleep 1
  a=$(txp); t0=$(now)
  sleep "$SECS"
  b=$(txp); t1=$(now)
  wait $p
  pps "$a" "$b" "$t0" "$t1"
}

pg() { echo "$1" > "$2"; }
pktgen_round() {
  local a b t0 t1
  pg "rem_device_all" /proc/net/pktgen/kpktgend_0
  pg "add_device va" /proc/net/pktgen/kpktgend_0
  # pkt_size counts the 4-byte frame check sequence: 68 gives 64-byte frames.
  for c in "count 0" "clone_skb 0" "burst 1" "pkt_size 68" "delay 0" "dst 10.70.0.2" "src_min 10.70.0.1" \
      "src_max 10.70.0.1" "dst_mac $DST" "udp_src_min 9" "udp_src_max 9" "udp_dst_min 9" "udp_dst_max 9"; do
    pg "$c" /proc/net/pktgen/va
  done
  pg start /proc/net/pktgen/pgctrl &
  local p=$!
  sleep 1
  a=$(txp); t0=$(now)
  sleep "$SECS"
  b=$(txp); t1=$(now)
  pg stop /proc/net/pktgen/pgctrl
  wait $p
  pps "$a" "$b" "$t0" "$t1"
}

for r in $(seq "$ROUNDS"); do
  m=$(morvane_round)
  k=$(pktgen_round)
  echo "BENCH round=$r morvane_pps=$m pktgen_pps=$k ratio=$(awk -v m="$m" -v k="$k" 'BEGIN { printf "%.2f", m / k }')"
done
