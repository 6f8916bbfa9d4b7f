// The trust store on disk: /var/cm/hash_sha1/<hash>.<N> links to the
// certificate files of the trusted store objects (<hash> the subject-name
// hash as "%08x"; the indexes of one hash are kept dense from 0), and the
// trust-store epoch, raised one second after the last change, written to
// /ram/cert_epoch and announced to the store's subscribers (notice 0x120005
// with the low 32 bits of the epoch in STD_ID).
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/runner.h"
#include "services/vossa/crl/crl_links.h"

namespace vossa {

class CertObject;

const uint32_t kTrustNotice = 0x120005;

class TrustLinks {
 public:
  // changed: an object whose link moved (to be stored); update: the epoch
  // rose to the given value.
  TrustLinks(function<void(CertObject*)> changed, function<void(uint64_t)> update);

  // Restore: a link index of the object that exists on disk.
  void recordRestored(CertObject& obj);
  void link(CertObject& obj);
  // `find` gives the object of an id (for the one that takes the place).
  void unlink(CertObject& obj, function<CertObject*(uint32_t)> find);
  void scheduleUpdate();
  bool updateScheduled() const { return timer_.armed(); }
  // Runs whenever an update is scheduled (the CRL manager empties its copy
  // of the trust store then).
  void setScheduledHook(function<void()> hook) { scheduled_ = hook; }
  // The .r<N> index allocator shared with the CRL manager.
  CrlLinkIndexes& crlIndexes() { return crlIndexes_; }

  void setEpoch(uint64_t e) { epoch_ = e; }
  uint64_t epoch() const { return epoch_; }

  static string linkName(uint32_t hash, uint32_t index);
  static string linkPath(const string& name);
  // A local CA with a key and CRL hosts links its own CRL as <hash>.r<N>
  // (r0 unless another CA or a downloaded CRL of the same hash holds it).
  static bool ownsCrlLink(const CertObject& obj);

 private:
  struct Record {
    uint32_t hash;
    vector<uint32_t> ids;  // by link index
  };
  Record* record(uint32_t hash, bool create);
  void linkCrl(const CertObject& obj);
  void unlinkCrl(const CertObject& obj);
  void dropRecord(uint32_t hash);
  void onUpdate();

  vector<Record> records_;
  CrlLinkIndexes crlIndexes_;
  function<void()> scheduled_;
  uint64_t epoch_ = 0;
  zl::Timer timer_;
  function<void(CertObject*)> changed_;
  function<void(uint64_t)> update_;
};

}  // namespace vossa
