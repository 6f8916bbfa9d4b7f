/*
 * Turns names, serials and certificate stacks into DER and back using libcrypto's ASN.1 templates
 * and PKCS#7 routines. The encoders build a structure, serialise it and pass the buffer to one
 * helper that copies and frees it. The decoders of the two name sequences accept input only when
 * the parse consumes every byte, then detach the fields from the parsed structure so that the
 * caller owns them.
 */
#include "services/vossa/scep/scep_payload.h"

#include <limits.h>
#include <openssl/asn1t.h>
#include <openssl/pkcs7.h>

namespace vossa {

namespace {

struct IssuerSubject {
  X509_NAME* issuer;
  X509_NAME* subject;
};

}  // namespace

// The order of the entries is the order on the wire, issuer first. Neither is optional, so a parse
// that succeeds leaves both pointers set.
ASN1_SEQUENCE(IssuerSubject) = {
    ASN1_SIMPLE(IssuerSubject, issuer, X509_NAME),
    ASN1_SIMPLE(IssuerSubject, subject, X509_NAME),
} ASN1_SEQUENCE_END(IssuerSubject)

namespace {

// Takes over the buffer an i2d call allocated. A length of zero or less returns false with out
// untouched; encoders pass 0 after an earlier failure to end up here.
bool toVector(unsigned char* der, int n, vector<unsigned char>& out) {
  if (n <= 0 || !der) return false;
  out = vector<unsigned char>(der, der + n);
  OPENSSL_free(der);
  return true;
}

bool fits(const vector<unsigned char>& der) { return !der.empty() && der.size() < INT_MAX; }

}  // namespace

bool encodeIssuerSubject(X509_NAME* issuer, X509_NAME* subject, vector<unsigned char>& out) {
  // The structure only borrows the caller's names. It lives on the stack and is not passed to
  // ASN1_item_free, so the names stay the caller's.
  IssuerSubject is = {issuer, subject};
  unsigned char* der = nullptr;
  int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(&is), &der, ASN1_ITEM_rptr(IssuerSubject));
  return toVector(der, n, out);
}

bool decodeIssuerSubject(const vector<unsigned char>& der, X509_NAME** issuer, X509_NAME** subject) {
  if (!fits(der)) return false;
  const unsigned char* p = der.data();
  ASN1_VALUE* v = ASN1_item_d2i(nullptr, &p, long(der.size()), ASN1_ITEM_rptr(IssuerSubject));
  if (!v) return false;
  IssuerSubject* is = reinterpret_cast<IssuerSubject*>(v);
  // The parser moves p past what it consumed. A 40-byte sequence followed by 2 more bytes stops at
  // 40 of 42 and is refused.
  bool whole = p == der.data() + der.size();
  if (whole) {
    *issuer = is->issuer;
    *subject = is->subject;
    // Clearing the fields completes the handover; otherwise the free below would release the names
    // just given to the caller.
    is->issuer = is->subject = nullptr;
  }
  ASN1_item_free(v, ASN1_ITEM_rptr(IssuerSubject));
  return whole;
}

bool encodeIssuerSerial(X509_NAME* issuer, const ASN1_INTEGER* serial, vector<unsigned char>& out) {
  PKCS7_ISSUER_AND_SERIAL* is = PKCS7_ISSUER_AND_SERIAL_new();
  if (!is) return false;
  bool ok = X509_NAME_set(&is->issuer, issuer) && serial;
  if (ok) {
    // The new structure already has a serial of its own, which must be freed before the pointer is
    // replaced.
    ASN1_INTEGER_free(is->serial);
    is->serial = ASN1_INTEGER_dup(serial);
    ok = is->serial != nullptr;
  }
  unsigned char* der = nullptr;
  int n = ok ? i2d_PKCS7_ISSUER_AND_SERIAL(is, &der) : 0;
  PKCS7_ISSUER_AND_SERIAL_free(is);
  return toVector(der, n, out);
}

bool decodeIssuerSerial(const vector<unsigned char>& der, X509_NAME** issuer, ASN1_INTEGER** serial) {
  if (!fits(der)) return false;
  const unsigned char* p = der.data();
  PKCS7_ISSUER_AND_SERIAL* is = d2i_PKCS7_ISSUER_AND_SERIAL(nullptr, &p, long(der.size()));
  if (!is) return false;
  bool whole = p == der.data() + der.size();
  if (whole) {
    *issuer = is->issuer;
    *serial = is->serial;
    is->issuer = nullptr;
    is->serial = nullptr;
  }
  PKCS7_ISSUER_AND_SERIAL_free(is);
  return whole;
}

bool encodeCertsOnly(STACK_OF(X509) * certs, STACK_OF(X509_CRL) * crls, vector<unsigned char>& out) {
  PKCS7* p7 = PKCS7_new();
  // Setting the signed type also sets version 1, which decodeCertsOnly insists on.
  bool ok = p7 && PKCS7_set_type(p7, NID_pkcs7_signed) && PKCS7_content_new(p7, NID_pkcs7_data);
  // sk_X509_num gives -1 for a null stack, so the loop then runs zero times.
  for (int i = 0; ok && i < sk_X509_num(certs); ++i) ok = PKCS7_add_certificate(p7, sk_X509_value(certs, i));
  for (int i = 0; ok && i < sk_X509_CRL_num(crls); ++i) ok = PKCS7_add_crl(p7, sk_X509_CRL_value(crls, i));
  unsigned char* der = nullptr;
  int n = ok ? i2d_PKCS7(p7, &der) : 0;
  PKCS7_free(p7);
  return toVector(der, n, out);
}

bool decodeCertsOnly(const unsigned char* der, size_t len, STACK_OF(X509) * *certs, STACK_OF(X509_CRL) * *crls,
                     string& why) {
  *certs = nullptr;
  *crls = nullptr;
  if (len == 0 || len >= INT_MAX) {
    why = "decoding degenerate PKCS7 failed: no data";
    return false;
  }
  const unsigned char* p = der;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, long(len));
  if (!p7) {
    why = "decoding degenerate PKCS7 failed";
    return false;
  }
  bool ok = false;
  if (!PKCS7_type_is_signed(p7) || !p7->d.sign) {
    why = "wrong degenerate PKCS7 type";
  } else if (ASN1_INTEGER_get(p7->d.sign->version) != 1) {
    why = "wrong degenerate PKCS7 version";
  } else if (sk_X509_num(p7->d.sign->cert) > 0) {
    *certs = X509_chain_up_ref(p7->d.sign->cert);
    // The new stack holds its own reference to each certificate, so it outlives the PKCS7_free
    // below.
    ok = *certs != nullptr;
  } else if (sk_X509_CRL_num(p7->d.sign->crl) > 0) {
    STACK_OF(X509_CRL)* in = p7->d.sign->crl;
    *crls = sk_X509_CRL_new_null();
    ok = *crls != nullptr;
    for (int i = 0; ok && i < sk_X509_CRL_num(in); ++i) {
      X509_CRL* c = sk_X509_CRL_value(in, i);
      ok = X509_CRL_up_ref(c) && sk_X509_CRL_push(*crls, c);
    }
  } else {
    why = "no data in degenerate PKCS7";
  }
  if (!ok && *crls) {
    // A CRL copy that stopped midway is released whole, so a failed call returns no partial stack.
    sk_X509_CRL_pop_free(*crls, X509_CRL_free);
    *crls = nullptr;
  }
  PKCS7_free(p7);
  return ok;
}

}  // namespace vossa
