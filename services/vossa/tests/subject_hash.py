#!/usr/bin/env python3
# subject_hash.py CERT.der: the trust-store hash of the certificate's
# subject, "%08x" of the first four bytes of SHA-1 over the subject Name's
# DER read little-endian (python3-cryptography).
import hashlib
import sys

from cryptography import x509

cert = x509.load_der_x509_certificate(open(sys.argv[1], "rb").read())
d = hashlib.sha1(cert.subject.public_bytes()).digest()
print("%08x" % int.from_bytes(d[:4], "little"))
