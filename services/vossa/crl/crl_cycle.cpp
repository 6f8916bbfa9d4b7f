// The CRL manager's update cycle: one download at a time along the table,
// the checks of each download, and the store of a CRL that passed them.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qcrypt/digest.h"
#include "platform/qcrypt/x509.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/vossa/store/cert_object.h"
#include "services/vossa/certs/cert_parse.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/crl/crl_manager.h"
#include "services/vossa/logs.h"
#include "services/vossa/settings.h"

namespace vossa {

namespace {
const unsigned kFreeDiskService = 24;
const unsigned kFreeDiskHandler = 2;
const zl::u32_id kFreeDiskKiB(11);
// In the unit of zl::getUptime. It matters only when a refresh fails: a younger figure stays in
// use, an older one is discarded.
const uint32_t kFreeDiskMaxAge = 3600;
const unsigned kRequestTimeoutMs = 10000;

bool fileExists(const string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
}  // namespace

// Stops each pending step of a download: redirect timer, HTTP request, name lookup and disk query.
// Their call-backs find the entry through cursor_, so one left running could act on the next entry
// instead.
void CrlManager::cancelClient() {
  redirectTimer_.stop();
  client_.cancel();
  resolver_.cancel();
  cancelPost(diskPost_);
  diskPost_ = 0xffffffffu;
}

// Starts over from the first entry, abandoning a download in progress. With downloads or CRL
// checks switched off, inCycle_ stays false and startNextDownload goes straight to endCycle, which
// still arms the timer, so a later change of the settings is noticed.
void CrlManager::onUpdateTimer() {
  if (count()) debugLog() << "start CRL update" << endl;
  cycleTimer_.stop();
  inCycle_ = false;
  cursor_ = 0;
  cancelClient();
  const CertSettings& s = settings_.settings();
  if (s.crlDownload && s.crlCheck) inCycle_ = true;
  startNextDownload();
}

// cursor_ holds the id of the last entry tried, not a pointer, so entries may come and go while a
// download is pending. The walk counts on objects() being in ascending id order: with 3, 7, 5,
// entry 5 would be passed over. The method returns after setting off one entry; onFetchDone calls
// it again.
void CrlManager::startNextDownload() {
  if (inCycle_) {
    for (Object* o : objects()) {
      CrlEntry& e = *static_cast<CrlEntry*>(o);
      if (e.id() <= cursor_ || e.url.empty()) continue;
      cursor_ = e.id();
      cancelClient();
      redirects_ = 0;
      refreshFreeDisk();
      return;
    }
  }
  endCycle();
}

void CrlManager::endCycle() {
  inCycle_ = false;
  cursor_ = 0;
  // An hour in the normal case. While serverReached_ is false the retry comes after 5 s during the
  // first minute of uptime and after 60 s later on.
  unsigned delay = 3600;
  if (!serverReached_) {
    delay = zl::getUptime() < 61 ? 5 : 60;
  } else if (dnsRestricted_) {
    // The DNS restriction ends once each entry with a URL has its file on disk, whether or not
    // this cycle fetched it. Entries without a URL don't count.
    bool all = true;
    for (Object* o : objects()) {
      CrlEntry& e = *static_cast<CrlEntry*>(o);
      if (!e.url.empty() && !fileExists(crlFilePath(e))) all = false;
    }
    if (all) {
      cout << "allow ssl for crl dns" << endl;
      dnsRestricted_ = false;
    }
  }
  cycleTimer_.stop();
  // The timer counts in 10 ms ticks, so 3600 s become 360000.
  cycleTimer_.start(delay * 100);
  // The cache is shared by the checks of one cycle's downloads and is not carried into the next.
  cache_.clear();
}

// The free-disk figure from the system service, asked again before every
// download; the download starts when the answer (or the failure) came.
void CrlManager::refreshFreeDisk() {
  zl::message m;
  m.set(SYS_TO, vector<unsigned>({kFreeDiskService, kFreeDiskHandler}));
  m.set(SYS_CMD, uint32_t(CMD_GET));
  // The answer, good or bad, leads on to the download; a failure only affects the figure. -1
  // stands for unknown and turns off the disk check in onBodyData.
  diskPost_ = postMessage(m, 6000, [this](const zl::message& r) {
    diskPost_ = 0xffffffffu;
    if (!zl::isError(r)) {
      if (const uint32_t* kib = r.find(kFreeDiskKiB)) {
        freeDiskKiB_ = *kib;
        freeDiskAt_ = zl::getUptime();
        cout << "free hdd " << *kib << endl;
      }
    } else if (freeDiskKiB_ >= 0 && zl::getUptime() - freeDiskAt_ > kFreeDiskMaxAge) {
      freeDiskKiB_ = -1;
    }
    // Looked up afresh, since the entry may have been removed while the query was pending.
    // onFetchDone then finds no entry either, logs nothing and moves on to the next one.
    CrlEntry* e = entry(cursor_);
    if (!e) {
      onFetchDone("entry removed");
      return;
    }
    startDownload(e->url);
  });
}

void CrlManager::startDownload(const string& url) {
  http::Uri uri(url);
  // Plain http only; an https URL ends here as a bad URL and the cycle goes on with the next
  // entry.
  if (!uri.valid() || uri.scheme != "http") {
    onFetchDone("bad URL: " + url);
    return;
  }
  debugLog() << "updating CRL: " << url << endl;
  IPAddr6 literal;
  // A literal address needs no lookup, so even under the DNS restriction it goes directly to get,
  // as the target.
  bool isLiteral = uri.hostAddress(&literal);
  if (dnsRestricted_ && !isLiteral) {
    // While CRLs are missing, names are looked up by the DNS service
    // directly (never over DNS-over-HTTPS, whose TLS would need them).
    resolver_.resolve(uri.host, 1000, [this, uri](const vector<IPAddr6>& addrs, const string&) {
      if (addrs.empty()) {
        onFetchDone("resolve failed");
        return;
      }
      get(uri, &addrs[0]);
    });
    return;
  }
  get(uri, dnsRestricted_ && isLiteral ? &literal : nullptr);
}

void CrlManager::get(const http::Uri& uri, const IPAddr6* target) {
  // The client is reused, so options of the previous download, above all a fixed target address,
  // must be cleared before the new ones are set.
  client_.resetOptions();
  client_.setTimeout(kRequestTimeoutMs);
  client_.options().bodyLimit = kCrlMaxBytes;
  client_.options().keepAlive = false;
  if (target) client_.setTarget(*target);
  body_.clear();
  bodyStarted_ = false;
  // Kept for onHttpResult, which completes a redirect that gives only a path with this host and
  // port.
  current_ = uri;
  http::HttpRequest req;
  req.uri = uri;
  client_.get(req);
}

// The body sink: the size checks against free disk and memory, on the
// announced length at the first piece and on what arrived so far at every
// piece (a body without Content-Length is bounded too).
bool CrlManager::onBodyData(const char* p, unsigned n) {
  uint64_t announced = client_.contentLength() >= 0 ? uint64_t(client_.contentLength()) : 0;
  uint64_t total = body_.size() + n;
  // In KiB. With 5 MiB announced and a first piece of 16 KiB this is 5120, so an oversized body is
  // refused before it is collected; at the next 16 KiB piece it is 32, what has arrived so far.
  uint64_t kib = (bodyStarted_ ? total : (announced > total ? announced : total)) >> 10;
  bodyStarted_ = true;
  if (total > kCrlMaxBytes) {
    client_.fail("CRL size exceeds the limit, update postponed");
    return false;
  }
  if (settings_.settings().crlInRam == 0 && freeDiskKiB_ >= 0 && kib > uint64_t(freeDiskKiB_)) {
    client_.fail("CRL size exceeds free disk space, update postponed");
    return false;
  }
  uint32_t freeMem = zl::getFreeMemory();
  // Asks for ten times the size plus 4 MiB: 5120 KiB need 55296 KiB free. A reading of 0 counts as
  // unknown and skips the check.
  if (freeMem && freeMem < 10 * kib + 4096) {
    client_.fail("CRL size exceeds free memory, update postponed");
    return false;
  }
  // Geometric growth: a body of many small pieces is copied a few times,
  // not once per piece.
  if (total > body_.capacity()) body_.reserve(total > 2 * body_.capacity() ? total : 2 * body_.capacity());
  body_.insert(body_.end(), reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(p) + n);
  return true;
}

// Each outcome ends in onFetchDone, with an empty error for success, except a 302, which keeps the
// same entry and starts another request. Other codes, 301 among them, count as errors.
void CrlManager::onHttpResult(const http::HttpResponse& r) {
  if (r.failed) {
    onFetchDone("http error: " + r.error);
    return;
  }
  if (r.status == 200) {
    onFetchDone(string());
    return;
  }
  if (r.status == 302) {
    string location = r.headers.getHeader("location");
    if (location.empty()) {
      onFetchDone("bad redirect location");
      return;
    }
    // redirects_ is reset for each entry in startNextDownload, so exactly kCrlMaxRedirects hops
    // are followed and the next one fails. This also ends redirect loops.
    if (++redirects_ > kCrlMaxRedirects) {
      onFetchDone(zl::str("more than %u redirects", kCrlMaxRedirects));
      return;
    }
    if (location[0] == '/') location = "http://" + current_.hostPort() + location;
    debugLog() << "redirected CRL: " << location << endl;
    body_.clear();
    // The client finishes its result call-back before the next request.
    redirectTo_ = location;
    redirectTimer_.stop();
    redirectTimer_.start(0);
    return;
  }
  onFetchDone(zl::str("http code: %u", r.status));
}

void CrlManager::onFetchDone(const string& error) {
  resolver_.cancel();
  client_.cancel();
  vector<unsigned char> body;
  // The swap leaves body_ empty without its buffer, so a large download's memory is released when
  // this method returns.
  body.swap(body_);
  // A result that arrives after the cycle has ended is dropped without touching an entry.
  if (!inCycle_) return;
  CrlEntry* e = entry(cursor_);
  if (e && !error.empty()) {
    // A failed entry is not retried at once; its stored CRL stays in place and its turn comes
    // again in the next cycle.
    errorLog() << "CRL fetch failed: " << error << " for: " << e->url << endl;
  } else if (e && updateCrl(*e, body)) {
    changed(e);
    store_.scheduleTrustUpdate();
  }
  if (!inCycle_) return;  // updateCrl removed the entry and restarted
  startNextDownload();
}

// Returns true only when a new CRL was stored and the entry updated; the caller then saves the
// entry and schedules the trust update. An empty body, a failed check, an unchanged list or a
// write error gives false and leaves the entry's fields alone.
bool CrlManager::updateCrl(CrlEntry& e, const vector<unsigned char>& body) {
  if (body.empty()) {
    debugLog() << "crl update: no data received" << endl;
    return false;
  }
  CertObject* source = nullptr;
  if (e.source != kCrlNoSource) {
    source = store_.object(e.source);
    if (!source) {
      cout << "removing bad CRL" << endl;
      // The link is released first because that step needs the entry, which remove takes out of
      // the table. The false return keeps the caller from using the entry again.
      releaseLinkIndex(e);
      remove(&e);
      inCycle_ = false;
      runCrlCycleNow();
      return false;
    }
  }
  qcrypt::RefPtr<qcrypt::X509Certificate> sourceCert;
  if (source && !source->params.certDer.empty()) sourceCert = qcrypt::X509Certificate::parse(source->params.certDer);
  string file = crlFilePath(e);
  vector<unsigned char> stored = zl::readFile(file);
  CrlCheck check = checkDownloadedCrl(body, sourceCert.get(), cache_, stored);
  if (!check.ok) {
    errorLog() << check.error << endl;
    return false;
  }
  const qcrypt::X509Crl& crl = *check.crl;
  vector<unsigned char> signature = crl.signatureValue();
  // Equal signature values mean the same list. The stored file must also be there: if it was
  // deleted, the same CRL is written again instead of being reported as unchanged.
  bool same = signature.size() == e.signature.size() &&
              (signature.empty() || memcmp(signature.data(), e.signature.data(), signature.size()) == 0);
  if (same && !stored.empty()) {
    debugLog() << "crl update: unchanged" << endl;
    return false;
  }
  // The temporary file lies in the same directory, so the rename replaces the CRL in one step and
  // a failed write leaves the old one intact.
  string temp = file + "_temp";
  if (!zl::writeFile(temp, body)) {
    ::unlink(temp.c_str());
    errorLog() << "crl update: storing failed" << endl;
    cerr << strerror(errno) << endl;
    return false;
  }
  if (rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    errorLog() << "crl update: storing failed" << endl;
    cerr << strerror(errno) << endl;
    return false;
  }
  e.crlNumber = uint32_t(crl.crlNumber());
  // 0 stands for a CRL without a nextUpdate field.
  e.nextUpdate = crl.hasNextUpdate() ? uint32_t(crl.nextUpdate().seconds()) : 0;
  e.revoked = crl.revokedCount();
  e.signature = signature;
  vector<unsigned char> old = e.fingerprint;
  e.fingerprint = qcrypt::calcDigest(qcrypt::HASH_SHA1, body.data(), body.size());
  if (old.empty())
    debugLog() << "crl update: new fingerprint " << zl::hexdump(e.fingerprint, 32) << endl;
  else
    debugLog() << "crl update: updated fingerprint " << zl::hexdump(old, 32) << " -> "
               << zl::hexdump(e.fingerprint, 32) << endl;
  uint32_t hash = nameHash(crl.issuerDer());
  // e.issuerHash still holds the old name here, and the link has to be released under that hash.
  // Clearing the index then makes the next step allocate one under the new hash, the same path a
  // first download takes.
  if (e.linkIndex != kCrlNoIndex && hash != e.issuerHash) {
    // The URL now gives another issuer's list: it moves to that name.
    links_.release(e.issuerHash, CrlLinkOwner{CRL_OWNER_ENTRY, e.id()});
    e.linkIndex = kCrlNoIndex;
  }
  if (e.linkIndex == kCrlNoIndex) allocateLink(e, hash);
  // Also an existing link: after a change of the CRL directory it still
  // names the file in the other one.
  pointLink(e);
  infoLog() << "crl update: completed for " << (source ? source->label : e.url) << endl;
  // Set only when a CRL was stored; a download that turned out unchanged has returned above and
  // keeps the earlier time.
  e.lastUpdate = uint32_t(time(nullptr));
  return true;
}

}  // namespace vossa
