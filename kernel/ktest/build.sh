#!/usr/bin/env bash
# build.sh OUT: builds every module under kernel/ against the pinned kernel's
# headers (W=1, warnings are errors) in a copy of the tree under OUT/src, and
# puts the .ko files into OUT/modules/misc/. Prints "skipped: ..." and exits
# 0 when the headers are missing.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
KERNEL_SRC=$(dirname "$HERE")
OUT=${1:?usage: build.sh OUT}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
KVER=${KTEST_KVER:-$(cat "$HERE/kver")}
KDIR=/usr/src/linux-headers-$KVER
if [ ! -d "$KDIR" ]; then
  echo "skipped: no kernel headers in $KDIR"
  exit 0
fi
mkdir -p "$OUT/src" "$OUT/modules/misc"
# A copy of the sources, so that Kbuild's objects stay out of the tree; only
# changed files are copied (keeps make's timestamps) and removed files go.
rsync -a --delete --exclude ktest --exclude '*/tests' --exclude '*/fuzz' \
  --exclude '*.o' --exclude '*.ko' --exclude '*.mod*' --exclude '.*.cmd' \
  --exclude Module.symvers --exclude modules.order \
  --filter='P *.o' --filter='P *.ko' --filter='P *.mod*' --filter='P .*.cmd' \
  --filter='P Module.symvers' --filter='P modules.order' \
  "$KERNEL_SRC/" "$OUT/src/"
make -s -C "$KDIR" M="$OUT/src" W=1 KCFLAGS=-Werror -j "${KTEST_BUILD_JOBS:-2}" modules
rm -f "$OUT/modules/misc/"*.ko
find "$OUT/src" -name '*.ko' -exec cp {} "$OUT/modules/misc/" \;
ls "$OUT/modules/misc"
