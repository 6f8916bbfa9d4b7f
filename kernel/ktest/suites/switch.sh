#!/bin/bash
# ktest-smp: 2
# Switch ports as network devices: numbering, MTU and MAC rules, ping,
# ethtool, receive demultiplexing and bridge offload.
. "$KTEST_SRC/kernel/ktest/suites/switch.inc"

# Switch device and ports as network devices.
ok "switch device has no link layer (link/void)" sh -c "ip link show switch0 | grep -q link/void"
ok "port MTU range 68..L2 MTU" sh -c "ip -d link show $P0 | grep -q 'minmtu 68 maxmtu 1580'"
ok "MTU 1580 accepted" ip link set $P0 mtu 1580
ok "MTU 1581 refused" sh -c "! ip link set $P0 mtu 1581 2>/dev/null"
ok "MTU 67 refused" sh -c "! ip link set $P0 mtu 67 2>/dev/null"
ip link set $P0 mtu 1500
expect_eq "port L2 MTU 67 refused" 1 "$(exit_of sh -c "echo '0 67' > $S/port_l2mtu")"
expect_eq "port L2 MTU above the chip's frame less its overhead refused" 1 "$(exit_of sh -c "echo '0 1597' > $S/port_l2mtu")"
ok "port L2 MTU 1400" sh -c "echo '0 1400' > $S/port_l2mtu"
ok "the MTU range follows the L2 MTU" sh -c "ip -d link show $P0 | grep -q 'maxmtu 1400'"
ok "MTU 1401 now refused" sh -c "! ip link set $P0 mtu 1401 2>/dev/null"
ok "port L2 MTU back to 1580" sh -c "echo '0 1580' > $S/port_l2mtu"
expect_eq "first port MAC" 02:fc:00:00:00:01 "$(cat /sys/class/net/$P0/address)"
expect_eq "next port MAC is one higher" 02:fc:00:00:00:02 "$(cat /sys/class/net/$P1/address)"
ok "multicast MAC refused" sh -c "ip link set $P1 address 01:00:5e:00:00:01 2>&1 | grep -q 'Cannot assign requested address'"
ok "all-zero MAC refused" sh -c "! ip link set $P1 address 00:00:00:00:00:00 2>/dev/null"
ok "unicast MAC accepted" ip link set $P1 address 02:11:22:33:44:55
expect_eq "MAC changed" 02:11:22:33:44:55 "$(cat /sys/class/net/$P1/address)"

# Port numbering and the 128-entry tables.
ok "type 5 switch probes" sh -c "echo '5 3' > $D/probe"
expect_eq "type 5 numbers listed port 3 as 4" 4 "$(awk '{ print $1 }' $D/switch1/ports)"
expect_eq "port 127 of type 5 (128 after +1) fails the init" 1 \
  "$(exit_of sh -c "echo '5 127' > $D/probe")"
ok "the refused init leaves no switch" test ! -e $D/switch2
expect_eq "port 128 fails the init" 1 "$(exit_of sh -c "echo '1 128' > $D/probe")"
expect_eq "a duplicate port number fails the init" 1 "$(exit_of sh -c "echo '1 2 2' > $D/probe")"
expect_eq "a type outside the known list fails" 1 "$(exit_of sh -c "echo '40 0' > $D/probe")"
ok "unknown switch type logged" klog_has "unknown switch type 40"
ok "the type 5 switch is removed" sh -c "echo 1 > $D/remove"
expect_eq "96 transmit buffers (not a power of 2) refused" 1 "$(exit_of sh -c "echo '1/96 0' > $D/probe")"
ok "the refusal logged" klog_has "switch: tx_buffer_count must be power of 2"
ok "128 transmit buffers accepted" sh -c "echo '1/128 0' > $D/probe"
ok "and removed again" sh -c "echo 1 > $D/remove"
ok "a switch whose first MAC ends in ff" sh -c "echo '1 mac=02:fc:00:00:01:ff 0 1' > $D/probe"
expect_eq "the next port's MAC carries into the byte above" 02:fc:00:00:02:00 \
  "$(cat /sys/class/net/$(awk '$1 == 1 { print $2 }' $D/switch1/ports)/address)"
ok "and removed again" sh -c "echo 1 > $D/remove"
ok "a switch of device-less ports only" sh -c "echo '1 0x1000000 0x1000001' > $D/probe"
expect_eq "its ports have no network device" "0 - 1 -" "$(tr '\n' ' ' < $D/switch1/ports | sed 's/ $//')"
ok "they count as ports" klog_has "switch1: max_tx_buffers_per_port=32, tx_buffer_count=64, cpu_port_count=1, stat_count=1, port_count=2"
ok "and removed again" sh -c "echo 1 > $D/remove"

# Ping through a port.
port0_up

# ethtool.
ok "ethtool -i driver" sh -c "ethtool -i $P0 | grep -q '^driver: switch$'"
ok "ethtool -i version" sh -c "ethtool -i $P0 | grep -q '^version: 1.0$'"
ok "ethtool -i bus-info" sh -c "ethtool -i $P0 | grep -q '^bus-info: 00:00.0 switch0 0$'"
ok "drvinfo reserved words (32-bit tool)" sh -c "$SWCTL drvinfo $P0 | grep -q 'marker=afaf4554 caps=00000000 l2mtu=1580'"
ethtool -S $P0 > /tmp/stats
expect_eq "ethtool -S has 110 slots" 110 "$(tail -n +2 /tmp/stats | wc -l)"
ok "statistics flags first" sh -c "sed -n 2p /tmp/stats | grep -q 'flags_0:'"
for n in "rx byte" "tx byte" "rx packet" "tx packet" "driver rx packet" "driver tx byte"; do
  ok "counter '$n' named" grep -q "^ *$n: " /tmp/stats
done
ok "unsupported counter left unnamed" sh -c "! grep -q 'rx broadcast' /tmp/stats"
ok "chip counted the transmitted packets" sh -c "awk -F': ' '/^ *tx packet:/ { exit !(\$2 >= 3) }' /tmp/stats"
ok "driver counted the received packets" sh -c "awk -F': ' '/^ *driver rx packet:/ { exit !(\$2 >= 3) }' /tmp/stats"
ok "ip -s link reads the chip counters" sh -c "ip -s link show $P0 | awk 'f { exit !(\$2 >= 3) } /TX:/ { f = 1 }'"
ok "ethtool -t runs the port self test" ethtool -t $P0
ok "self test logged the port state" klog_has "port self test $P0"
ok "self test dumped the managed PHY" klog_has "fakephy_dump: $P0"
ok "ethtool link from the PHY" sh -c "ethtool $P0 | grep -q 'Link detected: yes'"
ok "ethtool speed from the PHY" sh -c "ethtool $P0 | grep -q 'Speed: 1000Mb/s'"

# Receive demultiplexing.
echo 200 > $S/rx_force
echo Y > $S/rx_force_on
ping -c 2 -W 1 10.9.0.2 >/dev/null 2>&1
ok "number 200 names port 72, which does not exist: dropped with a message" \
  wait_for 10 klog_has "switch0: invalid switch port num 72"
echo 0x80 > $S/rx_force
ok "number 0x80 keeps the low 7 bits: port 0" ping -c 2 -W 5 10.9.0.2
echo 0xffffffff > $S/rx_force
expect_eq "0xFFFFFFFF drops" 1 "$(exit_of ping -c 2 -W 1 10.9.0.2)"
echo N > $S/rx_force_on
ok "ping again after the override" ping -c 2 -W 5 10.9.0.2
echo Y > $S/fast_rx
ok "ping with receive through the pool-buffer path" ping -c 2 -W 5 10.9.0.2
ok "frames took that path" knob_ge fast_rx_count 2
echo 200 > $S/rx_force
echo Y > $S/rx_force_on
n=$(klog_count "invalid switch port num 72")
ping -c 1 -W 1 10.9.0.2 >/dev/null 2>&1
ok "the pool-buffer path keeps the low 7 bits and drops an unknown port" \
  wait_for 10 sh -c "[ \$(dmesg | grep -c 'invalid switch port num 72') -gt $n ]"
echo N > $S/rx_force_on
echo N > $S/fast_rx

# Bridge offload reaches the chip.
ip link add br0 type bridge
# No IPv6 on the bridge or the port: their own multicast joins would reach
# the chip as MDB entries of their own and race the one added below.
for d in br0 $P1; do echo 1 > /proc/sys/net/ipv6/conf/$d/disable_ipv6; done
ip link set $P1 master br0
ip link set br0 up
ip link set $P1 up
bridge fdb add 02:aa:bb:cc:dd:ee dev $P1 master static
ok "bridge fdb add reaches the chip" wait_for 10 knob_ge fdb_add 1
expect_eq "FDB entry for port 1" 1 "$(knob fdb_last_port)"
expect_eq "FDB entry without VLAN goes as VLAN 1" 1 "$(knob fdb_last_vid)"
bridge fdb del 02:aa:bb:cc:dd:ee dev $P1 master static
ok "bridge fdb del reaches the chip" wait_for 10 knob_ge fdb_del 1
ok "bridge mdb add" bridge mdb add dev br0 port $P1 grp 239.1.1.1 permanent
ok "MDB add reaches the chip" wait_for 10 knob_ge mdb_add 1
expect_eq "MDB entry is IPv4" 0x00000800 "$(knob mdb_last_proto)"
ok "bridge mdb del" bridge mdb del dev br0 port $P1 grp 239.1.1.1 permanent
ok "MDB delete reaches the chip" wait_for 10 knob_ge mdb_del 1
ok "mcast_router 2" bridge link set dev $P1 mcast_router 2
ok "multicast router on reaches the chip" wait_for 10 sh -c "[ \$(cat $S/mrouter_last) = 1 ]"
calls=$(knob mrouter_calls)
ok "mcast_router 0" bridge link set dev $P1 mcast_router 0
ok "multicast router off reaches the chip" wait_for 10 sh -c "[ \$(cat $S/mrouter_calls) -gt $calls ] && [ \$(cat $S/mrouter_last) = 0 ]"

teardown
