#!/bin/bash
# VANTELAT between an inside network and remotes on a shared segment: one
# external port for every remote of an endpoint, any remote gets in, the
# mapping ends with the connections, namespaces keep their own records, and
# a narrowed port range never hands an endpoint's port to another one.
. "$KTEST_SRC/kernel/ktest/lib.sh"
PEER=$KTEST_SRC/kernel/xt_vantel/tests/udp_peer.py
export XTABLES_LIBDIR=$KTEST_BIN/xtables:/usr/lib/x86_64-linux-gnu/xtables
IPT=${KTEST_IPTABLES:-iptables}
T=/tmp/vantel
mkdir -p $T
modprobe nf_conntrack_netlink && modprobe nf_nat && modprobe iptable_nat && modprobe veth && modprobe bridge ||
  fail "Debian modules"
load_module xt_vantel || { fail "insmod xt_vantel"; finish; }

# The segment: a bridge in the initial namespace with the routers' WAN
# sides and three remotes.
ip link add br0 type bridge
ip link set br0 up
n() { ip netns exec "$@"; }
attach() {  # attach NS IFNAME ADDR/LEN
  ip link add "$2" netns "$1" type veth peer name "p-$1-$2"
  ip link set "p-$1-$2" master br0 up
  n "$1" ip addr add "$3" dev "$2"
  n "$1" ip link set "$2" up
}
for r in r1 r2 r3; do ip netns add $r; n $r ip link set lo up; done
attach r1 eth0 203.0.113.11/24
attach r2 eth0 203.0.113.12/24
attach r3 eth0 203.0.113.13/24
# router NAME WAN_ADDR INSIDE_NS: a router with an inside host 192.168.1.2.
router() {
  ip netns add "$1"
  ip netns add "$3"
  n "$1" ip link set lo up
  n "$3" ip link set lo up
  attach "$1" wan0 "$2/24"
  n "$1" ip link add lan0 type veth peer name eth0 netns "$3"
  n "$1" ip addr add 192.168.1.1/24 dev lan0
  n "$1" ip link set lan0 up
  n "$3" ip addr add 192.168.1.2/24 dev eth0
  n "$3" ip link set eth0 up
  n "$3" ip route add default via 192.168.1.1
  n "$1" sysctl -qw net.ipv4.ip_forward=1
  n "$1" sysctl -qw net.netfilter.nf_conntrack_events=1 2>/dev/null
  n "$1" $IPT -t nat -A PREROUTING -i wan0 -p udp -j VANTELAT
  n "$1" $IPT -t nat -A POSTROUTING -o wan0 -p udp -j VANTELAT "${@:4}"
}
router rt 203.0.113.1 in
router rt2 203.0.113.2 in2
ok "rule listed with its target" sh -c "ip netns exec rt $IPT -t nat -S POSTROUTING | grep -q -- '-j VANTELAT'"
for r in r1 r2 r3; do n $r socat -u UDP-RECV:7000 /dev/null & done

# ext_port NS SPORT DST: the external port of the flow from 192.168.1.2:SPORT to DST.
ext_port() {
  n "$1" conntrack -L -p udp -s 192.168.1.2 --sport "$2" -d "$3" 2>/dev/null |
    sed -n 's/.* src=[0-9.]* dst=[0-9.]* sport=[0-9]* dport=[0-9]* .*src=[0-9.]* dst=[0-9.]* sport=[0-9]* dport=\([0-9]*\).*/\1/p' | head -n 1
}
has_ext() { [ -n "$(ext_port "$@")" ]; }
# knock NS DST PORT WORD: a remote sends WORD to DST:PORT.
knock() { echo "$4" | n "$1" socat -u - "UDP-SENDTO:$2:$3"; }

# --- one external port to both remotes; a third remote gets in.
n in python3 $PEER $T/in.log 60 5000=203.0.113.11:7000,203.0.113.12:7000 &
INP=$!
wait_for 30 grep -q ready $T/in.log || fail "inside peer ready"
wait_for 20 has_ext rt 5000 203.0.113.12
expect_eq "flow to r1 keeps the free source port" 5000 "$(ext_port rt 5000 203.0.113.11)"
expect_eq "flow to r2 leaves with the same port" 5000 "$(ext_port rt 5000 203.0.113.12)"
knock r3 203.0.113.1 5000 knock-r3
wait_for 20 grep -q "^5000 203.0.113.13:[0-9]* knock-r3" $T/in.log && pass "an unrelated remote gets in" ||
  fail "an unrelated remote gets in" "$(cat $T/in.log)"
n rt conntrack -L -p udp 2>/dev/null | grep -q "src=203.0.113.13 dst=203.0.113.1 .* src=192.168.1.2 dst=203.0.113.13 sport=5000" &&
  pass "the inbound connection is mapped to the endpoint" || fail "inbound connection"

# --- equal private addresses behind another router stay apart.
n in2 python3 $PEER $T/in2.log 60 5000=203.0.113.12:7000 &
IN2P=$!
wait_for 30 grep -q ready $T/in2.log || fail "second inside peer ready"
wait_for 20 has_ext rt2 5000 203.0.113.12
expect_eq "the other namespace maps its own endpoint" 5000 "$(ext_port rt2 5000 203.0.113.12)"
knock r3 203.0.113.1 5000 again-rt
knock r3 203.0.113.2 5000 again-rt2
wait_for 20 grep -q "knock-r3\|again-rt" $T/in.log
wait_for 20 grep -q "^5000 203.0.113.13:[0-9]* again-rt$" $T/in.log && pass "first router's mapping survives" ||
  fail "first router's mapping survives" "$(cat $T/in.log)"
wait_for 20 grep -q "^5000 203.0.113.13:[0-9]* again-rt2" $T/in2.log && pass "second router maps to its own inside" ||
  fail "second router maps to its own inside" "$(cat $T/in2.log)"
grep -q again-rt2 $T/in.log && fail "traffic crossed namespaces"

# --- destroy events end the mapping: no inbound mapping afterwards.
n rt conntrack -E -e DESTROY -p udp > $T/events.log 2>&1 &
EVP=$!
sleep 0.5  # conntrack -E subscribes at once; a late start only misses lines
n rt conntrack -D -p udp > /dev/null 2>&1
wait_for 20 grep -q "DESTROY.*src=192.168.1.2" $T/events.log && pass "destroy events seen" || fail "destroy events seen"
kill $EVP 2>/dev/null
knock r3 203.0.113.1 5000 after-destroy
sleep 2  # nothing is expected to arrive; this only gives it the chance
grep -q after-destroy $T/in.log && fail "no mapping after the destroy event" || pass "no mapping after the destroy event"
n rt conntrack -L -p udp 2>/dev/null | grep -q "src=203.0.113.13 dst=203.0.113.1 .*dport=5000 .*src=192.168.1.2" &&
  fail "inbound after destroy was mapped" || pass "inbound after destroy not mapped"
kill $INP $IN2P 2>/dev/null
wait $INP $IN2P 2>/dev/null

# --- a narrowed range: two ports for three endpoints; the third gets the
# ordinary mapping and neither holder loses its port.
n rt $IPT -t nat -R POSTROUTING 1 -o wan0 -p udp -j VANTELAT --to-ports 40000-40001
n rt conntrack -D -p udp > /dev/null 2>&1
: > $T/in.log
n in python3 $PEER $T/in.log 60 6001=203.0.113.11:7000 &
INP=$!
wait_for 30 grep -q ready $T/in.log
wait_for 20 has_ext rt 6001 203.0.113.11
n in python3 $PEER $T/in-b.log 60 6002=203.0.113.11:7000 &
INP2=$!
wait_for 30 grep -q ready $T/in-b.log
wait_for 20 has_ext rt 6002 203.0.113.11
n in python3 $PEER $T/in-c.log 60 6003=203.0.113.11:7000 &
INP3=$!
wait_for 30 grep -q ready $T/in-c.log
wait_for 20 has_ext rt 6003 203.0.113.11
p1=$(ext_port rt 6001 203.0.113.11)
p2=$(ext_port rt 6002 203.0.113.11)
p3=$(ext_port rt 6003 203.0.113.11)
expect_eq "first endpoint gets the range's first port" 40000 "$p1"
expect_eq "second endpoint gets the next" 40001 "$p2"
case "$p3" in 40000|40001|"") fail "third endpoint takes no held port" "got '$p3'" ;; *) pass "third endpoint gets an ordinary mapping ($p3)" ;; esac
knock r3 203.0.113.1 40000 to-40000
knock r3 203.0.113.1 40001 to-40001
wait_for 20 grep -q "^6001 203.0.113.13:[0-9]* to-40000" $T/in.log && pass "port 40000 still reaches its endpoint" ||
  fail "port 40000 still reaches its endpoint"
wait_for 20 grep -q "^6002 203.0.113.13:[0-9]* to-40001" $T/in-b.log && pass "port 40001 still reaches its endpoint" ||
  fail "port 40001 still reaches its endpoint"
grep -q "to-4000" $T/in-c.log && fail "third endpoint received another endpoint's traffic"
dmesg | grep -q "vantel_do_snat: no free port" && pass "logged: no free port" || fail "logged: no free port"
kill $INP $INP2 $INP3 2>/dev/null
wait $INP $INP2 $INP3 2>/dev/null

# --- TCP at the source mapping is dropped; the rules go and the module unloads.
n rt $IPT -t nat -I POSTROUTING 1 -o wan0 -p tcp -j VANTELAT
n r1 socat -u TCP-LISTEN:8000,reuseaddr /dev/null &
sleep 0.5
n in timeout 5 socat -u /dev/null TCP:203.0.113.11:8000,connect-timeout=3 && fail "TCP through the target" ||
  pass "TCP at POSTROUTING is dropped"
dmesg | grep -q "vantel_do_snat: endpoint-independent-nat supports only udp" && pass "logged: only udp" ||
  fail "logged: only udp"
for r in rt rt2; do n $r $IPT -t nat -F; done
ok "module unloads once its rules are gone" rmmod xt_vantel
finish
