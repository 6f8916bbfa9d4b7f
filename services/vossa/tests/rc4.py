#!/usr/bin/env python3
# rc4.py KEYHEX IN OUT: RC4 of file IN under the key, from the start of the
# key stream, to OUT (python3-cryptography, an implementation of our own
# choosing independent of the service's).
import sys
import warnings

warnings.simplefilter("ignore")
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
from cryptography.hazmat.primitives.ciphers import Cipher

key = bytes.fromhex(sys.argv[1])
data = open(sys.argv[2], "rb").read()
out = Cipher(ARC4(key), mode=None).encryptor().update(data)
open(sys.argv[3], "wb").write(out)
