/*
 * Holds an OpenSSL X509 and offers its contents as plain values. The ways to obtain a certificate
 * all end in the constructor, which takes over one reference and has readFields copy names, key
 * ids and dates out of the handle; other queries go to the handle directly. Signing enters through
 * X509Base::sign, which picks the digest, and goes on to signWith, which refreshes the copies.
 * Failures are reported as a null pointer, false or an empty vector.
 */
#include "platform/qcrypt/x509.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/qcrypt/init.h"
#include "platform/qcrypt/x509util.h"

namespace qcrypt {

using detail::asn1Bytes;
using detail::toBytes;

bool X509Base::sign(EVP_PKEY* key, HashID hash) {
  if (!key || hash == HASH_MD5_SHA1) return false;
  const EVP_MD* md = nullptr;
  // HASH_NONE leaves md null, which is what signing with an Ed25519 key requires. An id for which
  // evpDigest has no digest is refused.
  if (hash != HASH_NONE && !(md = evpDigest(hash))) return false;
  return signWith(key, md);
}

X509Certificate::X509Certificate(X509* x) : m_x(x) { readFields(); }

X509Certificate::~X509Certificate() { X509_free(m_x); }

RefPtr<X509Certificate> X509Certificate::parse(const unsigned char* der, size_t len) {
  init();
  if (!der || len == 0) return RefPtr<X509Certificate>();
  const unsigned char* p = der;
  X509* x = d2i_X509(nullptr, &p, long(len));
  if (!x) return RefPtr<X509Certificate>();
  // d2i_X509 moves p to the end of what it decoded. The input must be one certificate and nothing
  // else: a single byte added leaves p at der + len - 1, and the result is none.
  if (p != der + len) {
    X509_free(x);
    return RefPtr<X509Certificate>();
  }
  return RefPtr<X509Certificate>(new X509Certificate(x));
}

RefPtr<X509Certificate> X509Certificate::fromHandle(X509* x) {
  // The caller keeps its own reference; the one added here is released by the destructor.
  if (!x || X509_up_ref(x) != 1) return RefPtr<X509Certificate>();
  return RefPtr<X509Certificate>(new X509Certificate(x));
}

RefPtr<X509Certificate> X509Certificate::placeholder(const DistinguishedName& issuer,
                                                     const vector<unsigned char>& authorityKeyId) {
  X509* x = X509_new();
  if (!x) return RefPtr<X509Certificate>();
  // The wanted CA is entered as the issuer, not the subject, so a search for this certificate's
  // issuer finds that CA.
  bool ok = X509_set_issuer_name(x, issuer.handle()) == 1;
  if (ok && !authorityKeyId.empty()) {
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    ok = akid && (akid->keyid = ASN1_OCTET_STRING_new()) != nullptr &&
         ASN1_OCTET_STRING_set(akid->keyid, authorityKeyId.data(), int(authorityKeyId.size())) == 1 &&
         X509_add1_ext_i2d(x, NID_authority_key_identifier, akid, 0, X509V3_ADD_REPLACE) == 1;
    // The extension was stored in encoded form, so the structure is freed on success as well as on
    // failure. This releases keyid with it and accepts null.
    AUTHORITY_KEYID_free(akid);
  }
  if (!ok) {
    X509_free(x);
    return RefPtr<X509Certificate>();
  }
  return RefPtr<X509Certificate>(new X509Certificate(x));
}

void X509Certificate::readFields() {
  // These members are copies, so whatever changes m_x has to call readFields again.
  m_subject.assign(X509_get_subject_name(m_x));
  m_issuer.assign(X509_get_issuer_name(m_x));
  // Reading the extensions through OpenSSL's cache: the placeholder has no
  // subject or key, which the cache tolerates.
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(m_x);
  // A certificate without the extension gets an empty key id.
  m_skid = skid ? asn1Bytes(skid) : vector<unsigned char>();
  const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(m_x);
  m_akid = akid ? asn1Bytes(akid) : vector<unsigned char>();
  // A date that cannot be read leaves the member at its earlier value.
  m_notBefore.fromAsn1(X509_get0_notBefore(m_x));
  m_notAfter.fromAsn1(X509_get0_notAfter(m_x));
  ERR_clear_error();
}

vector<unsigned char> X509Certificate::serialize() const {
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free after copying.
  int n = i2d_X509(m_x, &out);
  vector<unsigned char> der;
  if (n > 0) der = toBytes(out, size_t(n));
  OPENSSL_free(out);
  return der;
}

bool X509Certificate::signWith(EVP_PKEY* key, const EVP_MD* md) {
  if (!key || X509_sign(m_x, key, md) <= 0) return false;
  // Signing encodes the certificate anew, so the copies are taken again.
  readFields();
  return true;
}

static vector<unsigned char> nameDer(const X509_NAME* name) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  // p points into the name's own buffer: the bytes are copied and nothing is freed.
  if (!name || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &p, &len) != 1) return vector<unsigned char>();
  return toBytes(p, len);
}

vector<unsigned char> X509Certificate::subjectDer() const { return nameDer(X509_get_subject_name(m_x)); }

vector<unsigned char> X509Certificate::issuerDer() const { return nameDer(X509_get_issuer_name(m_x)); }

vector<unsigned char> X509Certificate::publicKeyInfo() const {
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(m_x);
  unsigned char* out = nullptr;
  int n = pk ? i2d_X509_PUBKEY(pk, &out) : -1;
  vector<unsigned char> der;
  if (n > 0) der = toBytes(out, size_t(n));
  OPENSSL_free(out);
  return der;
}

EVP_PKEY* X509Certificate::publicKeyHandle() const {
  // The handle is borrowed and valid only as long as this certificate; callers must not free it. A
  // placeholder has no key and gives null.
  EVP_PKEY* k = X509_get0_pubkey(m_x);
  if (!k) ERR_clear_error();
  return k;
}

// The flag comes from the basic constraints extension; a certificate without that extension is not
// counted as a CA.
bool X509Certificate::isCA() const { return (X509_get_extension_flags(m_x) & EXFLAG_CA) != 0; }

uint32_t X509Certificate::keyUsageReport() const {
  uint32_t bits = 0;
  ASN1_BIT_STRING* ku =
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(m_x, NID_key_usage, nullptr, nullptr));
  if (ku) {
    const unsigned char* d = ASN1_STRING_get0_data(ku);
    int n = ASN1_STRING_length(ku);
    // The first byte is taken over as it is: digital signature (0x80) with key encipherment (0x20)
    // gives 0xA0, certificate signing (0x04) with CRL signing (0x02) gives 0x06. Decipher-only is
    // the ninth bit, so it sits at the top of the second byte.
    if (n > 0) bits |= d[0];
    if (n > 1 && (d[1] & 0x80)) bits |= KU_DECIPHER_ONLY;
    ASN1_BIT_STRING_free(ku);
  }
  // Taken from the OIDs: OpenSSL's own XKU_* flags come in another order.
  static const struct {
    int nid;
    uint32_t bit;
  } kEku[] = {{NID_server_auth, EKU_SERVER_AUTH},       {NID_client_auth, EKU_CLIENT_AUTH},
              {NID_code_sign, EKU_CODE_SIGNING},        {NID_email_protect, EKU_EMAIL_PROTECTION},
              {NID_time_stamp, EKU_TIME_STAMPING},      {NID_OCSP_sign, EKU_OCSP_SIGNING},
              {NID_dvcs, EKU_DVCS}};
  EXTENDED_KEY_USAGE* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(m_x, NID_ext_key_usage, nullptr, nullptr));
  if (eku) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
      // A purpose outside the table adds no bit, so it cannot be told from an absent one here;
      // hasExtendedKeyUsage finds those too.
      int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
      for (const auto& e : kEku)
        if (e.nid == nid) bits |= e.bit;
    }
    EXTENDED_KEY_USAGE_free(eku);
  }
  ERR_clear_error();
  return bits;
}

bool X509Certificate::hasExtendedKeyUsage(const string& purpose) const {
  // The 0 lets OBJ_txt2obj accept short and long names as well as dotted numbers. The objects are
  // compared below, not their NIDs, so an OID that OpenSSL has no name for works too.
  ASN1_OBJECT* want = OBJ_txt2obj(purpose.c_str(), 0);
  if (!want) {
    ERR_clear_error();
    return false;
  }
  bool found = false;
  EXTENDED_KEY_USAGE* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(m_x, NID_ext_key_usage, nullptr, nullptr));
  if (eku) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku) && !found; ++i)
      found = OBJ_cmp(sk_ASN1_OBJECT_value(eku, i), want) == 0;
    EXTENDED_KEY_USAGE_free(eku);
  }
  ASN1_OBJECT_free(want);
  ERR_clear_error();
  return found;
}

vector<unsigned char> X509Certificate::serial() const {
  const ASN1_INTEGER* sn = X509_get0_serialNumber(m_x);
  unsigned char* out = nullptr;
  int n = sn ? i2d_ASN1_INTEGER(sn, &out) : -1;
  vector<unsigned char> bytes;
  // Skip the tag and length of the DER integer; the content is what stays.
  if (n > 2) {
    const unsigned char* p = out;
    long len = 0;
    int tag = 0, cls = 0;
    // The 0x80 bit in the result signals a bad header. The content keeps its leading sign byte:
    // the serial number 0x80 is encoded as 02 02 00 80 and returned as 00 80.
    if (!(ASN1_get_object(&p, &len, &tag, &cls, n) & 0x80)) bytes = toBytes(p, size_t(len));
  }
  OPENSSL_free(out);
  return bytes;
}

bool X509Certificate::isSelfSigned() const {
  // Equal names are not enough: a certificate may bear its issuer's name and yet be signed by
  // another key, so the signature is verified with its own key. The name comparison comes first
  // because it is cheap.
  if (m_subject != m_issuer) return false;
  EVP_PKEY* k = publicKeyHandle();
  bool ok = k && X509_verify(m_x, k) == 1;
  ERR_clear_error();
  return ok;
}

bool X509Certificate::sameAs(const X509Certificate& o) const { return X509_cmp(m_x, o.m_x) == 0; }

}  // namespace qcrypt
