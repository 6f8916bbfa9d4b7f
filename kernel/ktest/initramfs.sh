#!/usr/bin/env bash
# initramfs.sh OUT: builds OUT/ktest.cpio: busybox-static, the init script,
# our modules (OUT/modules/misc) and the Debian modules that mounting the
# host root over virtio-9p needs, with what they depend on (modules.dep).
# Everything else comes from the host root once the guest has mounted it.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=$(cd "${1:?usage: initramfs.sh OUT}" && pwd)
KVER=${KTEST_KVER:-$(cat "$HERE/kver")}
MODDIR=/lib/modules/$KVER
BUSYBOX=${KTEST_BUSYBOX:-/bin/busybox}
ROOT=$OUT/initramfs
rm -rf "$ROOT"
mkdir -p "$ROOT"/{bin,dev,proc,sys,newroot,lib/ktest}
cp "$BUSYBOX" "$ROOT/bin/busybox"
ln -s busybox "$ROOT/bin/sh"
cp "$HERE/init" "$ROOT/init"
chmod +x "$ROOT/init"
# The kernel's module requests run in this root: hand them to the host's
# modprobe in the mounted root.
mkdir -p "$ROOT/sbin"
printf '#!/bin/sh\nexec /bin/busybox chroot /newroot /sbin/modprobe "$@"\n' > "$ROOT/sbin/modprobe"
chmod +x "$ROOT/sbin/modprobe"
cp -r "$OUT/modules" "$ROOT/lib/ktest/modules"

# Modules in load order: each one's dependencies (modules.dep lists them
# innermost last) before it, every module once.
declare -A seen=()
order=()
add_module() {
  local rel=$1 deps d
  [ -n "${seen[$rel]:-}" ] && return 0
  seen[$rel]=1
  deps=$(awk -v m="$rel:" '$1 == m { for (i = NF; i > 1; i--) print $i }' "$MODDIR/modules.dep")
  for d in $deps; do add_module "$d"; done
  order+=("$rel")
}
for m in kernel/drivers/virtio/virtio_pci.ko kernel/net/9p/9pnet_virtio.ko kernel/fs/9p/9p.ko; do
  grep -q "^$m:" "$MODDIR/modules.dep" || { echo "initramfs.sh: $m not in $MODDIR/modules.dep" >&2; exit 1; }
  add_module "$m"
done
: > "$ROOT/lib/ktest/boot-modules"
for m in "${order[@]}"; do
  cp "$MODDIR/$m" "$ROOT/lib/ktest/"
  echo "$(basename "$m")" >> "$ROOT/lib/ktest/boot-modules"
done
(cd "$ROOT" && find . | cpio -o -H newc --quiet) > "$OUT/ktest.cpio"
