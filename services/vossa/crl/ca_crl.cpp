/*
 * Builds and signs the revocation list of a CA whose key is held here, and keeps it fresh with a
 * timer. A rebuild parses the CA certificate, decrypts its key, gathers matching certificates from
 * the store, signs, and writes the DER file before the PEM file. Only then are the CRL number and
 * build time advanced in the CA object, which the timer's check reads to decide what is due. The
 * timer goes through the lookup by id, and each check arms the next one.
 */
#include "services/vossa/crl/ca_crl.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qcrypt/digest.h"
#include "platform/qcrypt/pem.h"
#include "platform/qcrypt/x509.h"
#include "platform/qcrypt/x509crl.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/store/key_at_rest.h"

namespace vossa {

namespace {

const int64_t kCrlLifetime = 31536000;    // 365 days
const uint32_t kRebuildAfter = 28382400;  // nine tenths of it
const unsigned kCheckTicks = 60000;       // 600 s

string derPath(uint32_t id) { return zl::rootPath(zl::str("/var/cm/ca_crl/%u.crl", id)); }
string pemPath(uint32_t id) { return zl::rootPath(zl::str("/var/cm/crl/ca_%u", id)); }

// Serials are kept as hexadecimal text.
bool serialBytes(const string& hex, vector<unsigned char>& out) {
  // An odd number of digits is read as if a zero stood in front: "abc" gives 0a bc. Empty text or
  // a character that is not hexadecimal returns false, and `out` may then hold the bytes read so
  // far.
  out.clear();
  if (hex.empty()) return false;
  unsigned i = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) {
    int v = nibble(hex[0]);
    if (v < 0) return false;
    out.push_back(uint8_t(v));
    i = 1;
  }
  for (; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

}  // namespace

zl::message rebuildCaCrl(CertStore& store, CertObject& ca) {
  cout << "CRL rebuild " << ca.id() << endl;
  qcrypt::RefPtr<qcrypt::X509Certificate> cert = qcrypt::X509Certificate::parse(ca.params.certDer);
  if (!cert) return zl::failedMsg("bad CA certificate!");
  // The decrypted key is owned here; after this point each path must reach the EVP_PKEY_free
  // below, so the loop leaves by break and not by return.
  EVP_PKEY* key = ca.hasKey() ? decryptKey(ca.id(), ca.params.keyType, ca.params.keyAtRest) : nullptr;
  if (!key) return zl::failedMsg("bad CA key!");
  int64_t now = int64_t(time(nullptr));
  qcrypt::RefPtr<qcrypt::X509Crl> crl = qcrypt::X509Crl::create();
  bool ok = crl && crl->setIssuer(cert->subject()) && crl->setCrlNumber(ca.nextCrlNumber) &&
            crl->setAuthorityKeyId(cert->subjectKeyId()) && crl->setThisUpdate(qcrypt::TimePoint(now)) &&
            crl->setNextUpdate(qcrypt::TimePoint(now + kCrlLifetime));
  for (Object* o : store.objects()) {
    if (!ok) break;
    CertObject* c = static_cast<CertObject*>(o);
    // `revoked` is both flag and time: 0 means not revoked, otherwise it is the revocation time
    // written into the entry. Certificates past their notAfter are left out, which keeps the list
    // from growing forever.
    if (c->caId != ca.id() || !c->revoked || int64_t(c->params.notAfter) < now) continue;
    vector<unsigned char> serial;
    if (serialBytes(c->params.subject.serialNumber(), serial))
      ok = crl->addRevoked(serial, qcrypt::TimePoint(int64_t(c->revoked)));
  }
  bool signedOk = ok && crl->sign(key, qcrypt::HASH_SHA384);
  EVP_PKEY_free(key);
  if (!signedOk) return zl::failedMsg("signing failure!");
  vector<unsigned char> der = crl->serialize();
  string dir = zl::rootPath("/var/cm/ca_crl");
  mkdir(dir.c_str(), 0755);
  // Written beside the target and renamed over it, so a reader finds the old DER file or the
  // complete new one.
  string tmp = derPath(ca.id()) + "_temp";
  if (der.empty() || !zl::writeFile(tmp, der) || rename(tmp.c_str(), derPath(ca.id()).c_str()) != 0) {
    unlink(tmp.c_str());
    return zl::failedMsg("Unable to write DER CRL!");
  }
  if (!zl::writeFile(pemPath(ca.id()), qcrypt::encodePemType(der, "X509 CRL")))
    return zl::failedMsg("Unable to write PEM CRL!");
  // Reached only when both files are written. A failed build leaves the number and the build time
  // as they were, so the next attempt uses the same number.
  ++ca.nextCrlNumber;
  ca.lastCrlBuild = uint32_t(now);
  store.changed(&ca);
  store.scheduleTrustUpdate();
  return zl::message();
}

zl::message rebuildCaCrlById(CertStore& store, uint32_t caId) {
  CertObject* ca = store.object(caId);
  if (!ca || ca->kind != KIND_CA) return zl::errorMsg(ERR_FAILED, "CA not found!");
  return rebuildCaCrl(store, *ca);
}

CaCrlTimer::CaCrlTimer(CertStore& store) : store_(store) {
  timer_.setCallback([this]() { check(); });
}

void CaCrlTimer::start() { check(); }

void CaCrlTimer::check() {
  uint32_t now = uint32_t(time(nullptr));
  // Ids are gathered first because a rebuild calls back into the store, which should not happen
  // while its objects are being walked.
  vector<uint32_t> due;
  for (Object* o : store_.objects()) {
    CertObject* c = static_cast<CertObject*>(o);
    if (c->kind != KIND_CA || !c->hasKey()) continue;
    struct stat st;
    // The subtraction is unsigned: a CA never built (0) is due at once, and so is one whose build
    // time lies slightly in the future after the clock was set back, since the difference wraps to
    // a huge value.
    if (stat(pemPath(c->id()).c_str(), &st) != 0 || now - c->lastCrlBuild >= kRebuildAfter) due.push_back(c->id());
  }
  // The result is dropped. A rebuild that fails before the PEM file is written changes neither
  // condition above, so the CA is due again at the next check.
  for (uint32_t id : due) rebuildCaCrlById(store_, id);
  timer_.start(kCheckTicks);
}

}  // namespace vossa
