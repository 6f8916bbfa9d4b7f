#!/bin/bash
# startguard on a real kernel: the watchdog modules it loads at every start
# come from the kernel's module directory; softdog loads and registers its
# watchdog, the modules this kernel lacks are passed over, and the run stays
# silent with exit 0. startguard comes from the host's plain build.
. "$KTEST_SRC/kernel/ktest/lib.sh"
B=${OMB_BUILD_DIR:-$KTEST_SRC/build}/bin
[ -x "$B/startguard" ] || { echo "skipped: no plain build"; exit 0; }
R=/tmp/sg
mkdir -p $R/ram $R/rw $R/flash $R/zelu/etc
export OMBRELIX_ROOT=$R OMB_MODULE_DIR=/lib/modules/$(uname -r)
# The router's kernel has the watchdog core built in; this one has it as a
# module, which softdog needs.
ok "watchdog core" modprobe watchdog
ok "softdog not loaded before" test ! -e /sys/module/softdog

out=$("$B/startguard" 2>&1)
expect_eq "first start: exit status" 0 "$?"
expect_eq "first start: no output" "" "$out"
ok "softdog loaded" test -d /sys/module/softdog
ok "softdog registered its watchdog" grep -qx "Software Watchdog" /sys/class/watchdog/watchdog0/identity
ok "watchdog not started (nobody opened it)" grep -qx inactive /sys/class/watchdog/watchdog0/state
for m in vt1211wdt scx200 scx200_wdt; do
  ok "$m: missing here, passed over" test ! -e /sys/module/$m
done
expect_eq "every module was tried, in order" \
  "drivers/char/vt1211wdt.ko kernel/arch/x86/platform/scx200/scx200.ko drivers/watchdog/scx200_wdt.ko kernel/drivers/watchdog/wdat_wdt.ko kernel/drivers/watchdog/softdog.ko" \
  "$(awk '{print $1}' $R/ram/insmod.log | tr '\n' ' ' | sed 's/ $//')"
expect_eq "start counted" 1 "$(od -An -t u8 $R/rw/startcount | tr -d ' ')"

# The next start: softdog is there already, which counts as loaded.
out=$("$B/startguard" 2>&1)
expect_eq "second start: exit status" 0 "$?"
expect_eq "second start: no output" "" "$out"
expect_eq "second start counted" 2 "$(od -An -t u8 $R/rw/startcount | tr -d ' ')"
expect_eq "softdog loaded once" 1 "$(grep -c '^softdog ' /proc/modules)"
finish
