/*
 * Keeps the table of CRLs in step with their files and hash links, and decides when an update
 * cycle starts. Entries come from users through the table's checks or from certificates through
 * addCrlsFromCertificate; both ways end in runCrlCycleNow, which arms cycleTimer_. Link numbers
 * come from the allocator of the store's trust links, which reports a renumbered entry through
 * linkMoved. An entry's id names its file, while issuer hash and index name its link, so a link
 * can be renumbered without touching the file.
 */
#include "services/vossa/crl/crl_manager.h"

#include <algorithm>

#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qcrypt/x509.h"
#include "platform/qhttp/uri.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"
#include "services/vossa/store/cert_object.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/logs.h"
#include "services/vossa/settings.h"

namespace vossa {

namespace {

bool fileExists(const string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool startsWith(const string& s, const char* prefix) {
  size_t n = strlen(prefix);
  return s.size() >= n && memcmp(s.c_str(), prefix, n) == 0;
}

// The URIs of the certificate's distribution points (general-name type 6);
// other kinds are logged and skipped.
vector<string> distributionUris(X509* cert, bool* any) {
  vector<string> uris;
  *any = false;
  STACK_OF(DIST_POINT)* points =
      static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  // Null covers a missing extension and one that does not decode, so both leave any false.
  if (!points) return uris;
  *any = true;
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(points, i);
    // The name union holds fullname only for type 0, and a point may also carry no name at all.
    if (!dp->distpoint || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type != GEN_URI) {
        errorLog() << "unsupported CRL type: " << gn->type << endl;
        continue;
      }
      const ASN1_IA5STRING* s = gn->d.uniformResourceIdentifier;
      uris.push_back(string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), unsigned(ASN1_STRING_length(s))));
    }
  }
  sk_DIST_POINT_pop_free(points, DIST_POINT_free);
  return uris;
}

// False only when the certificate surely has no CRL distribution points:
// its DER does not hold the extension's identifier (2.5.29.31, encoded 06
// 03 55 1D 1F). Parsing a certificate decodes its public key, by far the
// costliest step, so a bundle of certificates without the extension is not
// parsed a second time for it.
bool mayNameCrls(const vector<unsigned char>& der) {
  static const unsigned char kId[] = {0x06, 0x03, 0x55, 0x1d, 0x1f};
  // A chance match elsewhere in the DER costs one needless parse, after which distributionUris
  // finds no extension.
  return std::search(der.begin(), der.end(), kId, kId + sizeof kId) != der.end();
}

}  // namespace

CrlManager::CrlManager(const SettingsHolder& settings, CertStore& store, const char* storePath)
    : AMap(storePath, 1, 0xfffffffeu),
      settings_(settings),
      store_(store),
      links_(store.trustLinks().crlIndexes()),
      client_(this),
      resolver_(this) {
  context_.file = [this](const CrlEntry& e) { return crlFilePath(e); };
  context_.timezone = [this]() { return looper() ? looper()->getTimezone() : 0; };
  set_policy(1, 0x80);
  set_policy(2, 0x80);
  cycleTimer_.setCallback([this]() { onUpdateTimer(); });
  redirectTimer_.setCallback([this]() { startDownload(redirectTo_); });
  links_.setMoved([this](CrlLinkOwner o, unsigned index) { linkMoved(o, index); });
  client_.setStateCallback([this](unsigned state) {
    if (state == http::STATE_CONNECTED) serverReached_ = true;
  });
  client_.setDataCallback([this](const char* p, unsigned n) { return onBodyData(p, n); });
  client_.setResultCallback([this](const http::HttpResponse& r) { onHttpResult(r); });
}

CrlManager::~CrlManager() {
  // The allocator is not owned here and its callback captures this, so it must be cleared before
  // the object goes.
  links_.setMoved(function<void(CrlLinkOwner, unsigned)>());
  cancelClient();
}

string CrlManager::crlFilePath(const CrlEntry& e) const {
  // Only entries with a URL can be fetched again after the RAM disk is lost, so others stay in
  // /var/cm/crl. Entry 7 with a URL and crlInRam not 0 gives /ram/crl/7 below the runtime root.
  const char* dir = !e.url.empty() && settings_.settings().crlInRam != 0 ? "/ram/crl/" : "/var/cm/crl/";
  return zl::rootPath(zl::str("%s%u", dir, e.id()));
}

void CrlManager::init() {
  AMap::init();
  bool missing = false;
  for (Object* o : objects()) {
    CrlEntry& e = *static_cast<CrlEntry*>(o);
    if (e.issuerHash != 0) {
      // Indexes are not stored but handed out again in table order, so an entry may get another
      // number than before the restart; pointLink then corrects what that name points at.
      allocateLink(e, e.issuerHash);
      // A link lost with the RAM disk or left by an older layout points at
      // the entry's file again.
      pointLink(e);
    }
    if (!e.url.empty() && !fileExists(crlFilePath(e))) missing = true;
    cout << "crl: " << e.id() << " " << e.linkName << " " << e.url << endl;
  }
  if (missing) {
    cout << "disallow ssl for crl dns" << endl;
    dnsRestricted_ = true;
  }
  runCrlCycleNow();
  if (count() && looper()) looper()->setupLeave(0);
}

void CrlManager::copyObject(Object* dst, const Object* src) {
  CrlEntry* d = static_cast<CrlEntry*>(dst);
  // The assignment copies the base object too, so the target's own id is kept aside and put back.
  unsigned id = d->id();
  *d = *static_cast<const CrlEntry*>(src);
  d->setId(id);
}

// --- table checks --------------------------------------------------------------

zl::message CrlManager::checkRestore(Object*) { return zl::message(); }

zl::message CrlManager::checkAdd(Object* obj) { return checkSet(obj, nullptr); }

zl::message CrlManager::checkSet(Object* obj, Object*) {
  CrlEntry& e = *static_cast<CrlEntry*>(obj);
  // load ignores source in a user's message, so a request cannot turn a derived entry into an
  // editable one.
  if (e.source != kCrlNoSource) return zl::failedMsg("Unable to modify dynamic entry!");
  if (!startsWith(e.url, "http://")) return zl::failedMsg("Only HTTP supported!");
  if (!http::Uri(e.url).valid()) return zl::failedMsg("Bad URL!");
  return zl::message();
}

zl::message CrlManager::checkRemove(Object* obj) {
  // The link goes while the entry is still at hand, because its id and issuer hash identify the
  // owner to the allocator.
  releaseLinkIndex(*static_cast<CrlEntry*>(obj));
  runCrlCycleNow();
  return zl::message();
}

void CrlManager::restartLookups() {
  resolver_.cancel();
  cancelClient();
  serverReached_ = false;
  dnsRestricted_ = true;
}

void CrlManager::afterAdd(Object*) {
  restartLookups();
  runCrlCycleNow();
}

void CrlManager::afterSet(Object*) { runCrlCycleNow(); }

// --- commands ------------------------------------------------------------------

zl::message CrlManager::cmdUnknown(const zl::message&, unsigned cmd) {
  if (cmd == 1) {
    flushCrls();
    return zl::message();
  }
  if (cmd == 2) {
    if (inCycle_) return zl::failedMsg("CRL download in progress");
    debugLog() << "force CRL download" << endl;
    cancelClient();
    // startNextDownload is called directly below, not by way of onUpdateTimer, so a pending timed
    // cycle is stopped first.
    cycleTimer_.stop();
    inCycle_ = true;
    cursor_ = 0;
    startNextDownload();
    return zl::message();
  }
  return zl::errorMsg(ERR_NOTIMP, "");
}

void CrlManager::flushCrls() {
  debugLog() << "flush CRLs" << endl;
  for (Object* o : objects()) {
    CrlEntry& e = *static_cast<CrlEntry*>(o);
    // Without a URL the CRL could not be downloaded again, so it is kept.
    if (e.url.empty()) continue;
    string file = crlFilePath(e);
    ::unlink(file.c_str());
    // The entry keeps its hash and index; the link is made anew with the current file path, which
    // depends on the settings.
    if (e.linkIndex != kCrlNoIndex) {
      string link = CrlLinkIndexes::linkPath(e.issuerHash, e.linkIndex);
      ::unlink(link.c_str());
      symlink(file.c_str(), link.c_str());
    }
    e.crlNumber = 0;
    e.revoked = kCrlNoCount;
    e.signature.clear();
    e.fingerprint.clear();
    changed(&e);
  }
  store_.scheduleTrustUpdate();
  dnsRestricted_ = true;
  runCrlCycleNow();
}

// --- entries from certificates -------------------------------------------------

bool CrlManager::addCrlsFromCertificate(const CertObject& cert) {
  // One entry from this certificate is enough to stop, so repeated calls add no duplicates.
  for (Object* o : objects())
    if (static_cast<CrlEntry*>(o)->source == cert.id()) return false;
  if (cert.params.certDer.empty() || !mayNameCrls(cert.params.certDer)) return false;
  qcrypt::RefPtr<qcrypt::X509Certificate> x = qcrypt::X509Certificate::parse(cert.params.certDer);
  if (!x) return false;
  bool any = false;
  vector<string> uris = distributionUris(x->handle(), &any);
  if (!any) return false;
  debugLog() << "looking for CRLs in " << cert.label << endl;
  unsigned added = 0;
  for (const string& uri : uris) {
    // An https URL fails here, its fifth character being s and not the colon.
    if (!startsWith(uri, "http:")) {
      errorLog() << "unsupported CRL protocol for URL: " << uri << endl;
      continue;
    }
    debugLog() << "found CRL: " << uri << endl;
    CrlEntry* e = new CrlEntry(&context_);
    e->source = cert.id();
    e->url = uri;
    if (!add(e)) {
      delete e;
      continue;
    }
    ++added;
  }
  if (!added) return false;
  if (looper()) looper()->setupLeave(0);
  restartLookups();
  runCrlCycleNow();
  return true;
}

void CrlManager::releaseCertificate(uint32_t certId) {
  // Collected first because remove changes the list being walked.
  vector<CrlEntry*> gone;
  for (Object* o : objects())
    if (static_cast<CrlEntry*>(o)->source == certId) gone.push_back(static_cast<CrlEntry*>(o));
  if (gone.empty()) return;
  for (CrlEntry* e : gone) {
    // releaseLinkIndex returns early for an entry without a link, so the file is also unlinked
    // here on its own.
    releaseLinkIndex(*e);
    ::unlink(crlFilePath(*e).c_str());
    remove(e);
  }
  runCrlCycleNow();
}

// --- links ---------------------------------------------------------------------

void CrlManager::allocateLink(CrlEntry& e, uint32_t hash) {
  e.issuerHash = hash;
  e.linkIndex = links_.allocate(hash, CrlLinkOwner{CRL_OWNER_ENTRY, e.id()});
  e.linkName = CrlLinkIndexes::linkName(hash, e.linkIndex);
}

void CrlManager::pointLink(const CrlEntry& e) {
  string path = CrlLinkIndexes::linkPath(e.issuerHash, e.linkIndex);
  string want = crlFilePath(e);
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  // readlink adds no terminator, so the string takes the returned length. A link that is already
  // right is not rewritten.
  if (n >= 0 && string(target, unsigned(n)) == want) return;
  ::unlink(path.c_str());
  symlink(want.c_str(), path.c_str());
}

void CrlManager::releaseLinkIndex(CrlEntry& e) {
  // The index is cleared at the end, so a second call for the same entry does nothing.
  if (e.issuerHash == 0 || e.linkIndex == kCrlNoIndex) return;
  ::unlink(crlFilePath(e).c_str());
  links_.release(e.issuerHash, CrlLinkOwner{CRL_OWNER_ENTRY, e.id()});
  e.linkIndex = kCrlNoIndex;
  e.linkName = string();
}

void CrlManager::linkMoved(CrlLinkOwner owner, unsigned index) {
  // Owners are told apart by kind and id together; without this test a CA's id could match an
  // unrelated entry.
  if (owner.kind != CRL_OWNER_ENTRY) return;
  CrlEntry* e = entry(owner.id);
  if (!e) return;
  // The link was renamed on disk before this call and still points at this entry's file, whose
  // path holds no index, so only the record changes.
  e->linkIndex = index;
  e->linkName = CrlLinkIndexes::linkName(e->issuerHash, index);
  changed(e);
}

void CrlManager::runCrlCycleNow() {
  // Replaces a longer wait that may be running, so calls in quick succession share one timer.
  cycleTimer_.stop();
  cycleTimer_.start(0);
}

}  // namespace vossa
