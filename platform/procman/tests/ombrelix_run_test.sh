#!/usr/bin/env bash
# `./ombrelix run` as root: the router in its own network namespace answers,
# from the host's side of the veth pair, every command the README's first
# section shows; SIGINT then stops it and leaves no namespace, nft table or
# process behind.
#
#   ombrelix_run_test.sh <bindir> <source top>
#
# The "host" is a network namespace of this test's own, so nothing lands on
# the machine's network. Exit 77 (skipped): not root, or a router of
# `./ombrelix run` is running (the namespaces of the router are fixed names).
set -u
BIN=$1
TOP=$2
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root (network namespaces)"
  exit 77
fi
if [ -z "${OMB_RUN_TEST_HOST:-}" ]; then
  OMB_RUN_TEST_HOST=1 exec unshare --net -- bash "$0" "$@"
fi
# One such test at a time, also across builds tested at once (the sanitizer
# and the plain build's suites): the others wait here.
mkdir -p /run/lock
exec 8>/run/lock/ombrelix-run-test.lock
if ! flock -w 200 8; then
  echo "FAIL: another test of ./ombrelix run held its lock for 200 s"
  exit 1
fi
if ! flock -n /run/lock/ombrelix-run.lock true; then
  echo "skipped: a router of ./ombrelix run is running"
  exit 77
fi

# Jobs in their own process groups: a background job of a shell without job
# control ignores SIGINT, and the router must get the Ctrl-C.
set -m
ip link set lo up
DIR=$(mktemp -d /tmp/ombrelix-run-test-XXXXXX)
ROOT=$DIR/root
FAILED=""
RUN_PID=""
PEERS=""

zcon() { OMBRELIX_ROOT=$ROOT "$BIN/zcon" "$@"; }
pass() { echo "PASS: $1"; }
fail() {
  echo "FAIL: $1"
  FAILED="$FAILED
  $1"
}
# until_ok SECONDS COMMAND...: true once COMMAND succeeds, trying every 0.2 s.
until_ok() {
  local end=$((SECONDS + $1))
  shift
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# The processes that belong to the router of this test: every one with its
# runtime root.
router_pids() {
  local p
  for p in /proc/[0-9]*; do
    if { tr '\0' '\n' <"$p/environ" | grep -qx "OMBRELIX_ROOT=$ROOT" ||
      tr '\0' ' ' <"$p/cmdline" | grep -q -- "--root $ROOT "; } 2>/dev/null; then
      echo "${p#/proc/}"
    fi
  done
}

cleanup() {
  local p
  for p in $PEERS; do kill -KILL "$p" 2>/dev/null; done
  if [ -n "$RUN_PID" ] && kill -0 "$RUN_PID" 2>/dev/null; then
    kill -TERM "$RUN_PID"
    until_ok 60 bash -c "! kill -0 $RUN_PID"
  fi
  # What a failed stop left: the router's own processes and namespaces.
  for p in $(router_pids); do kill -KILL "$p" 2>/dev/null; done
  for ns in ombrelix ombrelix-wan; do
    [ -e "/run/netns/$ns" ] || continue
    for p in $(ip netns pids "$ns"); do kill -KILL "$p" 2>/dev/null; done
    ip netns delete "$ns"
  done
  rm -rf "$DIR"
}
trap cleanup EXIT

SECONDS=0
OMBRELIX_BIN=$BIN OMBRELIX_ROOT=$ROOT "$TOP/ombrelix" run >"$DIR/run.log" 2>&1 8>&- &
RUN_PID=$!
router_log() {
  echo "--- ./ombrelix run:"
  tail -n 80 "$DIR/run.log"
}

# The router is up once the host reaches it and its bus, on the shared
# runtime root, lists the services (zcon list from the host).
SERVICES="netstub logservice discovery resolver snmp velcache upnp graphing"
missing_services() {
  local list s
  list=$(zcon list 2>&1)
  for s in $SERVICES; do
    echo "$list" | grep -qw "$s" || echo -n " $s"
  done
}
router_up() { ping -c 1 -W 1 10.88.0.1 && [ -z "$(missing_services)" ]; }
if ! until_ok 90 router_up; then
  fail "the router answers and zcon list shows its services (missing:$(missing_services))"
  router_log
  exit 1
fi
pass "the router answers and zcon list shows its services (after ${SECONDS}s)"

# What the README turns on: the graphs of every interface, DNS for remote
# clients (with one static entry to ask for), the SNMP agent, the web proxy,
# UPnP on ether1 with ether2 as the external interface.
zcon 164,3 add >/dev/null
zcon 14,2 set bool:3=true >/dev/null
zcon 14,3 add str:1=router.lan ip:5=10.88.0.1 >/dev/null
zcon 34 set bool:1=true >/dev/null
zcon 96,1 set bool:1=true >/dev/null
# (The network service's ids of ether1 and ether2 are their interface indexes,
# 2 and 3.)
zcon 162,0 set bool:1=true >/dev/null
zcon 162,0 add u32:1=2 u32:2=2 >/dev/null
zcon 162,0 add u32:1=3 u32:2=1 >/dev/null

# The peers on the host side: an origin for the proxy, lldpd on omb0.
mkdir -p "$DIR/origin" "$DIR/lldpd"
chmod 0755 "$DIR" "$DIR/lldpd"
echo "hello from the origin" >"$DIR/origin/hello.txt"
python3 -m http.server 8000 --bind 10.88.0.2 --directory "$DIR/origin" >"$DIR/origin.log" 2>&1 &
PEERS="$PEERS $!"
echo "configure lldp tx-interval 1" >"$DIR/lldpd/lldpd.conf"
lldpd -d -u "$DIR/lldpd/lldpd.socket" -I omb0 -O "$DIR/lldpd/lldpd.conf" >"$DIR/lldpd/lldpd.log" 2>&1 &
PEERS="$PEERS $!"

dig_ok() { [ "$(dig +short +time=1 +tries=1 @10.88.0.1 router.lan A)" = 10.88.0.1 ]; }
dig_show() { dig +time=1 +tries=1 @10.88.0.1 router.lan A; }
graphs_ok() {
  curl -sf -m 5 -o "$DIR/graphs.html" http://10.88.0.1/graphs/ && grep -q ether1 "$DIR/graphs.html" &&
    grep -q ether2 "$DIR/graphs.html"
}
graphs_show() { curl -s -m 5 -o /dev/null -w 'HTTP %{http_code}\n' http://10.88.0.1/graphs/; }
# The system group and the interfaces' names (numeric: no MIB files needed).
snmp_ok() {
  snmpwalk -On -v2c -c quimbo -t 1 -r 0 10.88.0.1 1.3.6.1.2.1.1 2>&1 | grep -q "^.1.3.6.1.2.1.1.1.0 = STRING" &&
    snmpwalk -On -v2c -c quimbo -t 1 -r 0 10.88.0.1 1.3.6.1.2.1.2.2.1.2 2>&1 | grep -q '"ether1"'
}
snmp_show() { snmpwalk -v2c -c quimbo -t 1 -r 0 10.88.0.1 2>&1 | head -20; }
proxy_ok() { [ "$(curl -sf -m 5 -x 10.88.0.1:8080 http://10.88.0.2:8000/hello.txt)" = "hello from the origin" ]; }
proxy_show() { curl -s -m 5 -x 10.88.0.1:8080 -o /dev/null -w 'HTTP %{http_code}\n' http://10.88.0.2:8000/hello.txt; }
# -i: the external address is a private one, which upnpc takes for "not
# connected" otherwise.
upnp_ok() {
  upnpc -m omb0 -i -s >"$DIR/upnpc.txt" 2>&1 && grep -q "Status : Connected" "$DIR/upnpc.txt" &&
    grep -q "ExternalIPAddress = 10.89.0.1" "$DIR/upnpc.txt"
}
upnp_show() { zcon 20,0 getall | grep -E "STD_ID|0x10006"; upnpc -m omb0 -i -s 2>&1 | tail -n 12; }
lldp_ok() { lldpcli -u "$DIR/lldpd/lldpd.socket" show neighbors 2>&1 | grep -q "PortID:.*ether1"; }
lldp_show() { lldpcli -u "$DIR/lldpd/lldpd.socket" show neighbors 2>&1; tail -n 5 "$DIR/lldpd/lldpd.log"; }

# Every check waits for its answer at the same time; each one's output on
# failure is printed after all have ended.
CHECKS="dig:dig_@10.88.0.1 graphs:curl_http://10.88.0.1/graphs/ snmp:snmpwalk_-v2c_-c_quimbo_10.88.0.1
  proxy:curl_-x_10.88.0.1:8080 upnp:upnpc_-s lldp:lldpcli_show_neighbors"
waiters=""
for c in $CHECKS; do
  name=${c%%:*}
  ( if until_ok 90 "${name}_ok"; then echo "ok after ${SECONDS}s" >"$DIR/check.$name"; else
      "${name}_show" >"$DIR/check.$name" 2>&1; fi ) &
  waiters="$waiters $!"
done
# shellcheck disable=SC2086
wait $waiters
for c in $CHECKS; do
  name=${c%%:*}
  what=${c#*:}
  what=${what//_/ }
  if grep -q "^ok after" "$DIR/check.$name"; then pass "$what ($(cat "$DIR/check.$name"))"; else
    fail "$what"
    sed 's/^/    /' "$DIR/check.$name"
  fi
done

for p in $PEERS; do kill -KILL "$p" 2>/dev/null; done
PEERS=""

# Ctrl-C: everything stops, nothing is left.
kill -INT "$RUN_PID"
stop_at=$SECONDS
if until_ok 60 bash -c "! kill -0 $RUN_PID"; then
  wait "$RUN_PID"
  rc=$?
  RUN_PID=""
  if [ "$rc" = 0 ] || [ "$rc" = 130 ]; then pass "stopped by SIGINT (in $((SECONDS - stop_at))s)"; else fail "stopped by SIGINT: exit $rc"; fi
else
  fail "stopped by SIGINT within 60 s"
fi
left=""
for ns in ombrelix ombrelix-wan; do [ -e "/run/netns/$ns" ] && left="$left namespace:$ns"; done
ip netns list | grep -qw ombrelix && left="$left namespace-listed"
[ -z "$(nft list tables 2>/dev/null)" ] || left="$left nft:$(nft list tables | tr '\n' ' ')"
ip link show omb0 >/dev/null 2>&1 && left="$left link:omb0"
pids=$(router_pids)
[ -z "$pids" ] || left="$left processes:$(for p in $pids; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
if [ -z "$left" ]; then pass "nothing left"; else fail "left behind:$left"; fi

if [ -n "$FAILED" ]; then
  echo "failed:$FAILED"
  router_log
  exit 1
fi
echo "all passed"
