# Shared by the packet engine's guest suites: loads the module and makes
# two veth pairs in the initial namespace. va - vb carry generated traffic
# (IPv4 and IPv6); vc - vd stay silent for the receive counters (no
# addresses, IPv6 off).
MV=$KTEST_BIN/mvctl
FF=$KTEST_SRC/kernel/morvane/tests/footer_frames.py
T=/tmp/morvane
mkdir -p $T
U4="udp4 02:00:00:00:00:0b 02:00:00:00:00:0a 10.50.0.1 10.50.0.2 4000 5000"
U6="udp6 02:00:00:00:00:0b 02:00:00:00:00:0a fd50::1 fd50::2 4001 5001"
T4="tcp4 02:00:00:00:00:0b 02:00:00:00:00:0a 10.50.0.1 10.50.0.2 4002 80"
load_module morvane || { fail "insmod morvane"; finish; }
ok "device node" test -c /dev/morvane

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

