#!/bin/sh
# Runs inside the guest's view of the host root: reads the run's settings
# from the share, runs the suite under `timeout 150`, fails it on a WARN, BUG
# or oops in the kernel log, writes the result to the share and prints
# "KTEST rc=N" on the console.
SHARE=$(dirname "$0")
. "$SHARE/env"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp/home TMPDIR=/tmp LANG=C.UTF-8
mkdir -p "$HOME"
export KTEST_SHARE=$SHARE KTEST_MODULES=/run/ktest/modules/misc OMB_MODULE_DIR=/run/ktest/modules
cd "$KTEST_SRC" || exit 1
ip link set lo up
echo "ktest: suite $KTEST_SUITE on $(nproc) CPUs, kernel $(uname -r)"
timeout -k 5 "${KTEST_SUITE_TIMEOUT:-150}" bash "$KTEST_SRC/kernel/ktest/suites/$KTEST_SUITE.sh" \
  > "$SHARE/suite.log" 2>&1
rc=$?
[ $rc = 124 ] || [ $rc = 137 ] && echo "ktest: the suite ran out of time (${KTEST_SUITE_TIMEOUT:-150} s)" >> "$SHARE/suite.log"
dmesg > "$SHARE/dmesg.log"
if grep -E -q 'WARNING:|BUG:|Oops|general protection fault|Kernel panic|UBSAN:|KASAN:|refcount_t:|list_(add|del) corruption|stack-protector|soft lockup|hung_task|RCU Stall|rcu_sched detected stall' "$SHARE/dmesg.log"; then
  echo "ktest: the kernel log has a warning or oops" >> "$SHARE/suite.log"
  [ $rc = 0 ] && rc=126
fi
echo "$rc" > "$SHARE/rc"
sync
echo "KTEST rc=$rc"
