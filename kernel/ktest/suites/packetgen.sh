#!/bin/bash
# The traffic generator on the real engine: packetgen and netstub (from the
# host's plain build, $KTEST_SRC/build) on veth pairs in the initial
# namespace, driven over the bus with zcon: a stream from va received on vb
# with zero loss and in-order sequence, frames checked by tshark, route
# commands against `ip route get`, hex injection and pcap replay through
# MORVANE_IOCTL_INJECT, and the stop tearing the streams down.
R=/tmp/pgen
. "$KTEST_SRC/kernel/ktest/suites/packetgen.inc"

ip link add va address 02:00:00:00:00:0a type veth peer name vb address 02:00:00:00:00:0b
ip addr add 10.60.0.1/24 dev va
ip addr add 10.61.0.1/24 dev vb
for d in va vb; do ip link set $d up; done
ip route add 10.70.0.0/16 via 10.60.0.254 dev va || fail "route added"
VA=$(cat /sys/class/net/va/ifindex)
VB=$(cat /sys/class/net/vb/ifindex)
wait_for 20 grep -q 1 /sys/class/net/va/carrier

"$B/netstub" > $R/netstub.log 2>&1 &
NS=$!
wait_for 30 test -S $R/ram/zlbus/20 || fail "netstub started"
"$B/packetgen" > $R/packetgen.log 2>&1 &
PG=$!
wait_for 30 test -S $R/ram/zlbus/165 || fail "packetgen started"
z() { "$B/zcon" --timeout 20000 "$@"; }
field() { awk -v k="$1" '$1 == k {print $4; exit}'; }

expect_eq "rate from the engine" '"0-131.us"' "$(z 165,1 get | field 0x4)"
z 165,8 add u32:1=$VA > /dev/null
z 165,8 add u32:1=$VB > /dev/null
wait_for 30 sh -c "\"$B/zcon\" 165,8 getobj STD_ID=2 | grep -q 'STD_INVALID bool = false'" || fail "ports valid"
HDR="ffffffffffff 02000000000a 0800 4500001c000000004011 0000 0a3c0001 0a3c0002 0064 00c8 0000 0000"
z 165,6 add "str:2=$HDR" 'u32[]:8=14' 'u32[]:9=34' 'bool[]:16=true' u32:10=1 bool:11=true u32:17=42 > /dev/null
tcpdump -q -i vb -U -c 100 -w $R/rx.pcap 'ether src 02:00:00:00:00:0a and udp' 2>$R/tcpdump.err &
TD=$!
wait_for 30 grep -q listening $R/tcpdump.err || fail "tcpdump started"
expect_eq "start" "1" "$(z 165,1 1 'u32[]:17=1' 'u32[]:13=80' 'u32[]:14=200' 'u32[]:15=200' 'u32[]:19=300' bool:9=true u32:5=3 | field STD_ID)"
wait_for 60 sh -c "[ \"\$(\"$B/zcon\" 165,4 getobj STD_ID=0xffff0000 | awk '\$1 == \"0x6f\" {print \$4}')\" = 300 ]" ||
  fail "300 frames received" "$(z 165,4 getobj STD_ID=0xffff0000)"
T=$(z 165,4 getobj STD_ID=0xffff0000)
expect_eq "sent" 300 "$(echo "$T" | field 0x6c)"
expect_eq "no loss" '" 0.000%"' "$(echo "$T" | awk '$1 == "0x7c" {print $4, $5; exit}')"
expect_eq "in order" 0 "$(echo "$T" | field 0x72)"
z 165,1 2 > /dev/null
wait_for 30 sh -c "! kill -0 $TD 2>/dev/null" || { fail "capture of 100 frames"; kill $TD; }
expect_eq "checksums" "" "$(tshark -n -r $R/rx.pcap -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE \
  -Y 'ip.checksum.status != 1 || udp.checksum.status != 1' -T fields -e frame.number 2>/dev/null)"
expect_eq "footers" "ok 100" "$(python3 "$KTEST_SRC/services/packetgen/tests/peers/footers.py" $R/rx.pcap 80 200 3 0 100 100)"

# Routes as the kernel has them.
R4=$(z 165,1 4 ip:2=10.70.1.1)
expect_eq "route ok" '"ok"' "$(echo "$R4" | field 0x3)"
expect_eq "route interface" "$VA" "$(echo "$R4" | field 0x4)"
expect_eq "route gateway" "$(ip route get 10.70.1.1 | awk '{for (i = 1; i < NF; i++) if ($i == "via") print $(i + 1)}')" \
  "$(echo "$R4" | field 0x5)"
expect_eq "no route" '"failed"' "$(z 165,1 4 ip:2=172.31.0.1 | field 0x3)"

# Injection and replay through the engine.
before=$(cat /sys/class/net/vb/statistics/rx_packets)
z 165,1 3 u32:1=$VA str:2=ffffffffffff02000000000a0800$(printf 'ab%.0s' $(seq 46)) > /dev/null
wait_for 20 sh -c "[ \$(cat /sys/class/net/vb/statistics/rx_packets) -gt $before ]" || fail "hex frame arrived"
python3 "$KTEST_SRC/services/packetgen/tests/peers/pcaps.py" frames $R/flash/rw/disk/r.pcap 20 1000
z 165,1 6 u32:1=$VA str:3=r.pcap u32:4=0xffffffff > /dev/null
wait_for 30 sh -c "\"$B/zcon\" 165,1 8 | grep -q 'STD_FINAL bool = true'" || fail "replay finished"
expect_eq "replayed" 20 "$(z 165,1 8 | field 0x66)"
z 165,1 7 > /dev/null

kill $PG $NS
wait $PG $NS 2>/dev/null
wait_for 20 sh -c "rmmod morvane" || fail "rmmod after the generator closed"
finish
