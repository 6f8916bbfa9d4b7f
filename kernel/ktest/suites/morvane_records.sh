#!/bin/bash
# The packet engine refuses records that reach outside the frame or the
# interface (-22, logged, no oops) and keeps the edge cases of its ioctls.
. "$KTEST_SRC/kernel/ktest/lib.sh"
. "$KTEST_SRC/kernel/morvane/tests/guest_setup.sh"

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
  then inject va len=10 then inject_edge va 64 then inject_edge va 1514 > $T/bad.out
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
  "$(grep '^inject ' $T/bad.out | tr '\n' ' ' | sed 's/ $//')"
# Only the record's head and the frame's own bytes are read from the caller.
expect_eq "inject reads the frame's length only" "inject_edge rc=0 inject_edge rc=0" \
  "$(grep '^inject_edge' $T/bad.out | tr '\n' ' ' | sed 's/ $//')"
for line in "morvane_set_stream: already valid" "morvane_set_stream: netdev gone" \
    "morvane_set_stream: too big packet for va" "morvane_inject: too long 1514 < 1515 mtu" \
    "more than 12 field writers" "morvane_inject: could not find ifindex: 999999"; do
  dmesg | grep -q "$line" && pass "logged: $line" || fail "logged: $line"
done


# A port removed while its stream runs: the stream's per-CPU parts are
# unlinked before the port is freed (a pass must never see freed memory).
$MV iface 1 1 va then stream 1 0 $U4 pps 5000 then sleep 1 then iface 0 1 va then sleep 1 \
  then get 1 then iface 1 1 va then stream 1 0 $U4 pps 5000 then sleep 1 > $T/remove.out
cat $T/remove.out
expect_eq "port removed under traffic" "iface rc=0 stream rc=0 iface rc=0 get rc=-22 iface rc=0 stream rc=0" \
  "$(grep -E '^(iface|stream|get) rc' $T/remove.out | cut -d' ' -f1,2 | tr '\n' ' ' | sed 's/ $//')"
finish
