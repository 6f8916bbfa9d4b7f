// Handler 12: the CRL manager, an AMap of CrlEntry (ids 1 to 0xfffffffe)
// bound to /zelu/store/cert/crl. Entries are added by users (an http:// URL)
// or derived from the HTTP distribution points of each trusted certificate.
// Update cycles walk the table and download one CRL at a time through the
// platform's HttpClient (names through the DNS service while CRL files are
// missing); a CRL that passes the checks of crl_verify.h is stored in
// /ram/crl/<id> (settings key 3 not 0) or /var/cm/crl/<id> through a
// temporary file and linked as /var/cm/hash_sha1/<issuer hash>.r<N>.
//   command 1  flush every CRL (policy 0x80)
//   command 2  download now (policy 0x80); refused during a cycle
// Cycles follow each other every 5 s during the first minute of uptime and
// every 60 s after while no server was reached, else hourly; timed cycles
// download only while settings keys 1 and 2 are both true.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/amap.h"
#include "platform/qhttp/http_client.h"
#include "platform/qhttp/resolve.h"
#include "platform/qmsg/runner.h"
#include "services/vossa/crl/crl_entry.h"
#include "services/vossa/crl/crl_links.h"
#include "services/vossa/crl/crl_verify.h"

namespace vossa {

class CertStore;
class CertObject;
class SettingsHolder;

// Redirects (302) followed for one CRL.
const unsigned kCrlMaxRedirects = 5;
// The largest CRL body taken, announced or not.
const uint64_t kCrlMaxBytes = 32ull << 20;

class CrlManager : public AMap {
 public:
  CrlManager(const SettingsHolder& settings, CertStore& store, const char* storePath = "/zelu/store/cert/crl");
  ~CrlManager() override;

  // After the table loaded its store: the link indexes, the DNS restriction
  // and the first cycle.
  void init() override;

  // Entries from the HTTP distribution points of a trusted certificate that
  // gave none yet; true when entries were added.
  bool addCrlsFromCertificate(const CertObject& cert);
  // The certificate left the trust store: its entries, files and links go.
  void releaseCertificate(uint32_t certId);
  // Deletes every downloaded CRL (the links stay, dangling until the next
  // download) and starts a cycle.
  void flushCrls();
  void runCrlCycleNow();
  // The trust store changed: the cached copy is stale.
  void trustStoreChanged() { cache_.clear(); }

  CrlEntry* entry(uint32_t id) const { return static_cast<CrlEntry*>(find(id)); }
  string crlFilePath(const CrlEntry& e) const;

  // --- table call-backs ---
  Object* createObject() override { return new CrlEntry(&context_); }
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkRestore(Object* obj) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;
  void afterAdd(Object* obj) override;
  void afterSet(Object* obj) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  // crl_manager.cpp: links
  void allocateLink(CrlEntry& e, uint32_t hash);
  // Makes the entry's link name its CRL file (when it names anything else).
  void pointLink(const CrlEntry& e);
  void releaseLinkIndex(CrlEntry& e);
  void linkMoved(CrlLinkOwner owner, unsigned index);
  void restartLookups();

  // crl_cycle.cpp: the update cycle and the download
  void onUpdateTimer();
  void startNextDownload();
  void refreshFreeDisk();
  void startDownload(const string& url);
  void get(const http::Uri& uri, const IPAddr6* target);
  bool onBodyData(const char* data, unsigned len);
  void onHttpResult(const http::HttpResponse& r);
  void onFetchDone(const string& error);
  bool updateCrl(CrlEntry& e, const vector<unsigned char>& body);
  void cancelClient();
  void endCycle();

  const SettingsHolder& settings_;
  CertStore& store_;
  CrlLinkIndexes& links_;
  CrlEntry::Context context_;
  CrlTrustCache cache_;

  zl::Timer cycleTimer_;
  uint32_t cursor_ = 0;  // id of the entry being downloaded; 0: no cycle
  bool inCycle_ = false;
  http::HttpClient client_;
  http::HostResolver resolver_;
  vector<unsigned char> body_;
  bool bodyStarted_ = false;
  string bodyError_;
  unsigned redirects_ = 0;
  http::Uri current_;
  string redirectTo_;
  zl::Timer redirectTimer_;
  bool serverReached_ = false;
  bool dnsRestricted_ = false;
  // Free disk space in KiB from the system service; unknown (-1) until an
  // answer came.
  int64_t freeDiskKiB_ = -1;
  uint32_t freeDiskAt_ = 0;
  unsigned diskPost_ = 0xffffffffu;
};

}  // namespace vossa
