#!/bin/bash
# ktest-smp: 2
# Recovery of a stuck switch: the kernel's transmit time-out, the hang
# watchdog and the self-test restart.
. "$KTEST_SRC/kernel/ktest/suites/switch.inc"

port0_up

# A stalled ring: the queue stops at the budget, the kernel's transmit
# time-out fires, the switch restarts and the ring runs again.
ip neigh replace 10.9.0.2 lladdr "$(ip -n far -br link show fcp0 | awk '{ print $3 }')" dev $P0 nud permanent
stops=$(knob stops)
# The hang watchdog would restart a slow guest first: this check is the
# kernel's own time-out.
echo Y > $S/hang_exclude
echo Y > $S/stall
ping -c 60 -i 0.05 -W 1 10.9.0.2 >/dev/null 2>&1
ok "stalled queue stopped at the budget" sh -c "ethtool -S $P0 >/dev/null; $SWCTL selftest $P0 0 >/dev/null; dmesg | grep -q 'q#[0-9]* stopped: 1'"
ok "transmit time-out fires" wait_for 60 klog_has "$P0: tx timeout dev->trans_start="
ok "time-out logged the queue" klog_has "$P0: queue[0-9]*->trans_start=.* stopped:1 in_transmit:"
ok "switch restarts" wait_for 30 klog_has "switch0: restart_task"
ok "restart reset the chip" wait_for 30 sh -c "[ \$(cat $S/stops) -gt $stops ] && [ \$(cat $S/stall) = N ]"
ok "ping after the restart" wait_for 30 ping -c 1 -W 2 10.9.0.2
echo N > $S/hang_exclude

# A hung chip that completes buffers but moves no bytes: the watchdog
# stays quiet for four checks and fires on the fifth.
restarts=$(klog_count "switch0: restart_task")
echo Y > $S/hang
ping -c 200 -i 0.2 -W 1 10.9.0.2 >/dev/null 2>&1 &
PING=$!
ok "watchdog sees the transmit hang" wait_for 60 klog_has "switch0: mac:0 seems like tx hangup for 5s"
ok "watchdog initiates the time-out" klog_has "switch0: mac:0 initiates tx timeout"
ok "watchdog restart" wait_for 30 sh -c "[ \$(dmesg | grep -c 'switch0: restart_task') -gt $restarts ]"
ok "restart cleared the hang" wait_for 30 sh -c "[ \$(cat $S/hang) = N ]"
kill $PING 2>/dev/null; wait $PING 2>/dev/null

# Self test flag 0x40 restarts the switch on request.
restarts=$(klog_count "switch0: restart_task")
ok "self test 0x40 through the tool" $SWCTL selftest $P0 0x40
ok "self test 0x40 restarts" wait_for 30 sh -c "[ \$(dmesg | grep -c 'switch0: restart_task') -gt $restarts ]"

teardown
