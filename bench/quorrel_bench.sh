#!/bin/bash
# Peer-link benchmark against OpenSSH, one core per side, in one run:
#   1. TCP connect -> Ok of a quorrel link (median of N reconnects), against
#      `ssh -o BatchMode=yes host true` (median of N runs);
#   2. 1000 APPLYs of 4 KiB and of 60 KiB from router b to router a (a's
#      stand-in script service answers at once), counted at a when its last
#      install is done, against `sftp -b` putting the same 1000 files over
#      one session and `rsync -a` over ssh copying them (when installed).
# Side a (the destination, and the ssh/sftp client) runs on one core, side b
# (the sender, and sshd) on another, in two network namespaces over veth.
# The object runs go in ROUNDS rounds, each round sftp, rsync and quorrel (and
# the baseline quorrel of OLD) of every size one after the other, so all see
# the same load; the table gives each round and the medians.
#
#   sudo bench/quorrel_bench.sh [BUILD_DIR]     (default: build, OMB_BENCH=ON)
# Environment: CORES (the two cores, a's then b's, "0 1"), ROUNDS (1), OLD
# (the bin directory of a baseline build, run in the same rounds), N
# (reconnects, 20), OBJS (objects, 1000), SIZES (object sizes,
# "4096 61440"), OBJECTS_ONLY=1 (skip the handshake figures), PERF=DIR (record
# a call-graph profile of both quorrel processes during each object run into
# DIR/perf-SIDE-TAG-SIZE.data, and of both cores into
# DIR/perf-cores-TAG-SIZE.data; TAG is new or old), STRACE=DIR (the system
# calls of both quorrel processes, with times, into
# DIR/strace-SIDE-TAG-SIZE.txt), KEEP=1 (keep the work directory).
set -u
TOP=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$TOP/build}/bin
NEWBIN=$BIN
OLD=${OLD:-}
ROUNDS=${ROUNDS:-1}
read -r CORE_A CORE_B <<<"${CORES:-0 1}"
N=${N:-20}
OBJS=${OBJS:-1000}
W=$(mktemp -d /tmp/quorrel-bench-XXXXXX)
PY=/usr/bin/python3
PIDS=()
SIDE_PIDS=()

cleanup() {
  for p in "${PIDS[@]}" "${SIDE_PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  ip netns del qbench-a 2>/dev/null
  ip netns del qbench-b 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$W"
}
trap cleanup EXIT

die() { echo "quorrel_bench: $*" >&2; exit 1; }
for d in "$BIN" $OLD; do
  for p in quorrel kestrad vossa vossa-worker faketable zcon; do
    [ -x "$d/$p" ] || die "missing $d/$p (build first)"
  done
done
for p in /usr/sbin/sshd ssh sftp ssh-keygen taskset; do command -v $p >/dev/null || die "missing $p"; done

ip netns add qbench-a && ip netns add qbench-b || die "netns"
ip link add qb-a type veth peer name qb-b
ip link set qb-a netns qbench-a
ip link set qb-b netns qbench-b
ip -n qbench-a addr add 10.77.0.1/24 dev qb-a
ip -n qbench-b addr add 10.77.0.2/24 dev qb-b
for s in a b; do ip -n qbench-$s link set lo up; ip -n qbench-$s link set qb-$s up; done

core() { [ "$1" = a ] && echo $CORE_A || echo $CORE_B; }
# run SIDE LOG PROGRAM... : a side's program in its namespace and core.
run() {
  local s=$1 log=$2
  shift 2
  taskset -c "$(core $s)" ip netns exec qbench-$s env OMBRELIX_ROOT="$W/$s/root" ZL_NOLEAVE=1 "$@" >>"$log" 2>&1 &
  SIDE_PIDS+=($!); disown $!
}
zc() { local s=$1; shift; OMBRELIX_ROOT="$W/$s/root" "$BIN/zcon" --timeout 15000 "$@"; }
field() { sed -n "s/^ *$2 = \([^ ]*\).*/\1/p" | head -1; }
waitsock() { for i in $(seq 500); do [ -S "$W/$1/root/ram/zlbus/$2" ] && return 0; sleep 0.02; done; die "service $2 of $1"; }
# Lines of a program's output with the time they arrived.
STAMP='import sys,time
for l in sys.stdin:
    sys.stdout.write("%.6f %s" % (time.time(), l)); sys.stdout.flush()'

pubOf() { $PY -c "import sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey as K
from cryptography.hazmat.primitives import serialization as s
print(K.from_private_bytes(bytes.fromhex(sys.argv[1])).public_key().public_bytes(s.Encoding.Raw,s.PublicFormat.Raw).hex())" "$1"; }
A_PRIV=$(printf '1%.0s' $(seq 64)); B_PRIV=$(printf '2%.0s' $(seq 64))
A_PUB=$(pubOf $A_PRIV); B_PUB=$(pubOf $B_PRIV)

# base SIDE: certificate manager, TLS service, script stand-in.
base() {
  local s=$1 r=$W/$1/root
  mkdir -p "$r/var/cm/hash_sha1" "$r/ram" "$r/zelu/etc" && printf seed >"$r/var/cm/seed"
  run $s "$W/$s/worker.log" env ZL_SERVICE=75 "$BIN/vossa-worker"; waitsock $s 75
  run $s "$W/$s/vossa.log" env ZL_SERVICE=19 "$BIN/vossa"; waitsock $s 19
  local out; out=$(zc $s 19,1 9 str:STD_NAME=bench-$s str:113=bench-$s u32:123=0x6d u32:103=415)
  eval "CERT_$s=$(echo "$out" | field x 'STD_ID u32')"
  eval "CERTHEX_$s=$(echo "$out" | field x '0x81 raw')"
  run $s "$W/$s/kestrad.log" env ZL_SERVICE=12 "$BIN/kestrad"; waitsock $s 12
  run $s "$W/$s/fake48.log" env ZL_SERVICE=48 "$BIN/faketable" --fixture "$TOP/services/quorrel/tests/fixtures/script48-quiet.json"; waitsock $s 48
}
quorrel() {
  local s=$1
  rm -f "$W/$s/q.fifo"; mkfifo "$W/$s/q.fifo"
  $PY -u -c "$STAMP" <"$W/$s/q.fifo" >>"$W/$s/quorrel.log" &
  SIDE_PIDS+=($!); disown $!
  taskset -c "$(core $s)" ip netns exec qbench-$s env OMBRELIX_ROOT="$W/$s/root" ZL_NOLEAVE=1 ZL_SERVICE=163 \
    "$BIN/quorrel" >"$W/$s/q.fifo" 2>&1 &
  SIDE_PIDS+=($!); eval "QPID_$s=$!"; disown $!
  waitsock $s 163
}
# Lines of a quorrel log matching a pattern.
lines() { grep -c -- "$2" "$W/$1/quorrel.log" 2>/dev/null; }
waitlines() { # SIDE PATTERN COUNT SECONDS
  local end=$((SECONDS + $4))
  while [ "$(lines $1 "$2")" -lt "$3" ]; do [ $SECONDS -lt $end ] || die "waiting for $3 x '$2' on $1"; sleep 0.05; done
}
# CPU time (user + system) of a process so far, in clock ticks.
cpuOf() { awk '{print $14 + $15}' "/proc/$1/stat"; }
stampOf() { grep -- "$2" "$W/$1/quorrel.log" | sed -n "${3}p" | cut -d' ' -f1; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# setup: two routers that trust each other; b's link to a starts disabled.
setup() {
  for p in "${SIDE_PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done; sleep 0.3
  SIDE_PIDS=()
  for s in a b; do rm -rf "$W/$s"; mkdir -p "$W/$s"; base $s; done
  zc a 19,1 1 str:STD_NAME=peer-b raw:129=$CERTHEX_b bool:12=true >/dev/null
  zc b 19,1 1 str:STD_NAME=peer-a raw:129=$CERTHEX_a bool:12=true >/dev/null
  quorrel a; quorrel b
  zc a 163,3 add "msg:0x1201={raw:1=$B_PUB,raw:2=$A_PUB}" >/dev/null
  PEER_B=$(zc b 163,3 add "msg:0x1201={raw:1=$A_PUB,raw:2=$B_PUB}" | field x 'STD_ID u32')
  zc a 163,2 add "msg:0x1101={u32:1=1,ip:3=10.77.0.0,u32:2=24}" u32:0x1106=$CERT_a raw:0x1108=$A_PRIV >/dev/null
  CONN_B=$(zc b 163,2 add "msg:0x1102={u32:1=1,ip:3=10.77.0.1,u32:2=32}" raw:0x1107=$A_PUB raw:0x1108=$B_PRIV \
    STD_DISABLED=true | field x 'STD_ID u32')
  [ -n "$PEER_B" ] && [ -n "$CONN_B" ] || die "setup of the tables"
}
enable() { zc b 163,2 setobj u32:STD_ID=$CONN_B STD_DISABLED=$1 >/dev/null; }

SIZES=${SIZES:-4096 61440}
HS=- SSHMS=-
if [ -z "${OBJECTS_ONLY:-}" ]; then
echo "== quorrel: TCP connect -> Ok, $N reconnects"
setup
for i in $(seq $N); do
  starts=$(lines b "ConnectSrc::start: "); inits=$(lines b "Peer::init: ")
  enable false
  waitlines b "Peer::init: " $((inits + 1)) 30
  t0=$(stampOf b "ConnectSrc::start: " $((starts + 1))); t1=$(stampOf b "Peer::init: " $((inits + 1)))
  echo "$t0 $t1" | awk '{printf "%.2f\n", ($2-$1)*1000}' >>"$W/hs.ms"
  closes=$(lines a "Conn::close: ")
  enable true
  waitlines a "Conn::close: " $((closes + 1)) 20
done
HS=$(median <"$W/hs.ms")
fi

mkdir -p "$W/ssh" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$W/ssh/host" && ssh-keygen -q -t ed25519 -N '' -f "$W/ssh/id"
cp "$W/ssh/id.pub" "$W/ssh/authorized_keys"
cat >"$W/ssh/sshd_config" <<EOF
Port 22
HostKey $W/ssh/host
AuthorizedKeysFile $W/ssh/authorized_keys
PermitRootLogin yes
PasswordAuthentication no
StrictModes no
UsePAM no
Subsystem sftp internal-sftp
EOF
chmod 700 "$W/ssh"
taskset -c $CORE_B ip netns exec qbench-b /usr/sbin/sshd -D -f "$W/ssh/sshd_config" >"$W/ssh/sshd.log" 2>&1 &
PIDS+=($!)
SSHOPT=(-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i "$W/ssh/id")
for i in $(seq 50); do ip netns exec qbench-a ssh "${SSHOPT[@]}" root@10.77.0.2 true 2>/dev/null && break; sleep 0.1; done
if [ -z "${OBJECTS_ONLY:-}" ]; then
echo "== ssh: BatchMode=yes host true, $N runs"
for i in $(seq $N); do
  s=$(date +%s.%N)
  taskset -c $CORE_A ip netns exec qbench-a ssh "${SSHOPT[@]}" root@10.77.0.2 true || die "ssh"
  e=$(date +%s.%N)
  echo "$s $e" | awk '{printf "%.2f\n", ($2-$1)*1000}' >>"$W/ssh.ms"
done
SSHMS=$(median <"$W/ssh.ms")
fi

# objects SIZE: OBJS remote objects of SIZE bytes handed from b to a.
objects() {
  local size=$1
  setup
  local text; text=$(head -c $((size * 3 / 4 + 8)) /dev/urandom | base64 -w0 | head -c "$size")
  local st; st=$(zc b 163,1 add "str:0x1002=$text" | field x 'STD_ID u32')
  for i in $(seq $OBJS); do
    zc b 163,5 add u32:0x1401=$PEER_B u32:0x1404=$st str:STD_NAME=obj-$i >/dev/null || die "remote $i"
  done
  local perfs=()
  if [ -n "${PERF:-}" ]; then
    mkdir -p "$PERF"
    for s in a b; do
      eval "local pid=\$QPID_$s"
      perf record -q -F 1000 --call-graph dwarf,16384 -p "$pid" -o "$PERF/perf-$s-$TAG-$size.data" >/dev/null 2>&1 &
      perfs+=($!)
    done
    # Everything on the two cores, idle time included.
    perf record -q -a -C $CORE_A,$CORE_B -o "$PERF/perf-cores-$TAG-$size.data" >/dev/null 2>&1 &
    perfs+=($!)
    sleep 0.5
  fi
  if [ -n "${STRACE:-}" ]; then
    mkdir -p "$STRACE"
    for s in a b; do
      eval "local pid=\$QPID_$s"
      strace -q -f -tt -T -p "$pid" -o "$STRACE/strace-$s-$TAG-$size.txt" &
      perfs+=($!)
    done
    sleep 0.5
  fi
  local ca cb; ca=$(cpuOf $QPID_a); cb=$(cpuOf $QPID_b)
  enable false
  waitlines a "installed successfully" $OBJS 600
  ca=$(( $(cpuOf $QPID_a) - ca )); cb=$(( $(cpuOf $QPID_b) - cb ))
  for p in "${perfs[@]}"; do kill -INT "$p"; wait "$p" 2>/dev/null; done
  local t0 t1; t0=$(stampOf b "Peer::init: " 1); t1=$(stampOf a "installed successfully" $OBJS)
  echo "$t0 $t1" | awk -v n=$OBJS -v sz=$size '{d=$2-$1; printf "%.0f %.2f %.3f\n", n/d, n*sz/d/1e6, d}' >>"$W/q-$TAG-$size"
  local hz; hz=$(getconf CLK_TCK)
  echo "$ca $cb" | awk -v n=$OBJS -v hz=$hz '{printf "%.3f %.3f\n", $1*1000/hz/n, $2*1000/hz/n}' >>"$W/cpu-$TAG-$size"
}
# sftpRun SIZE: the same files put over one sftp session.
sftpRun() {
  local size=$1 d=$W/files-$1
  if [ ! -d "$d" ]; then
    mkdir -p "$d"
    : >"$W/batch-$1"
    for i in $(seq $OBJS); do head -c "$size" /dev/urandom >"$d/f$i"; echo "put $d/f$i /tmp/qbench-sftp-$i" >>"$W/batch-$1"; done
  fi
  local s e; s=$(date +%s.%N)
  taskset -c $CORE_A ip netns exec qbench-a sftp -q -b "$W/batch-$1" "${SSHOPT[@]}" root@10.77.0.2 >/dev/null || die "sftp"
  e=$(date +%s.%N)
  rm -f /tmp/qbench-sftp-*
  echo "$s $e" | awk -v n=$OBJS -v sz=$size '{d=$2-$1; printf "%.0f %.2f %.3f\n", n/d, n*sz/d/1e6, d}' >>"$W/s-$size"
}

# rsyncRun SIZE: the same files copied by rsync over ssh into an empty
# directory.
rsyncRun() {
  local size=$1 d=$W/files-$1
  command -v rsync >/dev/null || { echo "- - -" >>"$W/r-$size"; return; }
  local s e; s=$(date +%s.%N)
  taskset -c $CORE_A ip netns exec qbench-a rsync -a -e "ssh ${SSHOPT[*]}" "$d/" root@10.77.0.2:"$W/rsync-$size/" ||
    die "rsync"
  e=$(date +%s.%N)
  rm -rf "$W/rsync-$size"
  echo "$s $e" | awk -v n=$OBJS -v sz=$size '{d=$2-$1; printf "%.0f %.2f %.3f\n", n/d, n*sz/d/1e6, d}' >>"$W/r-$size"
}

# quorrelRun TAG BIN SIZE: one object run of the build in BIN.
quorrelRun() { TAG=$1 BIN=$2; objects $3; BIN=$NEWBIN; }

echo "== sftp, rsync and quorrel${OLD:+ (and the baseline in $OLD)}: $OBJS objects of sizes $SIZES, $ROUNDS rounds, cores $CORE_A $CORE_B"
for r in $(seq $ROUNDS); do
  for z in $SIZES; do
    sftpRun $z; rsyncRun $z
    quorrelRun new "$NEWBIN" $z
    [ -z "$OLD" ] || quorrelRun old "$OLD" $z
  done
done

# row LABEL FILE: every round's objects/s, the median objects/s, MB/s and
# seconds of the rounds' median.
row() {
  local per; per=$(cut -d' ' -f1 "$2" | paste -sd' ')
  local med; med=$(sort -n -k1,1 "$2" | awk '{l[NR]=$0} END {print l[int((NR+1)/2)]}')
  printf "%-28s %12s %12s %10s   %s\n" "$1" $med "$per"
}
ratio() { # the median objects/s of two files, and the ratio of the first to the second
  paste -d' ' <(cut -d' ' -f1 "$1") <(cut -d' ' -f1 "$2") | awk '{printf "%.2f ", $1/$2}'
}
echo
printf "%-28s %12s %12s\n" "handshake (median ms)" quorrel ssh
printf "%-28s %12s %12s\n" "TCP connect -> Ok / true" "$HS" "$SSHMS"
printf "%-28s %12s %12s %10s   %s\n" "$OBJS objects (median)" "objects/s" "MB/s" "seconds" "objects/s per round"
for z in $SIZES; do
  row "quorrel APPLY $((z / 1024)) KiB" "$W/q-new-$z"
  [ -z "$OLD" ] || row "  baseline $((z / 1024)) KiB" "$W/q-old-$z"
  row "sftp put $((z / 1024)) KiB" "$W/s-$z"
  row "rsync over ssh $((z / 1024)) KiB" "$W/r-$z"
  echo "  quorrel/sftp per round: $(ratio "$W/q-new-$z" "$W/s-$z")${OLD:+  baseline/sftp: $(ratio "$W/q-old-$z" "$W/s-$z")}"
done
printf "%-28s %12s %12s\n" "quorrel CPU ms per object" "a (dest)" "b (sender)"
for z in $SIZES; do
  for t in new ${OLD:+old}; do
    printf "%-28s %12s %12s\n" "  $((z / 1024)) KiB $t" $(sort -n "$W/cpu-$t-$z" | awk '{l[NR]=$0} END {print l[int((NR+1)/2)]}')
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
