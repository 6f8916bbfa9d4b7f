/*
 * Builds and signs X.509 certificates from CertParams, either self-signed or under a CA whose key
 * is decrypted for the purpose. Both ways set the public key first, let createCertBase add serial,
 * validity and extensions, and sign last. The results, such as the DER, fingerprint, name hash and
 * key identifiers, are written back into the same CertParams, so the caller's object describes the
 * finished certificate.
 */
#include "services/vossa/certs/cert_maker.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>

#include "core/iostream.h"
#include "platform/qcrypt/init.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "services/vossa/certs/alt_names.h"
#include "services/vossa/store/cert_object.h"
#include "services/vossa/certs/cert_parse.h"
#include "services/vossa/store/key_at_rest.h"
#include "services/vossa/logs.h"

namespace vossa {

namespace {

// Extended purposes sit above the low 16 bits, so they share one word with the plain key usages.
// 0x80000005 means serverAuth together with digitalSignature and keyEncipherment.
struct Purpose {
  uint32_t bit;
  const char* name;
};
const Purpose kPurposes[] = {{0x80000000u, "serverAuth"},  {0x40000000u, "clientAuth"},
                             {0x20000000u, "codeSigning"}, {0x10000000u, "emailProtection"},
                             {0x1000000u, "timeStamping"}, {0x800000u, "OCSPSigning"},
                             {0x200000u, "DVCS"}};
// The index is the bit number: bit 5, value 0x20, is keyCertSign.
const char* const kUsageNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                   "dataEncipherment", "keyAgreement",   "keyCertSign",
                                   "cRLSign",          "encipherOnly",   "decipherOnly"};

bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const string& value, const char* what) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed on success as well; freeing null is
  // harmless.
  X509_EXTENSION_free(ext);
  if (!ok) qcrypt::printErrors(cerr, what);
  return ok;
}

vector<unsigned char> skidOf(X509* cert) {
  vector<unsigned char> out;
  const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert);
  // The identifier still belongs to the certificate, so its bytes are copied out. Without the
  // extension the result is empty.
  if (id) out = vector<unsigned char>(ASN1_STRING_get0_data(id), ASN1_STRING_get0_data(id) + ASN1_STRING_length(id));
  return out;
}

// The key identifiers as the finished certificate carries them.
void readKeyIds(CertParams& p) {
  // d2i_X509 moves the pointer it is given, hence a separate q.
  const unsigned char* q = p.certDer.data();
  X509* x = p.certDer.empty() ? nullptr : d2i_X509(nullptr, &q, long(p.certDer.size()));
  if (!x) return;
  p.skid = skidOf(x);
  p.akid.clear();
  const ASN1_OCTET_STRING* a = X509_get0_authority_key_id(x);
  if (a) p.akid = vector<unsigned char>(ASN1_STRING_get0_data(a), ASN1_STRING_get0_data(a) + ASN1_STRING_length(a));
  X509_free(x);
}

// Hashes the DER form of the subject name; 0 stands for a name that could not be encoded.
uint32_t subjectHash(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(X509_get_subject_name(cert), &der);
  uint32_t h = n > 0 ? nameHash(vector<unsigned char>(der, der + n)) : 0;
  OPENSSL_free(der);
  return h;
}

}  // namespace

// Gives the comma-separated form OpenSSL's extension parser reads: 0x60 becomes
// "keyCertSign,cRLSign".
string usageText(uint32_t usage) {
  string t;
  for (unsigned i = 0; i < 9; ++i)
    if (usage & (1u << i)) t += string(t.empty() ? "" : ",") + kUsageNames[i];
  return t;
}

string extendedUsageText(uint32_t usage) {
  string t;
  for (const Purpose& u : kPurposes)
    if (usage & u.bit) t += string(t.empty() ? "" : ",") + u.name;
  return t;
}

void takeKeyType(CertParams& p, EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_RSA) {
    p.keyType = KEY_RSA;
  } else if (id == EVP_PKEY_EC) {
    p.keyType = KEY_EC;
    // For an EC key the curve number may arrive in keySize. With curve 0 and keySize 415, curve
    // becomes 415 and keySize 0.
    if (p.curve == 0) {
      p.curve = p.keySize;
      p.keySize = 0;
    }
  } else {
    p.keyType = KEY_NONE;
  }
}

// Null means the digest is unknown to OpenSSL, and both signing functions treat that as a failure.
const EVP_MD* digestOf(uint32_t nid) {
  if (nid == 0) nid = kDigestSha256;
  const char* sn = OBJ_nid2sn(int(nid));
  return sn ? EVP_get_digestbyname(sn) : nullptr;
}

X509_NAME* subjectName(const CertParams& p) {
  // Indexed by SubjectName::Attr, so the order here has to follow that enum.
  static const int kNids[] = {NID_countryName,      NID_stateOrProvinceName,    NID_localityName,
                              NID_organizationName, NID_organizationalUnitName, NID_commonName,
                              NID_serialNumber};
  X509_NAME* name = X509_NAME_new();
  for (int a = 0; a < SubjectName::ATTR_COUNT; ++a) {
    const string& v = p.subject.get(SubjectName::Attr(a));
    // Unset attributes are left out, so with none set the result is an empty name and not null.
    // The caller frees the name.
    if (v.empty()) continue;
    if (X509_NAME_add_entry_by_NID(name, kNids[a], MBSTRING_ASC, reinterpret_cast<const unsigned char*>(v.data()),
                                   int(v.size()), -1, 0) != 1) {
      X509_NAME_free(name);
      return nullptr;
    }
  }
  return name;
}

vector<unsigned char> certDer(X509* cert) {
  vector<unsigned char> out;
  unsigned char* der = nullptr;
  int n = cert ? i2d_X509(cert, &der) : 0;
  if (n > 0) out = vector<unsigned char>(der, der + n);
  OPENSSL_free(der);
  return out;
}

string serialHex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = bn ? BN_bn2hex(bn) : nullptr;
  string out(hex ? hex : "");
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// Fills in all but the public key, the names and the signature. The public key must already be
// set, because the subject key identifier is a hash of it, and signing must come afterwards to
// cover the extensions.
bool createCertBase(CertParams& p, X509* cert, X509* issuer, const string& crlText, uint32_t usage) {
  // X.509 counts versions from 0, so 2 means version 3, which extensions require.
  if (X509_set_version(cert, 2) != 1) return false;
  unsigned char rnd[8];
  RAND_bytes(rnd, sizeof rnd);
  // Clearing the top bit keeps the serial within 8 bytes: DER integers are signed, so a first byte
  // of 0xff would need a zero byte before it.
  rnd[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(rnd, sizeof rnd, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);

  // If either date is missing, both are worked out again from now: 365 days add 31536000 seconds.
  // When both are set they are kept, which is how a CA's own validity is passed on.
  if (p.notBefore == 0 || p.notAfter == 0) {
    p.notBefore = uint64_t(time(nullptr));
    p.notAfter = p.notBefore + p.days * 86400;
  }
  if (p.notBefore > kValidityCap) p.notBefore = kValidityCap;
  // An end before the start is treated like one past the cap: it moves to the cap, and days is
  // recomputed to match.
  if (p.notAfter > kValidityCap || p.notAfter < p.notBefore) {
    p.notAfter = kValidityCap;
    p.days = p.notBefore < kValidityCap ? (kValidityCap - p.notBefore) / 86400 : 0;
    cout << "cert validity capped" << endl;
  }
  ASN1_TIME_set(X509_getm_notBefore(cert), time_t(p.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(cert), time_t(p.notAfter));

  X509V3_CTX ctx;
  // Without an issuer the certificate stands as its own, which is the self-signed case.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  if (p.keyUsage & kUsageKeyCertSign)
    addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE", "addCertExtension");
  // Only the low 16 bits count here, so a usage made of extended purposes alone adds no key usage
  // extension.
  if (usage & 0xffff)
    addExtension(cert, &ctx, NID_key_usage, "critical," + usageText(usage), "addCertExtensionKeyUsage");
  string purposes = extendedUsageText(usage);
  if (!purposes.empty()) addExtension(cert, &ctx, NID_ext_key_usage, purposes, "createCertExtensionExtKeyUsage");
  addExtension(cert, &ctx, NID_subject_key_identifier, "hash", "addCertHashExtension");
  // Read back only after the extension was added, since before that there is nothing to find.
  p.skid = skidOf(cert);
  if (issuer) {
    p.akid = skidOf(issuer);
    // An issuer without a subject key identifier has nothing to refer to, so the extension is left
    // out.
    if (!p.akid.empty()) addExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always", "addCertExtension");
  } else {
    p.akid.clear();
  }
  if (!crlText.empty()) addExtension(cert, &ctx, NID_crl_distribution_points, crlText, "addCertExtension");
  string alts;
  for (const AltName& a : p.altNames)
    if (a.kind >= 1 && a.kind <= 3) alts += string(alts.empty() ? "" : ",") + a.text();
  if (!alts.empty()) {
    // Without a subject the alternative names are the only identity: RFC
    // 5280 4.2.1.6 has the extension critical then.
    X509_NAME* subject = subjectName(p);
    // The name is built from p because both callers set the certificate's subject only after this
    // function returns.
    bool noSubject = !subject || X509_NAME_entry_count(subject) == 0;
    X509_NAME_free(subject);
    addExtension(cert, &ctx, NID_subject_alt_name, (noSubject ? "critical," : "") + alts, "addCertExtension");
  }
  if (p.digest == 0) p.digest = kDigestSha256;
  qcrypt::printErrors(cerr, "createCertBase");
  return true;
}

// On success the caller owns the returned certificate and p describes it; on failure the result is
// null. The private key is used but not stored.
X509* createSelfSignedCert(CertParams& p, const string& crlText, EVP_PKEY* key, uint32_t usage) {
  qcrypt::printErrors(cerr, "createSelfSignedCert enter");
  takeKeyType(p, key);
  X509* cert = X509_new();
  X509_NAME* name = subjectName(p);
  const EVP_MD* md = digestOf(p.digest);
  // The chain stops at the first failure, and X509_sign stands last because later changes would
  // not be covered by the signature.
  bool ok = cert && name && md && X509_set_pubkey(cert, key) == 1 &&
            createCertBase(p, cert, nullptr, crlText, usage) &&
            X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1 &&
            X509_sign(cert, key, md) > 0;
  X509_NAME_free(name);
  if (!ok) {
    qcrypt::printErrors(cerr, "createSelfSignedCert");
    X509_free(cert);
    return nullptr;
  }
  p.certDer = certDer(cert);
  p.fingerprint = fingerprintOf(p.certDer);
  p.nameHash = subjectHash(cert);
  readKeyIds(p);
  return cert;
}

// Signs obj's certificate with the CA's stored key. The caller keeps ownership of key, which may
// be just a public key when storeKey is false. On success the CA's count has changed, so the
// caller must report the CA to the store.
zl::message createCert(CertObject& obj, CertObject& ca, EVP_PKEY* key, bool storeKey) {
  const unsigned char* q = ca.params.certDer.data();
  X509* caCert = ca.params.certDer.empty() ? nullptr : d2i_X509(nullptr, &q, long(ca.params.certDer.size()));
  if (!caCert) return zl::errorMsg(ERR_FAILED, "no CA certificate!");
  EVP_PKEY* caKey = decryptKey(ca.id(), ca.params.keyType, ca.params.keyAtRest);
  if (!caKey) {
    X509_free(caCert);
    return zl::errorMsg(ERR_FAILED, "bad CA key!");
  }
  if (!key) {
    X509_free(caCert);
    EVP_PKEY_free(caKey);
    return zl::failedMsg("no private key provided!");
  }
  // A newly issued certificate starts out untrusted, whatever the object held before.
  obj.trusted = false;
  obj.caId = ca.id();
  CertParams& p = obj.params;
  takeKeyType(p, key);
  X509* cert = X509_new();
  X509_NAME* name = subjectName(p);
  const EVP_MD* md = digestOf(p.digest);
  // The new certificate gets the subject's key but is signed with caKey; the issuer name is copied
  // from the CA certificate so that the two match.
  bool ok = cert && name && md && X509_set_pubkey(cert, key) == 1 &&
            X509_set_issuer_name(cert, X509_get_subject_name(caCert)) == 1 &&
            createCertBase(p, cert, caCert, string(), p.keyUsage) && X509_set_subject_name(cert, name) == 1 &&
            X509_sign(cert, caKey, md) > 0;
  X509_NAME_free(name);
  X509_free(caCert);
  EVP_PKEY_free(caKey);
  if (!ok) {
    qcrypt::printErrors(cerr, "createCert");
    X509_free(cert);
    return zl::errorMsg(ERR_FAILED, "failed to generate certificate!");
  }
  p.certDer = certDer(cert);
  p.fingerprint = fingerprintOf(p.certDer);
  p.nameHash = subjectHash(cert);
  readKeyIds(p);
  // Set after signing, so it changes the stored parameters and not the certificate.
  p.subject.set(SubjectName::SERIAL_NUMBER, serialHex(cert));
  X509_free(cert);
  if (p.certDer.empty() || (storeKey && !encryptKey(obj.id(), key, p.keyAtRest)))
    return zl::errorMsg(ERR_FAILED, "internal failure!");
  // Counted only once the certificate is complete and any key to be kept has been stored.
  ++ca.issuedCount;
  infoLog() << "generated certificate " << p.text() << " for CA " << ca.label << endl;
  return zl::message();
}

}  // namespace vossa
