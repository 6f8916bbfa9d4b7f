#!/bin/bash
# The packet engine on veth pairs in the initial namespace, driven by the
# mvctl client: frames checked by tshark and by footer checks written from
# the byte tables, receive counters from frames sent on a packet socket,
# route lookups against `ip route get`, refused records, the capability
# check, and unloading while traffic runs.
. "$KTEST_SRC/kernel/ktest/lib.sh"
MV=$KTEST_BIN/mvctl
FF=$KTEST_SRC/kernel/morvane/tests/footer_frames.py
T=/tmp/morvane
mkdir -p $T

load_module morvane || { fail "insmod morvane"; finish; }
ok "device node" test -c /dev/morvane

# va - vb carry generated traffic (IPv4 and IPv6); vc - vd stay silent for
# the receive counters (no addresses, IPv6 off).
ip link add va address 02:00:00:00:00:0a type veth peer name vb address 02:00:00:00:00:0b
ip link add vc address 02:00:00:00:00:0c type veth peer name vd address 02:00:00:00:00:0d
for d in vc vd; do sysctl -qw net.ipv6.conf.$d.disable_ipv6=1; done
ip addr add 10.50.0.1/24 dev va
ip addr add 10.50.0.2/24 dev vb
ip -6 addr add fd50::1/64 dev va nodad
ip -6 addr add fd50::2/64 dev vb nodad
for d in va vb vc vd; do ip link set $d up; done
VA=$(cat /sys/class/net/va/ifindex)
wait_for 20 grep -q 1 /sys/class/net/va/carrier

# --- capability: without CAP_SYS_ADMIN the open fails with EBUSY.
chmod 0666 /dev/morvane
expect_eq "open as nobody" "open rc=-16" \
  "$(setpriv --reuid 65534 --regid 65534 --clear-groups --inh-caps=-all --bounding-set=-all $MV config 10 0 0)"
expect_eq "open as root without sys_admin" "open rc=-16" \
  "$(setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin $MV config 10 0 0)"

# --- transmit: three streams, every frame checked by tshark and by footer.
U4="udp4 02:00:00:00:00:0b 02:00:00:00:00:0a 10.50.0.1 10.50.0.2 4000 5000"
U6="udp6 02:00:00:00:00:0b 02:00:00:00:00:0a fd50::1 fd50::2 4001 5001"
T4="tcp4 02:00:00:00:00:0b 02:00:00:00:00:0a 10.50.0.1 10.50.0.2 4002 80"
tcpdump -q -i vb -U -c 50 -w $T/tx.pcap 'ether src 02:00:00:00:00:0a and (udp or tcp)' 2>$T/tcpdump.err &
TD=$!
wait_for 30 grep -q listening $T/tcpdump.err || fail "tcpdump started"
$MV config 20 7 1 then iface 1 1 va then iface 2 2 vb \
  then stream 1 0 $U4 len 60 200 fill 1 footer 42 pps 100 count 30 \
  then stream 1 1 $U6 len 80 81 fill 3 footer 62 pps 100 count 10 \
  then stream 1 2 $T4 len 70 90 fill 2 0xA5 footer 54 pps 100 count 10 \
  then collect 2 4 then collect 1 1 > $T/tx.out
cat $T/tx.out
wait_for 30 sh -c "! kill -0 $TD 2>/dev/null" || { fail "capture of 50 frames"; kill $TD; }
grep -q "config rc=0 clock_rate=1000000000 buckets=64 hist_shift=20 run_id=7 seq_check=1" $T/tx.out &&
  pass "config answers the clock and buckets" || fail "config answer"
expect_eq "streams set" 3 "$(grep -c '^stream rc=0' $T/tx.out)"
RX=$(grep '^collect' $T/tx.out | head -n 1)
case "$RX" in
  *" s0:tx=0,tx_bytes=0,rx=30,"*" s1:tx=0,tx_bytes=0,rx=10,"*" s2:tx=0,tx_bytes=0,rx=10,"*) pass "every frame received and counted" ;;
  *) fail "receive counters" "$RX" ;;
esac
case "$RX" in *bad=[1-9]*|*ooo=[1-9]*) fail "no bad or reordered frames" "$RX" ;; *) pass "no bad or reordered frames" ;; esac
# Delays in 1 ms buckets (shift 20): each of the 30 frames is binned.
echo "$RX" | grep -q 's0:[^ ]*lat_min=[0-9]*,lat_max=[0-9]*,hist=30' && pass "latency of own frames" || fail "latency" "$RX"
tshark -r $T/tx.pcap -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE \
  -T fields -e ip.checksum.status -e udp.checksum.status -e tcp.checksum.status > $T/csum.txt 2>$T/tshark.err
expect_eq "tshark read 50 frames" 50 "$(wc -l < $T/csum.txt)"
expect_eq "IPv4 header checksums good" 40 "$(awk -F'\t' '$1 == 1' $T/csum.txt | wc -l)"
expect_eq "UDP checksums good (IPv4 and IPv6)" 40 "$(awk -F'\t' '$2 == 1' $T/csum.txt | wc -l)"
expect_eq "TCP checksums good" 10 "$(awk -F'\t' '$3 == 1' $T/csum.txt | wc -l)"
ok "footers, sequences and footer checksums" python3 $FF check $T/tx.pcap 7 0:42,1:62,2:54

# --- receive: footer frames from a packet socket on vc, counted on port vd.
# A slow stream on va keeps the statistics intervals moving.
$MV config 10 9 1 then iface 1 1 va then iface 2 2 vd then stream 1 0 $U4 len 64 64 pps 20 \
  then collect 2 5 > $T/rx.out &
MVP=$!
wait_for 30 grep -q '^stream rc=0' $T/rx.out
python3 $FF send vc 02:00:00:00:00:0d 02:00:00:00:00:0c 9
wait $MVP
RX=$(grep '^collect' $T/rx.out)
echo "$RX"
case "$RX" in
  *"other_packets=2 other_bytes=130 s3:tx=0,tx_bytes=0,rx=6,rx_bytes=590,bad=2,ooo=1,"*) pass "receive counters of footer frames" ;;
  *) fail "receive counters of footer frames" "$RX" ;;
esac

# --- rates: a low rate holds within wide bounds; a count is exact.
$MV config 10 0 0 then iface 1 1 va then stream 1 4 $U4 pps 200 then collect 1 4 \
  then teardown 1 4 then stream 1 5 $U4 pps 1000 count 500 then collect 1 4 > $T/rate.out
cat $T/rate.out
read -r gen tx <<< "$(sed -n '1,/^collect/{s/^collect .*generation=\([0-9]*\).* s4:tx=\([0-9]*\),.*/\1 \2/p}' $T/rate.out)"
if [ -n "${gen:-}" ] && [ "$gen" -gt 0 ] && [ $((tx / gen)) -ge 100 ] && [ $((tx / gen)) -le 300 ]; then
  pass "200 pps within bounds ($tx in $gen intervals)"
else
  fail "200 pps within bounds" "$(grep '^collect' $T/rate.out | head -n 1)"
fi
grep '^collect' $T/rate.out | tail -n 1 | grep -q ' s5:tx=500,' && pass "count 500 sends 500" ||
  fail "count 500 sends 500" "$(grep '^collect' $T/rate.out | tail -n 1)"

# --- routes against ip route get.
ip route add 10.60.0.0/24 via 10.50.0.3 dev va mtu 1400
ip -6 route add fd60::/64 via fd50::3 dev va mtu 1300
want=$(ip -o route get 10.60.0.7 | sed -n 's/.* via \([0-9.]*\) dev va src \([0-9.]*\).*/src=\2 nexthop=\1/p')
expect_eq "route via a gateway" "route rc=0 $want ifindex=$VA mtu=1400" "$($MV route 10.60.0.7)"
expect_eq "route on-link" "route rc=0 src=10.50.0.1 nexthop=10.50.0.9 ifindex=$VA mtu=1500" "$($MV route 10.50.0.9)"
expect_eq "route from a given source" "route rc=0 src=10.50.0.1 nexthop=10.50.0.3 ifindex=$VA mtu=1400" \
  "$($MV route 10.60.0.9 10.50.0.1)"
expect_eq "route unreachable" "route rc=-22" "$($MV route 198.51.100.1 | cut -d' ' -f1,2)"
gw6=$(ip -6 -o route get fd60::5 | sed -n 's/.* via \([0-9a-f:]*\) dev va .*/\1/p')
expect_eq "route6 gateway as ip route get" "fd50::3" "$gw6"
expect_eq "route6 via a gateway" "rc=0 gateway=$gw6 ifindex=$VA mtu=1300" \
  "$($MV route6 fd60::5 | sed 's/^route6 \(rc=[-0-9]*\) dst=[^ ]* src=[^ ]* /\1 /')"
expect_eq "route6 unreachable" "route6 rc=-22" "$($MV route6 2001:db8::1 | cut -d' ' -f1,2)"

# --- records the engine refuses (-22, no oops) and the edge cases of the ioctls.
B="stream 1 0 $U4 pps 10"
$MV iface 1 1 va then iface 3 3 999999 \
  then $B set header_len 300 then $B len 40 40 then $B len 100 99 then $B len 64 1515 \
  then $B set random_bits_count 17 then $B set range16_count 17 then $B range32 62 0 0 \
  then $B set ip4_a_off 60 then $B set udp_off 0xFFFFFFF0 then $B set tcp_off 50 \
  then $B set fix_ip6_b 1 then $B len 17 17 set udp_off 0xFFFFFFFF set ip4_a_off 0xFFFFFFFF set fix_ip4_a 0 set header_len 0 footer none \
  then $B set stream 50 then stream 3 0 $U4 pps 10 \
  then $B fill 1 footer 42 bits 1 1 range8 1 1 1 range16 2 1 1 range32 2 1 1 set fix_ip4_b 1 set ip4_b_off 14 set fix_ip6_a 1 set ip6_a_off 14 set fix_ip6_b 1 set ip6_b_off 14 set tcp_off 34 \
  then stream 1 1 $U4 len 1514 1514 then stream 1 2 $U4 \
  then stream 1 2 $U4 then teardown 1 7 then get 1 then get 5 then badioctl \
  then inject va len=1514 then inject va len=1515 then inject va len=2049 then inject 999999 len=64 \
  then inject va len=10 > $T/bad.out
cat $T/bad.out
expect_eq "refused records" "$(printf 'stream rc=-22\n%.0s' $(seq 15))" "$(grep '^stream' $T/bad.out | head -n 15)"
expect_eq "edge cases accepted" "stream rc=0 stream rc=0 stream rc=-22 teardown rc=0" \
  "$(grep -E '^(stream|teardown)' $T/bad.out | tail -n 4 | tr '\n' ' ' | sed 's/ $//')"
grep -q "^get rc=0 generation=0 other_packets=0 other_bytes=0$" $T/bad.out && pass "fresh port reads zero" ||
  fail "fresh port reads zero"
grep -q "^get reserved_kept=1 all_latency_min_unset=1" $T/bad.out && pass "fresh port's reserved and latency" ||
  fail "fresh port's reserved and latency"
grep -q "^get rc=-22" $T/bad.out && pass "unknown port" || fail "unknown port"
expect_eq "unknown ioctl" "badioctl rc=-25" "$(grep '^badioctl' $T/bad.out)"
expect_eq "inject limits" "inject rc=0 inject rc=-22 inject rc=-22 inject rc=-22 inject rc=-22" \
  "$(grep '^inject' $T/bad.out | tr '\n' ' ' | sed 's/ $//')"
for line in "morvane_set_stream: already valid" "morvane_set_stream: netdev gone" \
    "morvane_set_stream: too big packet for va" "morvane_inject: too long 1514 < 1515 mtu" \
    "more than 12 field writers" "morvane_inject: could not find ifindex: 999999"; do
  dmesg | grep -q "$line" && pass "logged: $line" || fail "logged: $line"
done

# --- unloading while a stream runs, twenty times; vmalloc comes back.
vm() { awk '/^VmallocUsed:/ { print $2 }' /proc/meminfo; }
before=$(vm)
good=0
for i in $(seq 20); do
  $MV config 10 0 0 then iface 1 1 va then stream 1 0 $U4 pps 20000 then sleep 30 > /dev/null &
  p=$!
  start=$(cat /sys/class/net/va/statistics/tx_packets)
  wait_for 20 sh -c "[ \$(cat /sys/class/net/va/statistics/tx_packets) -gt $((start + 20)) ]" || { fail "traffic $i"; break; }
  rmmod morvane 2>/dev/null && { fail "rmmod refused while open"; break; }
  kill -9 $p
  wait $p 2>/dev/null
  rmmod morvane || { fail "rmmod $i"; break; }
  load_module morvane || { fail "insmod $i"; break; }
  good=$((good + 1))
done
expect_eq "unloaded under traffic" 20 $good
after=$(vm)
[ $((after - before)) -lt 512 ] && pass "vmalloc back ($before kB -> $after kB)" ||
  fail "vmalloc back" "$before kB -> $after kB"
finish
