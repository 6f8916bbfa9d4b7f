#!/bin/bash
# The 9P2000 server of libqutil under the kernel's own 9P client (the host's
# kernel has none): qutil_p9_host from the host's plain build serves a fixed
# tree on loopback; the guest mounts it with trans=tcp,version=9p2000, and
# the listing and file contents are compared with what the program
# publishes; every kind of write is refused.
. "$KTEST_SRC/kernel/ktest/lib.sh"
B=$KTEST_SRC/build/bin
[ -x "$B/qutil_p9_host" ] || { echo "skipped: no plain build"; exit 0; }
ip link set lo up
W=/tmp/p9
M=$W/mnt
mkdir -p $M
PORT=5640
"$B/qutil_p9_host" $PORT > $W/host.log 2>&1 &
HOST=$!
wait_for 60 grep -q ready $W/host.log || fail "host program listens"
modprobe 9pnet_fd 2>/dev/null
ok "mount" mount -t 9p -o trans=tcp,port=$PORT,version=9p2000 127.0.0.1 $M

# Names, kinds and modes of the whole tree.
(cd $M && ls -lR) > $W/ls.txt 2>&1
expect_eq "top level" "sys" "$(ls $M)"
expect_eq "sys" "info many" "$(ls $M/sys | tr '\n' ' ' | sed 's/ $//')"
expect_eq "info" "big dyn version" "$(ls $M/sys/info | tr '\n' ' ' | sed 's/ $//')"
expect_eq "many: 300 directories over several reads" "300" "$(ls $M/sys/many | grep -c '^d[0-9][0-9][0-9]$')"
expect_eq "first and last" "d000 d299" "$(ls $M/sys/many | sed -n '1p;$p' | tr '\n' ' ' | sed 's/ $//')"
expect_eq "directories are r-x" "300" "$(grep -c '^dr-xr-xr-x .* d[0-9][0-9][0-9]$' $W/ls.txt)"
ok "files are r-x, owned by the server's user" grep -q '^-r-xr-xr-x .* version$' $W/ls.txt
ok "ls -lR without errors" sh -c "! grep -qi 'error\|cannot' $W/ls.txt"

# Contents.
expect_eq "version" "7.1" "$(cat $M/sys/info/version)"
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7) & 0xff for i in range(20000)))' > $W/big.want
ok "big (20000 bytes in pieces)" cmp $W/big.want $M/sys/info/big
expect_eq "read by its directory" "from the directory at 0" "$(cat $M/sys/info/dyn)"
ok "dd with small blocks" sh -c "dd if=$M/sys/info/big bs=1000 2>/dev/null | cmp - $W/big.want"

# Read only.
ok "write refused" sh -c "! echo x > $M/sys/info/version 2>/dev/null"
ok "create refused" sh -c "! touch $M/sys/new 2>/dev/null"
ok "mkdir refused" sh -c "! mkdir $M/sys/newdir 2>/dev/null"
ok "remove refused" sh -c "! rm -f $M/sys/info/version 2>/dev/null"
ok "rename refused" sh -c "! mv $M/sys/info/version $M/sys/info/v2 2>/dev/null"
expect_eq "unchanged" "7.1" "$(cat $M/sys/info/version)"

ok "umount" umount $M
kill $HOST 2>/dev/null
wait $HOST 2>/dev/null
finish
