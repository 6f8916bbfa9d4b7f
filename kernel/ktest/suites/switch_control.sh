#!/bin/bash
# ktest-smp: 2
# The control interfaces: private ioctls and netlink 31 through the 32-bit
# tool, and their refusal without CAP_NET_ADMIN.
. "$KTEST_SRC/kernel/ktest/suites/switch.inc"

port0_up

# The 32-bit control tool: ioctls and netlink 31.
ok "tool: type and switch name" sh -c "$SWCTL type $P0 | grep -q 'type=1 switch=switch0'"
ok "tool: index" sh -c "$SWCTL index $P0 | grep -q 'w0=0'"
ok "tool: port number" sh -c "$SWCTL portnum $P1 | grep -q 'w0=1'"
ok "tool: isolation group 3" $SWCTL isolate $P0 3
ok "isolation change logged" klog_has "set isolation from 0 to 3"
expect_eq "tool: isolation group 32 refused" 22 "$(exit_of $SWCTL isolate $P0 32)"
ok "tool: isolation group 0" $SWCTL isolate $P0 0
expect_eq "tool: register batch of 24" 24 "$($SWCTL regread switch0 0x100 24 | wc -l)"
ok "register values read in order" sh -c "$SWCTL regread switch0 0x100 2 | tr '\n' ' ' | grep -q '5a5a0100 5a5a0104'"
expect_eq "tool: register batch of 25 refused" 22 "$(exit_of $SWCTL regread switch0 0x100 25)"
ok "batch refusal logged" klog_has "no more than 10 reg read in one batch"
expect_eq "64-bit caller with a user address in a word: -EINVAL" 22 "$(exit_of $SWCTL64 type $P0)"
ok "64-bit caller without a user address works" sh -c "$SWCTL64 index $P0 | grep -q 'w0=0'"
ok "switch device 0x89FA: statistics units and chip identifiers" sh -c "$SWCTL raw switch0 0x89fa 0 0 | grep -q 'w0=1 w1=4294967295'"
ok "switch device 0x89F1: index" sh -c "$SWCTL raw switch0 0x89f1 0 0 | grep -q 'w0=0 '"
expect_eq "port sub-command 2 refused although 1 and 3 exist" 22 "$(exit_of $SWCTL raw $P0 0x89fe 2 0)"
ok "port sub-command 3 (flush of VLANs 1..2)" $SWCTL raw $P0 0x89fe 3 $(( 1 | 2 << 12 ))
ok "tool: netlink request answered by switch 0" sh -c "$SWCTL nl 0 3 1 | grep -q 'reply class=3 cmd=1 seq=77 w1=0 w2=2 w3=1'"
ok "netlink request reached the handler" knob_ge netlink_msgs 1
n=$(knob netlink_msgs)
ok "netlink request to every switch" sh -c "$SWCTL nl 0xffffffff 3 2 | grep -q 'reply class=3 cmd=2'"
expect_eq "netlink request for switch 7 goes unanswered" 110 "$(exit_of $SWCTL nl 7 3 1)"
ok "a 27-byte message is ignored" sh -c "$SWCTL nlshort 0 | grep -q 'no reply'"
expect_eq "ignored messages do not reach the handler" $((n + 1)) "$(knob netlink_msgs)"
ok "link flag off (sub-command 38)" $SWCTL link $P0 0
ok "carrier follows the link flag" wait_for 10 grep -q 0 /sys/class/net/$P0/carrier
ok "link flag on" $SWCTL link $P0 1
ok "carrier back" wait_for 10 grep -q 1 /sys/class/net/$P0/carrier

# Refused without CAP_NET_ADMIN.
ok "nobody may read the switch type" $NOBODY $SWCTL type $P0
expect_eq "nobody may not set isolation" 1 "$(exit_of $NOBODY $SWCTL isolate $P0 2)"
expect_eq "nobody may not set the link flag" 1 "$(exit_of $NOBODY $SWCTL link $P0 0)"
expect_eq "nobody may not read registers" 1 "$(exit_of $NOBODY $SWCTL regread switch0 0x100 1)"
n=$(knob netlink_msgs)
expect_eq "nobody's netlink request is refused" 1 "$(exit_of $NOBODY $SWCTL nl 0 3 1)"
expect_eq "refused request does not reach the handler" "$n" "$(knob netlink_msgs)"
ok "carrier kept after the refused request" grep -q 1 /sys/class/net/$P0/carrier

teardown
