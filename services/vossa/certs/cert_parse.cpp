/*
 * Reads a parsed X.509 certificate into a parameter set, overwriting what the set held for the
 * fields it covers. paramsFromCertificate drives the work and the helpers each derive one part:
 * issuer components, usage bits, key size or curve, signature digest. An unsupported key or digest
 * does not stop the reading; it is logged and the numbers concerned stay 0, so callers have to
 * check for that.
 */
#include "services/vossa/certs/cert_parse.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "core/iostream.h"
#include "platform/qcrypt/digest.h"
#include "platform/qcrypt/x509.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/util.h"
#include "services/vossa/certs/alt_names.h"

namespace vossa {

namespace {

struct UsageMap {
  uint32_t report;
  uint32_t bit;
};
// Key usages take the low nine bits and extended usages the high ones, so a single word holds both
// kinds without overlap.
const UsageMap kUsageMap[] = {
    {qcrypt::KU_DIGITAL_SIGNATURE, 0x1},
    {qcrypt::KU_NON_REPUDIATION, 0x2},
    {qcrypt::KU_KEY_ENCIPHERMENT, 0x4},
    {qcrypt::KU_DATA_ENCIPHERMENT, 0x8},
    {qcrypt::KU_KEY_AGREEMENT, 0x10},
    {qcrypt::KU_KEY_CERT_SIGN, 0x20},
    {qcrypt::KU_CRL_SIGN, 0x40},
    {qcrypt::KU_ENCIPHER_ONLY, 0x80},
    {qcrypt::KU_DECIPHER_ONLY, 0x100},
    {qcrypt::EKU_SERVER_AUTH, 0x80000000u},
    {qcrypt::EKU_CLIENT_AUTH, 0x40000000u},
    {qcrypt::EKU_CODE_SIGNING, 0x20000000u},
    {qcrypt::EKU_EMAIL_PROTECTION, 0x10000000u},
    {qcrypt::EKU_TIME_STAMPING, 0x1000000u},
    {qcrypt::EKU_OCSP_SIGNING, 0x800000u},
    {qcrypt::EKU_DVCS, 0x200000u},
};

vector<string> splitIssuer(const string& text) {
  vector<string> out;
  unsigned start = 0;
  // "CN=a, O=b" gives "CN=a" and "O=b". The <= lets the loop run once more at the very end, so
  // empty text gives one empty component, as does the end of a text that closes with a separator.
  while (start <= text.size()) {
    int at = string_view(text).find(", ", start);
    unsigned end = at < 0 ? text.size() : unsigned(at);
    out.push_back(string(text, start, end - start));
    if (at < 0) break;
    start = end + 2;
  }
  return out;
}

void readPublicKey(EVP_PKEY* key, CertParams& p) {
  // Both are cleared first, so that at most one of them is non-zero afterwards.
  p.keySize = 0;
  p.curve = 0;
  int id = key ? EVP_PKEY_get_base_id(key) : 0;
  if (id == EVP_PKEY_RSA) {
    p.keyType = KEY_RSA;
    p.keySize = uint32_t(EVP_PKEY_get_bits(key));
  } else if (id == EVP_PKEY_EC) {
    p.keyType = KEY_EC;
    char group[64];
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
      int nid = OBJ_txt2nid(group);
      // Any other curve leaves curve at 0, although the key type already says EC.
      if (nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1) p.curve = uint32_t(nid);
    }
  } else {
    cout << "unsupported key" << endl;
  }
}

void readDigest(X509* x, CertParams& p) {
  int md = 0, pk = 0;
  p.digest = 0;
  // Splits the signature algorithm into digest and key algorithm; sha256WithRSAEncryption, for
  // instance, yields NID_sha256, which is 672.
  if (!OBJ_find_sigid_algs(X509_get_signature_nid(x), &md, &pk)) {
    cout << "unsupported key hash" << endl;
    return;
  }
  if (md == NID_md5 || md == NID_sha1 || md == NID_sha256 || md == NID_sha384 || md == NID_sha512)
    p.digest = uint32_t(md);
  else
    cout << "unsupported hash " << md << endl;
}

}  // namespace

uint32_t usageFromReport(uint32_t report) {
  uint32_t out = 0;
  for (const UsageMap& m : kUsageMap)
    if (report & m.report) out |= m.bit;
  return out;
}

uint32_t nameHash(const vector<unsigned char>& nameDer) {
  vector<unsigned char> d = qcrypt::calcDigest(qcrypt::HASH_SHA1, nameDer);
  if (d.size() < 4) return 0;
  // Digest bytes 01 02 03 04 give 0x04030201.
  return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}

string fingerprintOf(const vector<unsigned char>& der) {
  return zl::hexdump(qcrypt::calcDigest(qcrypt::HASH_SHA256, der), 0);
}

void paramsFromCertificate(const qcrypt::X509Certificate& cert, CertParams& p) {
  X509* x = cert.handle();
  p.issuer = splitIssuer(cert.issuer().str());
  p.subject.assign(cert.subject());
  p.altNames = readAltNames(x);
  p.nameHash = nameHash(cert.subjectDer());
  int64_t nb = cert.notBefore().seconds(), na = cert.notAfter().seconds();
  // The fields are unsigned, so a time before 1970 is held at 0 instead of wrapping to a huge
  // value.
  p.notBefore = nb > 0 ? uint64_t(nb) : 0;
  p.notAfter = na > 0 ? uint64_t(na) : 0;
  // Whole days, rounded down: 31536000 seconds give 365. The comparison comes first because the
  // unsigned difference would wrap if the times were reversed.
  p.days = p.notAfter > p.notBefore ? (p.notAfter - p.notBefore) / 86400 : 0;
  p.keyUsage = usageFromReport(cert.keyUsageReport());
  p.skid = cert.subjectKeyId();
  p.akid = cert.authorityKeyId();
  vector<unsigned char> serial = cert.serial();
  // DER puts a zero byte before a number whose top bit is set. 00 9A 01 therefore becomes "9A01",
  // while a lone 00 stays "00".
  unsigned skip = serial.size() >= 2 && serial[0] == 0 ? 1 : 0;
  string hex;
  for (unsigned i = skip; i < serial.size(); ++i) hex += zl::str("%02X", serial[i]);
  // Must follow the assign above, which fills this slot from the subject name; the certificate's
  // own serial number replaces that value.
  p.subject.set(SubjectName::SERIAL_NUMBER, hex);
  readPublicKey(cert.publicKeyHandle(), p);
  readDigest(x, p);
  p.certDer = cert.serialize();
  p.fingerprint = fingerprintOf(p.certDer);
}

}  // namespace vossa
