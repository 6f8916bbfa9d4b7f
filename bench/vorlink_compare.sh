#!/bin/sh
# vorlink against ser2net in one run, one core each, on the same pty pair:
# 64 MiB pty->TCP and TCP->pty (bytes/s) and a 1-byte echo round trip
# through the far pty end (p50/p99), raw and Telnet.
#   bench/vorlink_compare.sh [BUILD_DIR] [MIB] [ROUNDS]
set -eu
TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$TOP/build}
MIB=${2:-64}
ROUNDS=${3:-2000}
CORE_SRV=${CORE_SRV:-2}
WORK=$(mktemp -d /tmp/vorlink-bench.XXXXXX)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
mkdir -p "$WORK/zelu/etc" "$WORK/dev"
socat pty,raw,echo=0,link="$WORK/dev/ttyS0" pty,raw,echo=0,link="$WORK/dev/far" & PIDS="$PIDS $!"
for _ in $(seq 100); do [ -e "$WORK/dev/far" ] && break; sleep 0.05; done
stty -F "$WORK/dev/far" raw -echo
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

run_vorlink() {  # MODE PROTOCOL
  echo "<ports><port name=\"bench\" path=\"$WORK/dev/ttyS0\"/></ports>" > "$WORK/zelu/etc/ports"
  OMBRELIX_ROOT=$WORK ZL_NOLEAVE=1 "$BUILD/bin/portman" >"$WORK/portman.log" 2>&1 & PM=$!
  OMBRELIX_ROOT=$WORK ZL_NOLEAVE=1 taskset -c "$CORE_SRV" "$BUILD/bin/vorlink" >"$WORK/vorlink.log" 2>&1 & VL=$!
  for _ in $(seq 100); do OMBRELIX_ROOT=$WORK "$BUILD/bin/zcon" 168,1 getcount >/dev/null 2>&1 && break; sleep 0.1; done
  P=$(free_port)
  OMBRELIX_ROOT=$WORK "$BUILD/bin/zcon" 168,1 add u32:1=1 u32:5="$P" u32:6="$2" >/dev/null
  sleep 0.5
  printf 'vorlink %-6s ' "$1"
  python3 "$TOP/bench/vorlink_peer.py" "$1" "$P" "$WORK/dev/far" "$MIB" "$ROUNDS"
  kill "$VL" "$PM"; wait "$VL" "$PM" 2>/dev/null || true
  rm -rf "$WORK/ram" "$WORK/zelu/store"
}

run_ser2net() {  # MODE ACCEPTER
  P=$(free_port)
  cat > "$WORK/ser2net.yaml" <<EOT
connection: &bench
  accepter: $2,$P
  connector: serialdev,$WORK/dev/ttyS0,115200n81,local
EOT
  taskset -c "$CORE_SRV" ser2net -n -d -c "$WORK/ser2net.yaml" >"$WORK/ser2net.log" 2>&1 & S2=$!
  sleep 0.5
  printf 'ser2net %-6s ' "$1"
  python3 "$TOP/bench/vorlink_peer.py" "$1" "$P" "$WORK/dev/far" "$MIB" "$ROUNDS"
  kill "$S2"; wait "$S2" 2>/dev/null || true
}

run_vorlink raw 0
run_ser2net raw tcp
run_vorlink telnet 1
run_ser2net telnet "telnet(rfc2217),tcp"
