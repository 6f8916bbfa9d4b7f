/*
 * Keeps the hash-named symlinks of trusted certificates in step with an in-memory table that
 * lists, for a subject hash, the object id at each link index. Linking appends at the end, and
 * unlinking moves the last link into the freed place so the indexes stay dense. Local CAs with a
 * key and CRL hosts also get a link to their CRL, numbered by the shared allocator. Changes to
 * links don't raise the epoch themselves: scheduleUpdate has to be called, and its timer then
 * writes and announces the new value.
 */
#include "services/vossa/store/trust_links.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/root.h"
#include "services/vossa/store/cert_files.h"
#include "services/vossa/store/cert_object.h"
#include "services/vossa/dirs.h"
#include "services/vossa/logs.h"

namespace vossa {

namespace {
// Marks a link index that no object holds.
const uint32_t kNoId = 0xffffffffu;
}

TrustLinks::TrustLinks(function<void(CertObject*)> changed, function<void(uint64_t)> update)
    : changed_(changed), update_(update) {
  // The callback captures this, so the object must stay at its address while the timer can fire.
  timer_.setCallback([this]() { onUpdate(); });
}

string TrustLinks::linkName(uint32_t hash, uint32_t index) { return zl::str("%08x.%d", hash, int(index)); }
string TrustLinks::linkPath(const string& name) { return zl::rootPath("/var/cm/hash_sha1/" + name); }

// The pointer goes into records_, so it holds only until a record is added or dropped.
TrustLinks::Record* TrustLinks::record(uint32_t hash, bool create) {
  for (Record& r : records_)
    if (r.hash == hash) return &r;
  if (!create) return nullptr;
  Record r;
  r.hash = hash;
  records_.push_back(r);
  return &records_.back();
}

void TrustLinks::dropRecord(uint32_t hash) {
  for (unsigned i = 0; i < records_.size(); ++i)
    if (records_[i].hash == hash) {
      records_.erase(records_.begin() + i);
      return;
    }
}

// Needs a real linkIndex in obj, because the list is padded up to it. With index 2 as the first
// one restored, ids becomes {kNoId, kNoId, id}.
void TrustLinks::recordRestored(CertObject& obj) {
  Record* r = record(obj.params.nameHash, true);
  // A lost link of a lower index leaves a gap that no new link reuses.
  while (r->ids.size() <= obj.linkIndex) r->ids.push_back(kNoId);
  if (r->ids[obj.linkIndex] == kNoId) {
    r->ids[obj.linkIndex] = obj.id();
    if (ownsCrlLink(obj)) linkCrl(obj);
  } else {
    // Two objects claim one index: this one is linked anew.
    obj.linked = false;
    // link() picks a fresh index at the end, but returns at once unless linked is cleared first.
    obj.linkIndex = kNone;
    link(obj);
  }
}

void TrustLinks::link(CertObject& obj) {
  if (obj.linked) return;
  obj.linked = true;
  Record* r = record(obj.params.nameHash, true);
  obj.linkIndex = r->ids.size();
  r->ids.push_back(obj.id());
  // An old entry of this name has to go first, since symlink fails on an existing path.
  string path = linkPath(linkName(obj.params.nameHash, obj.linkIndex));
  ::unlink(path.c_str());
  symlink(certFilePath(obj).c_str(), path.c_str());
  if (ownsCrlLink(obj)) linkCrl(obj);
}

void TrustLinks::linkCrl(const CertObject& obj) {
  CrlLinkOwner owner{CRL_OWNER_CA, obj.id()};
  unsigned index = crlIndexes_.allocate(obj.params.nameHash, owner);
  string path = CrlLinkIndexes::linkPath(obj.params.nameHash, index);
  ::unlink(path.c_str());
  symlink(zl::rootPath(zl::str("/var/cm/crl/ca_%u", obj.id())).c_str(), path.c_str());
}

void TrustLinks::unlinkCrl(const CertObject& obj) {
  crlIndexes_.release(obj.params.nameHash, CrlLinkOwner{CRL_OWNER_CA, obj.id()});
}

bool TrustLinks::ownsCrlLink(const CertObject& obj) {
  return obj.kind == KIND_CA && obj.hasKey() && !obj.crlHosts.empty();
}

void TrustLinks::unlink(CertObject& obj, function<CertObject*(uint32_t)> find) {
  if (!obj.linked) return;
  obj.linked = false;
  string mine = linkPath(linkName(obj.params.nameHash, obj.linkIndex));
  ::unlink(mine.c_str());
  Record* r = record(obj.params.nameHash, false);
  if (r && obj.linkIndex < r->ids.size()) {
    uint32_t last = r->ids.size() - 1;
    // Empty places at the end are cut off first, so that the last entry names an object that can
    // move.
    while (last > obj.linkIndex && r->ids[last] == kNoId) {
      r->ids.pop_back();
      --last;
    }
    // Example: ids {5, 7, 9} without 5 gives last = 2, so the link .2 of object 9 is renamed to .0
    // and ids becomes {9, 7}.
    CertObject* mover = last > obj.linkIndex ? find(r->ids[last]) : nullptr;
    if (mover) {
      string from = linkPath(linkName(mover->params.nameHash, mover->linkIndex));
      cerr << "mv symlink " << from << " > " << mine << endl;
      if (rename(from.c_str(), mine.c_str()) != 0) cerr << "rename hash link failed: " << strerror(errno) << endl;
      mover->linkIndex = obj.linkIndex;
      r->ids[obj.linkIndex] = mover->id();
      r->ids.pop_back();
      changed_(mover);
    } else if (last == obj.linkIndex) {
      r->ids.pop_back();
    } else {
      r->ids[obj.linkIndex] = kNoId;
    }
    if (r->ids.empty()) dropRecord(obj.params.nameHash);
  }
  obj.linkIndex = kNone;
  // This reads the object as it is now, so its kind, key, CRL hosts and name hash must still be
  // those it was linked with.
  if (ownsCrlLink(obj)) unlinkCrl(obj);
}

void TrustLinks::scheduleUpdate() {
  // Restarting the timer folds a burst of changes into one epoch step.
  timer_.stop();
  timer_.start(100);
  if (scheduled_) scheduled_();
}

void TrustLinks::onUpdate() {
  debugLog() << "trust store updated" << endl;
  ++epoch_;
  unsigned char bytes[8];
  // Lowest byte first: epoch 0x0102 is written as 02 01 and six zero bytes.
  for (unsigned i = 0; i < 8; ++i) bytes[i] = uint8_t(epoch_ >> (8 * i));
  // Readers see the old or the new value, never a torn one.
  if (!writePrivateFile(zl::rootPath("/ram/cert_epoch"), bytes, 8)) cerr << "cert epoch write failed" << endl;
  update_(epoch_);
}

}  // namespace vossa
