// Small certificate and key helpers of the SCEP enrolment engine.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdint.h>
#include <time.h>

#include "core/string.h"

namespace vossa {
namespace scepclient {

inline uint32_t now() { return uint32_t(time(nullptr)); }

// Clearing the slot makes a second call harmless, as X509_free ignores null.
inline void freeCert(X509*& x) {
  X509_free(x);
  x = nullptr;
}

inline void freeKey(EVP_PKEY*& k) {
  EVP_PKEY_free(k);
  k = nullptr;
}

// Takes its own reference before freeing the old certificate, so passing the slot's current
// certificate works. The caller keeps its reference; a null x empties the slot.
inline void setCert(X509*& slot, X509* x) {
  if (x) X509_up_ref(x);
  X509_free(slot);
  slot = x;
}

// Two nulls count as equal, one null does not.
inline bool sameCert(X509* a, X509* b) { return a && b ? X509_cmp(a, b) == 0 : a == b; }

// Unlike sameCert, two nulls give false. The get0 keys are borrowed and must not be freed.
inline bool sameKey(X509* a, X509* b) {
  EVP_PKEY* ka = a ? X509_get0_pubkey(a) : nullptr;
  EVP_PKEY* kb = b ? X509_get0_pubkey(b) : nullptr;
  return ka && kb && EVP_PKEY_eq(ka, kb) == 1;
}

// Compares names only, not the signature; x must not be null.
inline bool selfSigned(X509* x) { return X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0; }

inline bool isCa(X509* x) { return X509_check_ca(x) != 0; }

// High nibble first: byte 0x3f becomes "3f".
inline string hexText(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  string s;
  for (unsigned i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Lower-case hex without separators.
inline string normalFingerprint(const string& in) {
  // "AB:0C d1" becomes "ab0cd1".
  string out;
  for (unsigned i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == ':' || c == ' ') continue;
    out += (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace scepclient
}  // namespace vossa
