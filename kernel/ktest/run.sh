#!/usr/bin/env bash
# run.sh [-j N] [-o OUT] [-v] SUITE... | all
# (SUITE is a name under kernel/ktest/suites/ or the path of a script
# elsewhere, e.g. a benchmark's guest part.)
# Runs guest suites: builds our modules and the initramfs, then boots the
# pinned Debian kernel in qemu (TCG, never KVM) once per suite, with the host
# root shared read-only over virtio-9p, and runs kernel/ktest/suites/SUITE.sh
# inside under `timeout 150`. A suite fails on a nonzero exit or on a
# warning or oops in the guest's kernel log. "all" runs every suite.
#
# Suite files may carry header lines:
#   # ktest-smp: 4          CPUs of the guest (default 2)
# and a host-side preparation script SUITE.prep next to them, run before the
# boot with KTEST_SRC, KTEST_OUT and KTEST_BIN set (e.g. to compile a client
# into $KTEST_BIN, which the guest sees at the same path).
#
# Skips (exit 0, "skipped: ...") without qemu, the kernel image or headers,
# busybox-static, or root. OUT defaults to <repo>/build-ktest.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
TOP=$(cd "$HERE/../.." && pwd)
KVER=${KTEST_KVER:-$(cat "$HERE/kver")}
export KTEST_KVER=$KVER
OUT=$TOP/build-ktest
JOBS=${KTEST_JOBS:-2}
VERBOSE=0
while getopts "j:o:v" opt; do
  case $opt in
    j) JOBS=$OPTARG ;;
    o) OUT=$OPTARG ;;
    v) VERBOSE=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { sed -n '2,20p' "$0"; exit 2; }

skip() { echo "skipped: $*"; exit 0; }
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"
[ -r "/boot/vmlinuz-$KVER" ] || skip "no kernel image /boot/vmlinuz-$KVER"
[ -d "/usr/src/linux-headers-$KVER" ] || skip "no kernel headers for $KVER"
[ -x "${KTEST_BUSYBOX:-/bin/busybox}" ] || skip "no busybox-static"
[ "$(id -u)" = 0 ] || skip "not root (the guest reads the host root as root)"

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
case "$OUT" in
  /proc/*|/sys/*|/dev/*)
    echo "run.sh: OUT must not lie under a directory the guest covers with its own ($OUT)" >&2; exit 2 ;;
esac

suites=()
declare -A files=()
for s in "$@"; do
  if [ "$s" = all ]; then
    for f in "$HERE"/suites/*.sh; do
      n=$(basename "$f" .sh); suites+=("$n"); files[$n]=$f
    done
  elif [[ "$s" == */* ]]; then
    [ -f "$s" ] || { echo "run.sh: no script $s" >&2; exit 2; }
    n=$(basename "$s" .sh); suites+=("$n"); files[$n]=$(cd "$(dirname "$s")" && pwd)/$(basename "$s")
  else
    [ -f "$HERE/suites/$s.sh" ] || { echo "run.sh: no suite $s" >&2; exit 2; }
    suites+=("$s"); files[$s]=$HERE/suites/$s.sh
  fi
done

t0=$(date +%s)
echo "== ktest: building modules ($KVER)"
"$HERE/build.sh" "$OUT" >"$OUT/build.log" 2>&1 || { cat "$OUT/build.log"; echo "ktest: module build failed"; exit 1; }
"$HERE/initramfs.sh" "$OUT" || { echo "ktest: initramfs failed"; exit 1; }
echo "== ktest: built in $(( $(date +%s) - t0 )) s: $(ls "$OUT/modules/misc" | tr '\n' ' ')"
export KTEST_SRC=$TOP KTEST_OUT=$OUT KTEST_BIN=$OUT/bin
mkdir -p "$KTEST_BIN"

# boot SUITE: one guest run; its share (settings, logs, result) is
# OUT/runs/SUITE. Returns the suite's result.
boot() {
  local suite=$1 share=$OUT/runs/$1 file=${files[$1]} smp t rc
  rm -rf "$share"
  mkdir -p "$share"
  smp=$(sed -n 's/^# ktest-smp: *\([0-9]*\).*/\1/p' "$file" | head -n 1)
  smp=${smp:-2}
  cp "$HERE/guest.sh" "$share/guest.sh"
  {
    echo "KTEST_SUITE=$suite"
    echo "KTEST_SUITE_FILE='$file'"
    echo "KTEST_SRC='$TOP'"
    echo "KTEST_OUT='$OUT'"
    echo "KTEST_BIN='$KTEST_BIN'"
    echo "KTEST_KVER=$KVER"
    [ -n "${OMB_BUILD_DIR:-}" ] && echo "OMB_BUILD_DIR='$OMB_BUILD_DIR'"
    echo "export KTEST_SUITE KTEST_SUITE_FILE KTEST_SRC KTEST_OUT KTEST_BIN KTEST_KVER${OMB_BUILD_DIR:+ OMB_BUILD_DIR}"
  } > "$share/env"
  if [ -x "${file%.sh}.prep" ]; then
    # A host-side build that fails is shown, then tried once more, so one
    # passing fault of the build machine does not cost the suite its run.
    "${file%.sh}.prep" > "$share/prep.log" 2>&1 || {
      echo "ktest: $suite: preparation failed, trying again"; cat "$share/prep.log"
      df -h "$KTEST_BIN" "$share" 2>&1 | sed 's/^/ktest: /'
      "${file%.sh}.prep" > "$share/prep.log" 2>&1 || {
        echo "ktest: $suite: preparation failed"; cat "$share/prep.log"; return 1; }; }
  fi
  t=$(date +%s)
  # The guest's own limits (boot, 150 s suite, log checks) lie well inside this one.
  timeout -k 5 "${KTEST_BOOT_TIMEOUT:-240}" qemu-system-x86_64 -accel tcg -m 1024 -smp "$smp" \
    -nographic -no-reboot -nic none \
    -kernel "/boot/vmlinuz-$KVER" -initrd "$OUT/ktest.cpio" \
    -append "console=ttyS0 quiet loglevel=4 panic=-1 ktest.out=$share ktest.src=$TOP" \
    -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$share,mount_tag=ktestout,security_model=none,multidevs=remap" \
    < /dev/null > "$share/console.log" 2>&1 || true
  rc=$(cat "$share/rc" 2>/dev/null || echo none)
  grep -q "KTEST rc=" "$share/console.log" || rc=none
  if [ "$rc" = 0 ]; then
    echo "== ktest: $suite: ok ($(( $(date +%s) - t )) s, $smp CPUs)"
    [ "$VERBOSE" = 1 ] && cat "$share/suite.log"
    return 0
  fi
  echo "== ktest: $suite: FAILED (rc=$rc, $(( $(date +%s) - t )) s, $smp CPUs); logs in $share"
  if [ -f "$share/suite.log" ]; then
    echo "-- suite output (end):"; tail -n 60 "$share/suite.log"
  fi
  if [ -f "$share/dmesg.log" ]; then
    echo "-- kernel log (end):"; tail -n 40 "$share/dmesg.log"
  else
    echo "-- console (end):"; tail -n 40 "$share/console.log"
  fi
  return 1
}

failed=""
running=0
for s in "${suites[@]}"; do
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$OUT/$s.status"
  { set +e; boot "$s"; echo $? > "$OUT/$s.status"; } > "$OUT/$s.result" 2>&1 &
  running=$((running + 1))
done
wait
for s in "${suites[@]}"; do
  cat "$OUT/$s.result"
  [ "$(cat "$OUT/$s.status" 2>/dev/null)" = 0 ] || failed="$failed $s"
done
echo "== ktest: ${#suites[@]} suites in $(( $(date +%s) - t0 )) s"
if [ -n "$failed" ]; then
  echo "== ktest: failed:$failed"
  exit 1
fi
