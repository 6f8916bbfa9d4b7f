#!/bin/bash
# ktest-smp: 2
# External links: tagged frames in and out of "exteth" devices.
. "$KTEST_SRC/kernel/ktest/suites/switch.inc"

port0_up

FR="$KTEST_SRC/kernel/ktest/suites/switch_frames.py"
# listen NS IFACE ETHERTYPE: a receiver in the background, output in /tmp/rx.
listen() {
  rm -f /tmp/rx /tmp/rx.ready
  if [ "$1" = - ]; then python3 "$FR" recv "$2" "$3" 60 /tmp/rx.ready > /tmp/rx &
  else ip netns exec "$1" python3 "$FR" recv "$2" "$3" 60 /tmp/rx.ready > /tmp/rx & fi
  RX=$!
  wait_for 60 test -e /tmp/rx.ready || fail "receiver on $2 ready"
}
# hear: waits for the receiver (in this shell, its parent) and keeps what it heard.
hear() { wait $RX; HEARD=$(cat /tmp/rx); }
ifname() { ip -o link show | awk -F': ' -v i="$1" '$1 == i { print $2 }'; }
ip link set $P1 nomaster
ip link set $P1 up
L1=$($SWCTL extadd switch0 02:ee:00:00:00:01 | sed -n 's/^ifindex=//p')
L2=$($SWCTL extadd switch0 02:ee:00:00:00:02 | sed -n 's/^ifindex=//p')
E1=$(ifname "$L1")
E2=$(ifname "$L2")
ok "external links named exteth%d" sh -c "case '$E1$E2' in exteth*exteth*) true;; *) false;; esac"
expect_eq "chip numbered both links" 2 "$(knob ext_add)"
IF0=$(cat /sys/class/net/$P0/ifindex)
IF1=$(cat /sys/class/net/$P1/ifindex)
ok "bind link 1 to port 0 under 0x123" $SWCTL extbind switch0 $L1 $IF0 0x123
ok "receive hook on port 0" klog_has "\[exteth\] REGISTER fast_path for $P0"
ok "bind link 2 to port 1 under 0x124" $SWCTL extbind switch0 $L2 $IF1 0x124
expect_eq "chip told of both bindings" 2 "$(knob ext_set)"
expect_eq "binding to a port that is no port of the switch refused" 22 "$(exit_of $SWCTL extbind switch0 $L1 1 0x123)"
for e in $E1 $E2; do $SWCTL link $e 1 >/dev/null; ip link set $e up; done
listen - $E1 88b5
ip netns exec far python3 "$FR" send fcp0 123 88b5
hear; expect_eq "tagged frame 0x123 on port 0 reaches link 1 without its tag" 88b56f6d6272656c "$HEARD"
listen - $P1 88b5
ip netns exec far python3 "$FR" send fcp1 123 88b5
hear; expect_eq "the same number on port 1 (bound to 0x124) goes on untagged" 88b56f6d6272656c "$HEARD"
listen far fcp0 893f
python3 "$FR" send $E1 - 88b5
hear; expect_eq "frames sent on link 1 leave port 0 tagged 0x123" 893f000001230000 "$HEARD"
ok "they went through the chip's fast path" knob_ge fast_tx 1
ok "second link on port 0" $SWCTL extbind switch0 $L2 $IF0 0x125
expect_eq "the receive hook is registered once" 1 "$(klog_count "REGISTER fast_path for $P0")"
ok "unbind link 1" $SWCTL extunbind switch0 $L1
expect_eq "port 0 keeps its hook while link 2 binds it" 0 "$(klog_count "UNREGISTER fast_path from $P0")"
ok "bind link 1 under 0x1123 (above 12 bits)" $SWCTL extbind switch0 $L1 $IF0 0x1123
listen far fcp0 893f
python3 "$FR" send $E1 - 88b5
hear; expect_eq "a 16-bit number goes out whole in bytes 16-17" 893f000011230000 "$HEARD"
expect_eq "deleting a link that does not exist succeeds" 0 "$(exit_of $SWCTL extdel switch0 9999)"
expect_eq "unbinding a link that does not exist fails" 22 "$(exit_of $SWCTL extunbind switch0 9999)"
ok "the failed unbind is logged" klog_has "\[exteth\]\[ERR\] no exteth found lidx 9999."
ok "delete link 1" $SWCTL extdel switch0 $L1
ok "deletion logged" klog_has "\[exteth\] del exteth $E1"
ok "link 1 device gone" sh -c "! ip link show $E1 2>/dev/null"
expect_eq "chip told of the deletion" 1 "$(knob ext_del)"

teardown
