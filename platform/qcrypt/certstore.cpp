/*
 * Builds a certificate path from a peer's list and the local store, and validates such a path.
 * x509BuildPath links certificates by name and key identifier only, so its result proves nothing
 * until x509ValidatePath has checked it. Validation takes the leaf at path[0] and each issuer
 * after it, and accepts the path only if the last certificate is the store's own. It stops at the
 * first failed check, so the order of the checks decides which code and text the caller gets. The
 * functions clear OpenSSL's error queue so that an expected failure does not surface in a later
 * call.
 */
#include "platform/qcrypt/certstore.h"

#include <openssl/err.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/qcrypt/init.h"
#include "platform/qcrypt/x509util.h"

namespace qcrypt {

using detail::sameBytes;

namespace {

// The certificate is the store's own (same DER), not just one with its name.
bool inStore(CertificateStore& store, const X509Certificate& c) {
  // Looks c up as if it were the issuer of some certificate, by its own subject and key
  // identifier, then compares the whole certificate.
  RefPtr<X509Certificate> s = store.findIssuer(c.subject(), c.subjectKeyId());
  return s && s->sameAs(c);
}

// Compares names and, where both sides have one, key identifiers; a missing identifier counts as a
// match. The signature is not looked at here, as x509ValidatePath verifies it.
bool issuedBy(const X509Certificate& issuer, const X509Certificate& cert) {
  if (issuer.subject() != cert.issuer()) return false;
  const vector<unsigned char>& akid = cert.authorityKeyId();
  return akid.empty() || issuer.subjectKeyId().empty() || sameBytes(akid, issuer.subjectKeyId());
}

// Keeps path building from going round in circles, for instance between two CAs that certified
// each other. The comparison by content catches a second object holding the same certificate.
bool inPath(const CertificateList& path, const X509Certificate& c) {
  for (const RefPtr<X509Certificate>& p : path)
    if (p.get() == &c || p->sameAs(c)) return true;
  return false;
}

// Key types and sizes the engine can use: RSA of 1024 to 16384 bits, EC on
// the NIST curves P-192 to P-521, Ed25519.
bool supportedKey(EVP_PKEY* k) {
  if (!k) return false;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: {
      int bits = EVP_PKEY_get_bits(k);
      return bits >= 1024 && bits <= 16384;
    }
    case EVP_PKEY_EC: {
      char group[64];
      size_t len = 0;
      if (EVP_PKEY_get_group_name(k, group, sizeof group, &len) != 1) return false;
      // The group may be reported under its OpenSSL short name, such as prime256v1, or its NIST
      // name, such as P-256. The second lookup handles the latter.
      int nid = OBJ_sn2nid(group);
      if (nid == NID_undef) nid = EC_curve_nist2nid(group);
      return nid == NID_X9_62_prime192v1 || nid == NID_secp224r1 || nid == NID_X9_62_prime256v1 ||
             nid == NID_secp384r1 || nid == NID_secp521r1;
    }
    case EVP_PKEY_ED25519:
      return true;
    default:
      return false;
  }
}

// SHA-1 and SHA-2 with RSA or ECDSA, RSA-PSS, Ed25519. MD5 and older
// digests are refused.
bool supportedAlgorithm(const X509Certificate& c) {
  int sigNid = X509_get_signature_nid(c.handle());
  // These two are accepted before the lookup below because it yields no separate digest for them,
  // and the digest test would refuse them.
  if (sigNid == NID_rsassaPss || sigNid == NID_ED25519) return true;
  int mdNid = NID_undef, pkNid = NID_undef;
  // Splits the signature algorithm into digest and key type: sha256WithRSAEncryption gives
  // NID_sha256 and NID_rsaEncryption.
  if (!OBJ_find_sigid_algs(sigNid, &mdNid, &pkNid)) return false;
  if (pkNid != NID_rsaEncryption && pkNid != NID_X9_62_id_ecPublicKey) return false;
  return mdNid == NID_sha1 || mdNid == NID_sha224 || mdNid == NID_sha256 || mdNid == NID_sha384 ||
         mdNid == NID_sha512;
}

// Writes "what: detail", or just what when detail is empty, and returns code unchanged so that a
// check can fail in one return statement. out may be null.
int fail(string* out, int code, const char* what, const string& detail) {
  if (out) {
    *out = what;
    if (!detail.empty()) {
      *out += ": ";
      *out += detail;
    }
  }
  ERR_clear_error();
  return code;
}

}  // namespace

// With a null leaf, list[0] is the leaf and becomes path[0]. With a leaf given, the path holds
// only the certificates above it, and the leaf itself is not added.
CertificateList x509BuildPath(CertificateStore& store, const CertificateList& list,
                              const X509Certificate* leaf) {
  init();
  CertificateList path;
  const X509Certificate* cur = leaf;
  if (!cur) {
    if (list.empty() || !list[0]) return path;
    path.push_back(list[0]);
    cur = list[0].get();
    if (inStore(store, *cur)) return path;
  }
  // A pass adds at most one certificate, so the path ends with at most PATH_MAX_DEPTH + 1.
  while (path.size() <= PATH_MAX_DEPTH) {
    if (!path.empty() && cur->isSelfSigned()) break;
    RefPtr<X509Certificate> next;
    // The whole list is searched at each step, so its order after the leaf need not follow the
    // chain. The first match is taken.
    for (const RefPtr<X509Certificate>& c : list) {
      if (c && c.get() != cur && !inPath(path, *c) && issuedBy(*c, *cur)) {
        next = c;
        break;
      }
    }
    if (next) {
      path.push_back(next);
      cur = next.get();
      // The path ends at the first certificate the store holds, even an intermediate one, since
      // validation needs only the last one to be in the store.
      if (inStore(store, *cur)) break;
      continue;
    }
    // The list has no further issuer, so the store gets one chance to supply the anchor. If it has
    // none, the path ends at a certificate outside the store.
    RefPtr<X509Certificate> s = store.findIssuer(cur->issuer(), cur->authorityKeyId());
    if (s && s.get() != cur && !inPath(path, *s)) path.push_back(s);
    break;
  }
  ERR_clear_error();
  return path;
}

int x509ValidatePath(const CertificateList& path, CertificateStore& store, TimePoint now,
                     const string& name, const IPAddr6& address, const string& purpose, bool checkCrl,
                     string* outText) {
  init();
  if (outText) *outText = string();
  if (path.empty()) return fail(outText, PATH_EMPTY, "empty certificate chain", string());
  for (const RefPtr<X509Certificate>& c : path)
    if (!c) return fail(outText, PATH_EMPTY, "empty certificate chain", string());
  const size_t n = path.size();
  const X509Certificate& leaf = *path[0];
  const X509Certificate& top = *path[n - 1];

  if (!inStore(store, top))
    return fail(outText, PATH_UNTRUSTED, "no trusted CA certificate found for", top.issuer().str());

  // Runs before the signature loop, so X509_verify there gets only keys of a supported type and
  // size.
  for (size_t i = 0; i < n; ++i)
    if (!supportedKey(path[i]->publicKeyHandle()))
      return fail(outText, PATH_BAD_KEY, "unsupported certificate key", path[i]->subject().str());

  // Checks each certificate against the next one. The last one's own signature is not verified, as
  // its trust comes from being in the store; a path of one certificate skips this loop altogether.
  for (size_t i = 0; i + 1 < n; ++i) {
    const X509Certificate& c = *path[i];
    const X509Certificate& issuer = *path[i + 1];
    if (!supportedAlgorithm(c))
      return fail(outText, PATH_BAD_ALGORITHM, "unsupported signature algorithm",
                  OBJ_nid2sn(X509_get_signature_nid(c.handle())));
    if (c.issuer() != issuer.subject() || X509_verify(c.handle(), issuer.publicKeyHandle()) != 1)
      return fail(outText, PATH_BAD_SIGNATURE, "invalid certificate signature", c.subject().str());
    // 1: CA:TRUE; 3: a self-signed version 1 root, which can only be the
    // store's own anchor.
    int ca = X509_check_ca(issuer.handle());
    // i + 2 == n means that the issuer, path[i + 1], is the last certificate, so a version 1 root
    // is accepted only there.
    if (ca != 1 && !(ca == 3 && i + 2 == n))
      return fail(outText, PATH_ISSUER_NOT_CA, "issuer certificate is not a CA", issuer.subject().str());
    // The issuer allows pathLen CA certificates below it; path[1..i] are.
    long pathLen = X509_get_pathlen(issuer.handle());
    // For leaf, A, root, the root is the issuer at i = 1 and has one CA, A, below it, so a root
    // with path length 0 fails. A negative value means the certificate sets no limit.
    if (pathLen >= 0 && long(i) > pathLen)
      return fail(outText, PATH_ISSUER_NOT_CA, "issuer path length exceeded", issuer.subject().str());
  }

  for (size_t i = 0; i < n; ++i) {
    const X509Certificate& c = *path[i];
    // Both ends are inclusive: a certificate is still valid when now equals notBefore or notAfter.
    // The anchor's dates count too.
    if (now < c.notBefore())
      return fail(outText, PATH_NOT_YET_VALID, "certificate not yet valid", c.subject().str());
    if (now > c.notAfter()) return fail(outText, PATH_EXPIRED, "certificate expired", c.subject().str());
  }

  if (checkCrl) {
    for (size_t i = 0; i + 1 < n; ++i) {
      const X509Certificate& c = *path[i];
      // With checkCrl set, a missing CRL is an error, not a pass. The last certificate is exempt.
      RefPtr<X509Crl> crl = store.findCrl(c);
      if (!crl) return fail(outText, PATH_CRL_NOT_FOUND, "CRL not found for", c.issuer().str());
      if (!crl->verifySignature(path[i + 1]->publicKeyHandle()))
        return fail(outText, PATH_CRL_INVALID, "CRL signature invalid", c.issuer().str());
      // A CRL without a next update time does not expire. The signature and date tests come before
      // isRevoked, so its answer is taken only from a verified, current list.
      if (now < crl->thisUpdate() || (crl->hasNextUpdate() && crl->nextUpdate() < now))
        return fail(outText, PATH_CRL_INVALID, "CRL expired", c.issuer().str());
      if (crl->isRevoked(c)) return fail(outText, PATH_REVOKED, "revoked by CRL", c.subject().str());
    }
  }

  if (!name.empty() && X509_check_host(leaf.handle(), name.data(), name.size(), 0, nullptr) != 1)
    return fail(outText, PATH_NAME_MISMATCH, "hostname mismatch", name);
  if (!address.empty()) {
    const unsigned char* ip = address.b;
    size_t len = 16;
    // An IPv4 address sits in the last 4 of the 16 bytes, and X509_check_ip expects just those 4.
    if (address.isIPv4()) {
      ip += 12;
      len = 4;
    }
    if (X509_check_ip(leaf.handle(), ip, len, 0) != 1)
      return fail(outText, PATH_NAME_MISMATCH, "address mismatch", address.str(true));
  }
  // A purpose mismatch shares its code with the name and address mismatches, so only outText tells
  // them apart.
  if (!purpose.empty() && !leaf.hasExtendedKeyUsage(purpose))
    return fail(outText, PATH_NAME_MISMATCH, "certificate not allowed for", purpose);
  ERR_clear_error();
  return PATH_OK;
}

bool verifySignature(const X509Crl& crl, EVP_PKEY* key) { return crl.verifySignature(key); }

bool verifySignature(const X509Certificate& cert, EVP_PKEY* key) {
  // A null key gives false without calling OpenSSL, and only a result of 1 counts as verified,
  // since X509_verify can also return negative values for errors.
  bool ok = key && X509_verify(cert.handle(), key) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace qcrypt
