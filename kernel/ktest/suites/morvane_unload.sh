#!/bin/bash
# The packet engine unloads while a stream runs (once its user is gone),
# twenty times over, and gives its memory back.
. "$KTEST_SRC/kernel/ktest/lib.sh"
. "$KTEST_SRC/kernel/morvane/tests/guest_setup.sh"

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
