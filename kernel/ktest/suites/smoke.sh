#!/bin/bash
# The harness itself: the guest sees the host's tools, writes where it
# should, and loads Debian's modules through modprobe.
. "$KTEST_SRC/kernel/ktest/lib.sh"
ok "host tools visible" command -v ip tshark iptables
ok "tmp writable" touch /tmp/x
ok "share writable" touch "$KTEST_SHARE/x"
ok "modprobe veth" modprobe veth
ok "veth pair" ip link add ka type veth peer name kb
ok "veth removed" ip link del ka
ok "our modules present" test -d "$KTEST_MODULES"
finish
