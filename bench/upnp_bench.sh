#!/usr/bin/env bash
# UPnP gateway: port mappings and search answers of our `upnp` against
# Debian's miniupnpd (nftables build), in one run on the same set-up.
#
#   sudo bench/upnp_bench.sh [BUILD_DIR] [MAPPINGS] [SEARCHES]
#
# Each gateway gets a router namespace of its own with the same interfaces
# (lan0 192.168.77.1/24 to a client namespace, wan0 20.77.0.1/24) and runs
# pinned to one core (taskset, the same core for both, one after the
# other): miniupnpd with its nft tables, and our upnp with the stand-ins
# the tests use, all on that core: netstub as the network service 20 over
# the router namespace's kernel (its [20,5] NAT rules are real nft DNAT
# rules of its table `ip ombrelix-netstub`), faketable as the identity
# service 65 and the disk service 79. The client (python3-miniupnpc and a
# raw-socket search burst, bench/upnp_bench_client.py) runs in the client
# namespace on another core and counts at its end:
#   - AddPortMapping then DeletePortMapping of one mapping, MAPPINGS times:
#     pairs per second;
#   - SEARCHES M-SEARCH ssdp:all (MX 1) sent back to back: answer datagrams
#     per second, from the first search sent to the last answer received.
# netstub runs one nft process per rule change (two per mapping pair),
# where miniupnpd talks to the kernel itself; UPNP_BENCH_NFT=0 hides nft
# from netstub (a mount namespace of its own with /bin/false in nft's
# place), so it keeps the rules without applying them and the figure shows
# the program's own share. UPNP_BENCH_ONLY=ours (or mini) runs one side.
# Our search rate limit is lifted for the run (UPNP_BENCH_NO_SEARCH_LIMIT=1,
# a benchmark-only setting). miniupnpd is installed on demand without
# starting its system daemon (policy-rc.d refuses every start).
set -euo pipefail
BUILD=${1:-build}
MAPPINGS=${2:-1000}
SEARCHES=${3:-200}
CORE=${UPNP_BENCH_CORE:-2}
CLIENT_CORE=${UPNP_BENCH_CLIENT_CORE:-4}
HERE=$(cd "$(dirname "$0")" && pwd)
TOP=$(cd "$HERE/.." && pwd)
BIN=$(cd "$BUILD/bin" && pwd)
PY=/usr/bin/python3
CLIENT="$HERE/upnp_bench_client.py"

[ "$(id -u)" = 0 ] || { echo "needs root (namespaces, nft)"; exit 1; }
if ! command -v miniupnpd >/dev/null; then
  # Keep the package's daemon from starting on the host.
  restore=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    restore=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends miniupnpd-nftables >/dev/null
  [ -n "$restore" ] && rm -f /usr/sbin/policy-rc.d
fi
$PY -c 'import miniupnpc' 2>/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends python3-miniupnpc >/dev/null
}

TAG=ub$$
WORK=$(mktemp -d /tmp/upnp-bench-XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in r-mini c-mini r-ours c-ours; do ip netns del "$TAG$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Router namespace $1r-<name>, client namespace $1c-<name>.
make_pair() {
  local r=$TAG"r-$1" c=$TAG"c-$1"
  ip netns add "$r"
  ip netns add "$c"
  ip -n "$r" link set lo up
  ip -n "$c" link set lo up
  ip link add "${TAG}l$1" type veth peer name "${TAG}k$1"
  ip link set "${TAG}l$1" netns "$r" name lan0
  ip link set "${TAG}k$1" netns "$c" name cl0
  ip -n "$r" addr add 192.168.77.1/24 dev lan0
  ip -n "$r" link set lan0 up
  ip -n "$r" link add wan0 type veth peer name wanp
  ip -n "$r" addr add 20.77.0.1/24 dev wan0
  ip -n "$r" link set wan0 up
  ip -n "$r" link set wanp up
  ip -n "$r" route add default via 20.77.0.254
  ip -n "$c" addr add 192.168.77.2/24 dev cl0
  ip -n "$c" link set cl0 up
  ip -n "$c" route add default via 192.168.77.1
}

wait_for() {  # tries (tenths of a second), command...
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

client() {  # name, then the client's arguments
  local c=$TAG"c-$1"; shift
  ip netns exec "$c" taskset -c "$CLIENT_CORE" $PY "$CLIENT" "$@"
}

start_mini() {
  local r=$TAG"r-mini" d=$WORK/mini
  mkdir -p "$d"
  cat > "$d/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=lan0
http_port=2828
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
notify_interval=3570
uuid=3f4a1c20-5b6d-4e7f-8a9b-0c1d2e3f4a5b
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
upnp_forward_chain=forward_miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  cat > "$d/init.nft" <<'NFT'
table inet miniupnpd {
  chain forward { type filter hook forward priority 0; policy accept; jump forward_miniupnpd; }
  chain forward_miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
NFT
  ip netns exec "$r" nft -f "$d/init.nft"
  ip netns exec "$r" taskset -c "$CORE" miniupnpd -f "$d/miniupnpd.conf" -d -P "$d/pid" > "$d/log" 2>&1 &
  PIDS+=($!)
  wait_for 100 grep -q "HTTP listening" "$d/log" || { cat "$d/log"; exit 1; }
}

zc() { "$BIN/zcon" --timeout 5000 "$@"; }
std_id() { zc "$@" | sed -n 's/.*STD_ID u32 = \([0-9]*\).*/\1/p' | head -1; }

start_ours() {
  local r=$TAG"r-ours" d=$WORK/ours
  mkdir -p "$d/root/zelu/etc/upnp"
  cp -r "$TOP/services/upnp/etc/." "$d/root/zelu/etc/upnp/"
  export OMBRELIX_ROOT=$d/root ZL_NOLEAVE=1
  # netstub publishes the router namespace's links and addresses; the
  # peer end of wan0 is no router interface.
  echo "exclude wanp" > "$d/root/zelu/etc/netstub"
  local nostub=()
  [ "${UPNP_BENCH_NFT:-1}" = 1 ] ||
    nostub=(unshare -m sh -c 'mount --bind /bin/false /usr/sbin/nft && exec "$0" "$@"')
  ZL_SERVICE=20 ip netns exec "$r" taskset -c "$CORE" "${nostub[@]}" "$BIN/netstub" > "$d/netstub.log" 2>&1 &
  PIDS+=($!)
  wait_for 200 zc 20,5 getall || { cat "$d/netstub.log"; exit 1; }
  echo '{"root": 0, "tables": [{"handler": 0, "record": {}}]}' > "$d/fixture65.json"
  echo '{"root": 0, "tables": [{"handler": 0, "record": {}}, {"handler": 1}]}' > "$d/fixture79.json"
  for s in 65 79; do
    ZL_SERVICE=$s ip netns exec "$r" taskset -c "$CORE" "$BIN/faketable" --fixture "$d/fixture$s.json" \
      > "$d/fake$s.log" 2>&1 &
    PIDS+=($!)
    wait_for 100 zc "$s,0" get || { cat "$d/fake$s.log"; exit 1; }
  done
  zc 65 set str:1=BENCHID >/dev/null
  # netstub's [20,0] ids are the kernel's interface indexes.
  local lan wan
  lan=$(ip netns exec "$r" cat /sys/class/net/lan0/ifindex)
  wan=$(ip netns exec "$r" cat /sys/class/net/wan0/ifindex)
  wait_for 100 sh -c "'$BIN/zcon' --timeout 5000 20,1 getall | grep -q '^0x1 ip = 20.77.0.1\$'" ||
    { echo "netstub lists no WAN address"; exit 1; }
  UPNP_BENCH_NO_SEARCH_LIMIT=1 ip netns exec "$r" taskset -c "$CORE" "$BIN/upnp" > "$d/upnp.log" 2>&1 &
  PIDS+=($!)
  wait_for 100 zc 162,0 get || { cat "$d/upnp.log"; exit 1; }
  zc 162,0 add u32:1="$lan" u32:2=2 >/dev/null
  zc 162,0 add u32:1="$wan" u32:2=1 >/dev/null
  zc 162,0 set bool:1=true >/dev/null
  wait_for 100 grep -q "start int: lan0" "$d/upnp.log" || { cat "$d/upnp.log"; exit 1; }
}

make_pair mini
make_pair ours
start_mini
start_ours

echo "== UPnP gateway benchmark: $MAPPINGS mapping pairs, $SEARCHES searches; gateways on core $CORE," \
  "client on core $CLIENT_CORE; load average $(cut -d' ' -f1-3 /proc/loadavg)"
results=()
for gw in ${UPNP_BENCH_ONLY:-mini ours}; do
  m=$(client "$gw" mappings "$MAPPINGS")
  s=$(client "$gw" search "$SEARCHES" 192.168.77.1)
  echo "$gw: $m"
  echo "$gw: $s"
  results+=("$(echo "$m" | awk '{print $NF}') $(echo "$s" | awk '{print $NF}')")
done
[ "${#results[@]}" = 2 ] || exit 0
read -r mm ms <<< "${results[0]}"
read -r om os <<< "${results[1]}"
awk -v mm="$mm" -v ms="$ms" -v om="$om" -v os="$os" 'BEGIN {
  printf "ratio ours/miniupnpd: mappings %.2fx, search answers %.2fx (goal >= 1.5x)\n", om / mm, os / ms }'
ip netns exec "$TAG"r-ours nft list table ip ombrelix-netstub 2>/dev/null | grep -c dnat | sed 's/^/ours: DNAT rules left: /' || true
