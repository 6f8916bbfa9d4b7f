# Sourced by the CRL benchmarks: make_revoking_ca N DIGEST CRL_DAYS [REASON]
# writes, in the current directory, an RSA-2048 CA (ca/key.pem, ca/cert.pem)
# and an `openssl ca` configuration (ca.cnf) whose index lists N revoked
# certificates (REASON, e.g. ",keyCompromise", after each revocation date),
# ready for `openssl ca -gencrl`.
make_revoking_ca() {
  local n=$1 md=$2 days=$3 reason=${4:-}
  mkdir -p ca
  cat > ca.cnf <<CNF
[ca]
default_ca = d
[d]
database = ca/index.txt
crlnumber = ca/crlnumber
default_md = $md
default_crl_days = $days
crl_extensions = crlext
[crlext]
authorityKeyIdentifier = keyid:always
[v3]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[req]
distinguished_name = dn
[dn]
CNF
  echo 01 > ca/crlnumber
  python3 - "$n" "$reason" > ca/index.txt <<'PY'
import sys
for i in range(int(sys.argv[1])):
    print("R\t301231235959Z\t261201000000Z%s\t%016X\tunknown\t/CN=revoked%d" % (sys.argv[2], 0x1000000 + i * 7919, i))
PY
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca/key.pem -out ca/cert.pem -days 30 -subj '/CN=Bench CRL CA' \
    -config ca.cnf -extensions v3 2>/dev/null
}
