#!/bin/sh
# The TLS tests' certificates made by the certificate manager: its local CA
# (RSA) and the leaves it issues (RSA, P-256, P-384, a client, a wrong name),
# exported as PEM with their keys (the keys decrypted again with openssl).
# The CA's key is exported too, so openssl can add what the manager does not
# make (an Ed25519 leaf, an expired one).
#   manager_pki.sh BINDIR OUTDIR
set -e
bin=$1
out=$2
exec 2> "$out/manager_pki.log"
set -x
root=$(mktemp -d /tmp/kestrad-manager-XXXXXX)
export OMBRELIX_ROOT="$root" ZL_NOLEAVE=1
unset ZL_SERVICE
mkdir -p "$root/var/cm" "$root/flash/rw/disk"
printf 'seed' > "$root/var/cm/seed"
"$bin/vossa-worker" > "$root/worker.log" 2>&1 &
wpid=$!
"$bin/vossa" > "$root/vossa.log" 2>&1 &
vpid=$!
trap 'kill $vpid $wpid 2>/dev/null || true; wait; rm -rf "$root"' EXIT
i=0
until grep -qx run "$root/vossa.log" && grep -qx run "$root/worker.log"; do
  i=$((i + 1))
  [ $i -lt 200 ] || { cat "$root/vossa.log" "$root/worker.log" >&2; exit 1; }
  sleep 0.05
done

pass=kestrad-test-pass
z() { "$bin/zcon" --timeout 30000 "$@"; }
made() { sed -n 's/^STD_ID u32 = //p'; }
export_pem() {  # id name
  z 19,1 5 u32:STD_ID=$1 str:STD_NAME=$2 str:16=$pass > /dev/null
  cp "$root/flash/rw/disk/$2.crt" "$out/$2.pem"
  openssl pkey -in "$root/flash/rw/disk/$2.key" -passin pass:$pass -out "$out/$2.key"
}

ca=$(z 19,1 9 str:STD_NAME=ca "str:113=Kestrad Test CA" u32:123=0x61 u32:103=2048 | made)
[ -n "$ca" ]
export_pem "$ca" ca
leaf() {  # name cn size usage
  case $2 in
    localhost) san='{u32:127=2,str:124=localhost},{u32:127=1,ip:125=127.0.0.1}' ;;
    *) san="{u32:127=2,str:124=$2}" ;;
  esac
  id=$(z 19,1 9 str:STD_NAME=$1 str:112=$1 str:113=$2 u32:123=$4 u32:103=$3 u32:401=$ca "msg[]:132=$san" | made)
  [ -n "$id" ]
  export_pem "$id" $1
}
leaf rsa localhost 2048 0x80000005
leaf p256 localhost 415 0x80000001
leaf p384 localhost 715 0x80000001
leaf client client 2048 0x40000005
leaf wrongname wrong.example 2048 0x80000005
z 19 shutdown > /dev/null || true
