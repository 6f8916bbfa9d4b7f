// The work a password-based encryption or MAC asks for before anything can
// be checked: the iteration count of PBES1 and PBKDF2, or N*r*p of scrypt.
// Files from outside set these freely (2^31-1 iterations are minutes of
// CPU), so readers refuse anything above kMaxPbeIterations.
#pragma once

#include <openssl/x509.h>

#include <cstdint>

namespace qcrypt {

// Well above the defaults of every tool (OpenSSL: 2048 for PKCS#12 and
// PKCS#8, scrypt 2^14*8*1).
const uint64_t kMaxPbeIterations = 1000000;

// The iteration count (or scrypt's N*r*p) the algorithm asks for; UINT64_MAX
// when the parameters cannot be read.
uint64_t pbeIterations(const X509_ALGOR* alg);

// The iteration count of a MAC given as an optional INTEGER (absent = 1).
uint64_t macIterations(const ASN1_INTEGER* iter);

}  // namespace qcrypt
