#!/bin/bash
# Structured packet templates on the real engine: packetgen and netstub
# (from the host's plain build, $KTEST_SRC/build) with va in the initial
# namespace, where the engine looks routes up, and its peer vb in a
# neighbour namespace whose kernel answers the ARP request. An Ethernet /
# IPv4 / UDP template towards the neighbour becomes a raw template with the
# route's interface, va's MAC and address, and the neighbour's MAC; a
# stream of it arrives on vb with the checksums right.
R=/tmp/pgent
. "$KTEST_SRC/kernel/ktest/suites/packetgen.inc"

ip netns add nb
ip link add va address 02:00:00:00:00:0a type veth peer name vb address 02:00:00:00:00:0b netns nb
ip addr add 10.60.0.1/24 dev va
ip link set va up
ip netns exec nb ip addr add 10.60.0.2/24 dev vb
ip netns exec nb ip link set vb up
VA=$(cat /sys/class/net/va/ifindex)
wait_for 20 grep -q 1 /sys/class/net/va/carrier || fail "carrier"

"$B/netstub" > $R/netstub.log 2>&1 &
NS=$!
wait_for 30 test -S $R/ram/zlbus/20 || fail "netstub started"
"$B/packetgen" > $R/packetgen.log 2>&1 &
PG=$!
wait_for 30 test -S $R/ram/zlbus/165 || fail "packetgen started"
z() { "$B/zcon" --timeout 20000 "$@"; }
field() { awk -v k="$1" '$1 == k {print $4; exit}'; }

# The interface mirror knows va once a port on it is valid.
z 165,8 add u32:1=$VA > /dev/null
wait_for 30 sh -c "\"$B/zcon\" 165,8 getobj STD_ID=1 | grep -q 'STD_INVALID bool = false'" || fail "port valid"
# UDP source port 5000 and a computed UDP checksum; the rest automatic.
z 165,9 add 'u32[]:212=0x0a3c0002' 'u32[]:213=5000' 'u32[]:247=0x10000' > /dev/null
WANT='"02000000000b 02000000000a 0800 450000000000000040110000 0a3c0001 0a3c0002 1388 00c8 00000000"'
# The header of the raw template generated from it.
hdr() { "$B/zcon" 165,6 getall | awk '$1 == "0x2" {$1 = $2 = $3 = ""; sub(/^ +/, ""); print; exit}'; }
hdr_is() { [ "$(hdr)" = "$1" ]; }
wait_for 60 hdr_is "$WANT"
expect_eq "generated header" "$WANT" "$(hdr)"
grep -q "on arp resolved 10.60.0.2 -> " $R/packetgen.log || fail "resolved by arp" "$(tail -5 $R/packetgen.log)"
T=$(z 165,9 getobj STD_ID=1)
expect_eq "interface" "$VA" "$(echo "$T" | field 0x1a1)"
RAW=$(z 165,6 getall | awk '$1 == "STD_ID" {id = $4} $1 == "STD_DYNAMIC" && $4 == "true" {print id; exit}')
[ -n "$RAW" ] || fail "generated raw template listed"

z 165,2 add u32:8="${RAW:-0}" u32:4=100 u32:5=100 u32:6=200 u32:12=20 > /dev/null
ip netns exec nb tcpdump -q -i vb -U -c 20 -w $R/rx.pcap 'ether src 02:00:00:00:00:0a and udp' 2>$R/tcpdump.err &
TD=$!
wait_for 30 grep -q listening $R/tcpdump.err || fail "tcpdump started"
expect_eq "start" "1" "$(z 165,1 1 | field STD_ID)"
wait_for 60 sh -c "! kill -0 $TD 2>/dev/null" || { fail "capture of 20 frames"; kill $TD; }
z 165,1 2 > /dev/null
expect_eq "frames on the far end" "     20 02:00:00:00:00:0b	10.60.0.1	10.60.0.2	5000	200	1	1" \
  "$(tshark -n -r $R/rx.pcap -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -e eth.dst -e ip.src \
    -e ip.dst -e udp.srcport -e udp.dstport -e ip.checksum.status -e udp.checksum.status 2>/dev/null | sort | uniq -c)"

kill $PG $NS
wait $PG $NS 2>/dev/null
ip netns del nb
wait_for 20 sh -c "rmmod morvane" || fail "rmmod after the generator closed"
finish
