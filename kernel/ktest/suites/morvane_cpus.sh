#!/bin/bash
# ktest-smp: 4
# The packet engine's split of a stream over CPUs: packet quotas add up to
# the stream's count, sequence checking keeps a stream on one CPU, and a CPU
# set with no online CPU leaves the stream idle.
. "$KTEST_SRC/kernel/ktest/lib.sh"
MV=$KTEST_BIN/mvctl
FF=$KTEST_SRC/kernel/morvane/tests/footer_frames.py
T=/tmp/morvane
mkdir -p $T
load_module morvane || { fail "insmod morvane"; finish; }
expect_eq "four CPUs" 4 "$(nproc)"
ip link add va address 02:00:00:00:00:0a type veth peer name vb address 02:00:00:00:00:0b
ip addr add 10.50.0.1/24 dev va
ip link set va up
ip link set vb up
wait_for 20 grep -q 1 /sys/class/net/va/carrier
U4="udp4 02:00:00:00:00:0b 02:00:00:00:00:0a 10.50.0.1 10.50.0.2 4000 5000"

# 100 frames over CPUs 0-2 at a rate that needs all three (quotas 34, 34, 32),
# 7 over four CPUs (2, 2, 2, 1), 50 at a low rate (one CPU), and a set of
# CPUs that are not there.
$MV config 10 0 0 then iface 1 1 va \
  then stream 1 0 $U4 pps 100000 count 100 cpus 0 2 \
  then stream 1 1 $U4 pps 100000 count 7 cpus 0 3 \
  then stream 1 2 $U4 pps 500 count 50 cpus 0 3 \
  then stream 1 3 $U4 pps 100000 cpus 4 600 \
  then collect 1 5 > $T/split.out
cat $T/split.out
C=$(grep '^collect' $T/split.out)
case "$C" in *" s0:tx=100,"*) pass "quotas over three CPUs add up to 100" ;; *) fail "count 100 over 3 CPUs" "$C" ;; esac
case "$C" in *" s1:tx=7,"*) pass "quotas over four CPUs add up to 7" ;; *) fail "count 7 over 4 CPUs" "$C" ;; esac
case "$C" in *" s2:tx=50,"*) pass "low rate count" ;; *) fail "count 50 at 500 pps" "$C" ;; esac
case "$C" in *" s3:"*) fail "no CPU online in the set sends nothing" "$C" ;; *) pass "no CPU online in the set sends nothing" ;; esac

# With sequence checking the stream stays on its first CPU: the captured
# sequence numbers run 1, 2, 3 ... without a gap or a swap.
tcpdump -q -i vb -U -c 200 -w $T/seq.pcap 'ether src 02:00:00:00:00:0a and udp' 2>$T/tcpdump.err &
TD=$!
wait_for 30 grep -q listening $T/tcpdump.err || fail "tcpdump started"
$MV config 10 3 1 then iface 1 1 va then stream 1 0 $U4 len 64 100 footer 42 pps 100000 count 200 cpus 0 3 \
  then collect 1 3 > $T/seq.out
cat $T/seq.out
wait_for 30 sh -c "! kill -0 $TD 2>/dev/null" || { fail "capture of 200 frames"; kill $TD; }
ok "sequence in order from one CPU" python3 $FF check $T/seq.pcap 3 0:42
finish
