# Helpers for guest suites: source "$KTEST_SRC/kernel/ktest/lib.sh".
# A suite is a bash script that exits 0 when all its checks passed; these
# helpers print one line per check and count failures.
set -u
KTEST_FAILS=0

# ok NAME COMMAND...: runs COMMAND; a nonzero exit is a failure of NAME.
ok() {
  local name=$1; shift
  if "$@"; then echo "ok: $name"; else echo "FAIL: $name (exit $?)"; KTEST_FAILS=$((KTEST_FAILS + 1)); fi
}

# fail NAME [WHY]: records a failure.
fail() { echo "FAIL: $1${2:+: $2}"; KTEST_FAILS=$((KTEST_FAILS + 1)); }
pass() { echo "ok: $1"; }

# expect_eq NAME WANT GOT
expect_eq() {
  if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1" "want '$2', got '$3'"; fi
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds
# or SECONDS of wall-clock time have passed (emulated guests are slow: give
# generous limits).
wait_for() {
  local limit=$1; shift
  local end=$(( $(date +%s) + limit ))
  while ! "$@"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.1
  done
}

# load_module NAME [PARAMS...]: insmod of one of our modules.
load_module() {
  local m=$1; shift
  insmod "$KTEST_MODULES/$m.ko" "$@"
}

# finish: the suite's exit; prints the count of failures.
finish() {
  if [ "$KTEST_FAILS" = 0 ]; then echo "suite passed"; exit 0; fi
  echo "suite failed: $KTEST_FAILS check(s)"
  exit 1
}
