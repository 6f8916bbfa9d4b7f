/*
 * Restores the certificate store at start and afterwards keeps the table, the certificate files,
 * the lookup indexes and the trust links in step. init puts each usable record through loading, a
 * file check, indexing and restoreLink. Later changes meet the check call-backs first; the after
 * call-backs then adjust links and files and schedule the epoch update, while notifyChange refiles
 * the indexes. A new id comes from nextFreeId and has to be confirmed with claimId once the object
 * is in the table, as addNew and cmdAddObj do.
 */
#include "services/vossa/store/cert_store.h"

#include <errno.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qcrypt/x509.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"
#include "services/vossa/store/cert_files.h"
#include "services/vossa/certs/cert_parse.h"
#include "services/vossa/dirs.h"
#include "services/vossa/ca/template_limits.h"

namespace vossa {

namespace {

// The records that are not objects use ids outside the object range of 1 to 0xfffffff6, so no
// object can overwrite them.
const unsigned kEpochRecord = 0;
const unsigned kFormatRecord = 0xfffffffbu;
const unsigned kIdMarkRecord = 0xfffffffcu;
const zl::u32_id kIdMark(0);
const uint32_t kFormatCurrent = 7;
const zl::u32_id kFormatBits(0);
const zl::raw_id kEpochValue(1);

// Two empty vectors count as equal, so callers that look for a real identifier must rule out empty
// input themselves.
bool sameBytes(const vector<unsigned char>& a, const vector<unsigned char>& b) {
  return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size()) == 0);
}

// Flags a bus user may ask for: never the store form or the key form.
zl::message replyFlagsOnly(const zl::message& req) {
  zl::message r(req);
  if (const uint32_t* f = r.find(STD_FLAGS)) r.set(STD_FLAGS, *f & ~(SAVE_STORE | kFormCertWithKey));
  return r;
}

}  // namespace

CertStore::CertStore(const char* storePath)
    : AMap(storePath, 1, 0xfffffff6u),
      trust_([this](CertObject* o) { changed(o); }, [this](uint64_t e) { epochRaised(e); }) {
  for (unsigned cmd : {1u, 7u, 8u, 9u, 10u, 11u, 12u}) set_policy(cmd, 0x80);
  set_policy(2, zl::policies::SYSTEM);
  set_policy(3, zl::policies::SYSTEM);
  set_policy(5, 0x4040);
  set_policy(6, 0x40);
}

// --- restore -----------------------------------------------------------------

void CertStore::init() {
  removeTree(zl::rootPath("/var/cm/key"));
  for (const char* d : {"/var/cm/hash_sha1", "/var/cm/cert", "/var/cm/crl", "/ram/crl"}) {
    string real = zl::rootPath(d);
    zl::ensureParentDirs(real.c_str());
    if (mkdir(real.c_str(), 0700) != 0 && errno != EEXIST) cout << "dir creation failed: " << errno << endl;
  }
  // A file replacement interrupted before its rename leaves a temporary file behind; these go
  // before the certificate files are compared with the store.
  removeTempFiles(zl::rootPath("/var/cm/cert"));
  cerr << "reading store" << endl;
  uint32_t format = 0;
  bool formatSeen = false;
  bool timers = false;
  for (unsigned id : store().ids()) {
    zl::message rec = store().get(id);
    if (id == kEpochRecord) continue;  // written for other readers, never read back
    if (id == kIdMarkRecord) {
      // The mark only rises during the walk, from the stored mark and from the object ids met, so
      // the order of the records does not matter for it.
      if (rec.get(kIdMark, 0u) > idMark_) idMark_ = rec.get(kIdMark, 0u);
      continue;
    }
    if (id == kFormatRecord) {
      format = rec.get(kFormatBits, 0u);
      formatSeen = true;
      if (!(format & 1)) cout << "fix: namehash algo sha1" << endl;
      if (!(format & 2)) cout << "fix: crl" << endl;
      if (!(format & 4)) cout << "fix: hash" << endl;
      continue;
    }
    if (id < idMin() || id > idMax()) continue;
    // A skipped record is not deleted: it stays in the store but has no object in the table.
    if (rec.get(zl::u32_id(135), 0u) == KEY_DSA) {
      cout << "dsa key ignored" << endl;
      continue;
    }
    uint32_t kind = rec.get(zl::u32_id(37), 0u);
    if (kind != KIND_CERT && kind != KIND_CA && kind != KIND_ISSUED && kind != KIND_TEMPLATE && kind != KIND_SCEP) {
      cout << "invalid type" << endl;
      continue;
    }
    CertObject* obj = new CertObject(kind);
    obj->load(rec, STORE_FLAGS);
    obj->setId(id);
    // (A store from before the mark was kept: the ids it holds.)
    if (id > idMark_) idMark_ = id;
    if (!obj->isTemplate() && !certFileCurrent(*obj)) writeCertFile(*obj);
    // A fingerprint shorter than 64 characters is computed anew from the certificate. The object
    // enters the table before storeObj writes the corrected record.
    if (!obj->params.certDer.empty() && obj->params.fingerprint.size() < 64) {
      obj->params.fingerprint = fingerprintOf(obj->params.certDer);
      addLoaded(obj, id);
      storeObj(obj);
    } else {
      addLoaded(obj, id);
    }
    // index first drops whatever is filed under the id, so filing the same object twice leaves one
    // entry.
    index(*obj);
    if (obj->trusted && !(formatSeen && (format & 4)) && !obj->params.certDer.empty()) {
      qcrypt::RefPtr<qcrypt::X509Certificate> cert = qcrypt::X509Certificate::parse(obj->params.certDer);
      if (cert) {
        uint32_t h = nameHash(cert->subjectDer());
        if (h != obj->params.nameHash) {
          cout << "fix: hash updated " << zl::str("%x", h) << endl;
          // The link's name is made from the name hash and the link index, so the old link has to
          // go before either is overwritten. With the index back at kNone, restoreLink below
          // treats the object as not yet linked and links it under the new hash.
          if (obj->linkIndex != kNone)
            ::unlink(TrustLinks::linkPath(TrustLinks::linkName(obj->params.nameHash, obj->linkIndex)).c_str());
          obj->params.nameHash = h;
          obj->linkIndex = kNone;
          obj->linked = false;
          storeObj(obj);
        }
      }
    }
    restoreLink(*obj);
    if (kind == KIND_CA || kind == KIND_SCEP) timers = true;
  }
  if (timers && looper()) looper()->setupLeave(0);
  if (format != kFormatCurrent || !formatSeen) {
    zl::message f;
    f.set(kFormatBits, kFormatCurrent);
    store().set(kFormatRecord, f);
    commitStore();
  }
}

// Brings the stored link index and the link on disk into agreement. A trusted object whose link is
// present is only recorded, one whose link is missing is linked again, and an untrusted one loses
// both link and index. The record is written back only when the index changed.
void CertStore::restoreLink(CertObject& obj) {
  uint32_t index = obj.linkIndex;
  if (index != kNone) {
    struct stat st;
    // lstat looks at the link itself, so a link whose target is missing still counts as present.
    obj.linked = lstat(TrustLinks::linkPath(TrustLinks::linkName(obj.params.nameHash, index)).c_str(), &st) == 0;
  }
  if (!obj.trusted) {
    // A link left behind by an untrusted object goes.
    if (obj.linked) ::unlink(TrustLinks::linkPath(TrustLinks::linkName(obj.params.nameHash, index)).c_str());
    obj.linked = false;
    obj.linkIndex = kNone;
  } else if (obj.linked) {
    trust_.recordRestored(obj);
  } else {
    linkTrusted(obj);
  }
  if (obj.linkIndex != index) storeObj(&obj);
}

void CertStore::syncTrust(CertObject& obj) {
  if (obj.isTemplate()) return;
  // A trusted SCEP entry that has lost its certificate is therefore unlinked, and is linked again
  // once it holds one.
  bool wanted = obj.trusted && (obj.kind != KIND_SCEP || !obj.params.certDer.empty());
  if (wanted && !obj.linked) {
    linkTrusted(obj);
  } else if (!wanted && obj.linked) {
    unlinkTrusted(obj);
  } else {
    // Nothing changed, so neither a change report nor an epoch update is caused.
    return;
  }
  changed(&obj);
  trust_.scheduleUpdate();
}

// Has to run while the object still carries the old name hash, since the link is found by it.
void CertStore::dropTrustLink(CertObject& obj) {
  if (!obj.linked) return;
  unlinkTrusted(obj);
  changed(&obj);
  trust_.scheduleUpdate();
}

void CertStore::linkTrusted(CertObject& obj) {
  trust_.link(obj);
  // A local CA with CRL hosts publishes its own CRL; any other trusted
  // certificate brings the CRLs its distribution points name.
  if (TrustLinks::ownsCrlLink(obj) || !crlHooks_.addFrom) return;
  // The looper is woken only when the hook reports new CRL entries; a certificate that adds none
  // causes no extra round.
  if (crlHooks_.addFrom(obj) && looper()) looper()->setupLeave(0);
}

void CertStore::unlinkTrusted(CertObject& obj) {
  // Asked before the link is taken away, so the answer describes the object as it was linked. It
  // mirrors linkTrusted: CRL entries are released only for objects that do not publish their own
  // CRL.
  bool ownCrl = TrustLinks::ownsCrlLink(obj);
  trust_.unlink(obj, [this](uint32_t id) { return object(id); });
  if (!ownCrl && crlHooks_.releaseFrom) crlHooks_.releaseFrom(obj.id());
}

void CertStore::epochRaised(uint64_t epoch) {
  zl::message rec;
  vector<unsigned char> bytes;
  // Lowest byte first: epoch 0x0102 is stored as 02 01 followed by six zero bytes.
  for (unsigned i = 0; i < 8; ++i) bytes.push_back(uint8_t(epoch >> (8 * i)));
  rec.set(kEpochValue, bytes);
  store().set(kEpochRecord, rec);
  // Committed before the notice goes out, so a listener that reads the store on the notice finds
  // the new epoch. The notice itself carries only the low 32 bits.
  commitStore();
  zl::message notice;
  notice.set(SYS_CMD, kTrustNotice);
  notice.set(STD_ID, uint32_t(epoch));
  sendNotify(notice);
}

// --- lookups -----------------------------------------------------------------

CertObject* CertStore::object(uint32_t id) const { return static_cast<CertObject*>(find(id)); }

CertObject* CertStore::templateById(uint32_t id) const {
  CertObject* obj = object(id);
  return obj && obj->isTemplate() ? obj : nullptr;
}

bool CertStore::nextFreeId(uint32_t& id) const {
  // With the mark at 7 the search starts at 8; with no mark yet it starts at idMin. An id must be
  // free both in the table and among the running jobs. idMax lies below the 32-bit limit, so the
  // loop counter cannot wrap.
  uint32_t from = idMark_ >= idMin() && idMark_ < idMax() ? idMark_ + 1 : idMin();
  for (id = from; id <= idMax(); ++id)
    if (!find(id) && !idBusy(id)) return true;
  return false;
}

// Jobs may finish out of order: after 12 is claimed, a later claim of 10 leaves the mark at 12. A
// raised mark is committed at once, so it survives a restart even if the object is removed before
// then.
void CertStore::claimId(uint32_t id) {
  if (id <= idMark_) return;
  idMark_ = id;
  zl::message m;
  m.set(kIdMark, id);
  store().set(kIdMarkRecord, m);
  commitStore();
}

// On false the object is not in the table and remains the caller's to delete, as cmdAddObj does in
// the same case.
bool CertStore::addNew(CertObject* obj) {
  uint32_t id = 0;
  if (!nextFreeId(id) || !addWithId(obj, id)) return false;
  claimId(id);
  return true;
}

// Templates and certificates share one set of names, so a template's name also blocks a
// certificate's.
CertObject* CertStore::byName(const string& name) const {
  for (Object* o : objects())
    if (static_cast<CertObject*>(o)->label == name) return static_cast<CertObject*>(o);
  return nullptr;
}

CertObject* CertStore::byFingerprint(const string& fp) const {
  auto it = byFingerprint_.find(fp);
  if (it == byFingerprint_.end()) return nullptr;
  for (uint32_t id : it->second) {
    CertObject* c = object(id);
    // The index is only a hint: the live object must still have the fingerprint, since its fields
    // can change before the next notifyChange refiles it.
    if (c && !c->isTemplate() && c->params.fingerprint == fp) {
      cout << "certificate exists " << fp << endl;
      return c;
    }
  }
  return nullptr;
}

vector<CertObject*> CertStore::issuedWithSubject(uint32_t caId, const CertParams& subject) const {
  vector<CertObject*> out;
  // The key joins CA id and subject, so CA 5 files under "5/" plus the subject key. The loop
  // checks both again on the objects themselves.
  auto it = bySubject_.find(zl::str("%u/", caId) + subject.subjectKey());
  if (it == bySubject_.end()) return out;
  for (uint32_t id : it->second) {
    CertObject* c = object(id);
    if (c && c->caId == caId && c->params.sameSubject(subject)) out.push_back(c);
  }
  return out;
}

// Keeps each list ascending and free of duplicates, searching from the back because new ids are
// usually the highest. Adding 5 to 3, 7 gives 3, 5, 7; adding 7 again changes nothing.
// issuedWithSubject relies on this order.
void CertStore::fileUnder(map<string, vector<uint32_t>>& m, const string& key, uint32_t id) {
  vector<uint32_t>& ids = m[key];
  unsigned at = ids.size();
  while (at > 0 && ids[at - 1] > id) --at;
  if (at > 0 && ids[at - 1] == id) return;
  ids.insert(ids.begin() + at, id);
}

void CertStore::takeFrom(map<string, vector<uint32_t>>& m, const string& key, uint32_t id) {
  auto it = m.find(key);
  if (it == m.end()) return;
  vector<uint32_t>& ids = it->second;
  for (unsigned i = 0; i < ids.size(); ++i)
    if (ids[i] == id) {
      ids.erase(ids.begin() + i);
      break;
    }
  // Empty lists are dropped, so the map does not grow with keys that no longer have an object. The
  // reference to the list ends with it.
  if (ids.empty()) m.erase(it);
}

void CertStore::index(const CertObject& obj) {
  // The object already has its new values, so the old entries are found through the keys kept in
  // indexed_. Skipping this would leave the id filed under its former fingerprint or subject.
  unindex(obj.id());
  if (obj.isTemplate()) return;
  IndexKeys keys;
  keys.fingerprint = obj.params.fingerprint;
  keys.subject = zl::str("%u/", obj.caId) + obj.params.subjectKey();
  fileUnder(byFingerprint_, keys.fingerprint, obj.id());
  fileUnder(bySubject_, keys.subject, obj.id());
  indexed_[obj.id()] = keys;
}

void CertStore::unindex(uint32_t id) {
  auto it = indexed_.find(id);
  if (it == indexed_.end()) return;
  takeFrom(byFingerprint_, it->second.fingerprint, id);
  takeFrom(bySubject_, it->second.subject, id);
  indexed_.erase(it);
}

void CertStore::notifyChange(unsigned id, bool removed) {
  // For a removal only the id is used, and the object is not looked up.
  CertObject* obj = removed ? nullptr : object(id);
  if (obj)
    index(*obj);
  else
    unindex(id);
  AMap::notifyChange(id, removed);
}

CertObject* CertStore::bySubjectKeyId(const vector<unsigned char>& skid, uint32_t kind) const {
  // Without this test an empty identifier would match the first certificate that has none.
  if (skid.empty()) return nullptr;
  for (Object* o : objects()) {
    CertObject* c = static_cast<CertObject*>(o);
    if (!c->isTemplate() && (kind == 0 || c->kind == kind) && sameBytes(c->params.skid, skid)) return c;
  }
  return nullptr;
}

static bool keyMatches(const CertObject& c, EVP_PKEY* key) {
  if (c.params.certDer.empty()) return false;
  qcrypt::RefPtr<qcrypt::X509Certificate> cert = qcrypt::X509Certificate::parse(c.params.certDer);
  EVP_PKEY* pub = cert ? cert->publicKeyHandle() : nullptr;
  if (!pub) {
    cerr << "[ERR] certificate publicKey invalid" << endl;
    return false;
  }
  // EVP_PKEY_eq also returns negative values, for instance for keys of different types, so only 1
  // counts as a match.
  return EVP_PKEY_eq(pub, key) == 1;
}

CertObject* CertStore::byKey(EVP_PKEY* key, CertObject* preferred) const {
  // The preferred object is taken even when it already has a key; the search below passes over
  // objects that have one. Each candidate's certificate is parsed again, so a miss costs a walk
  // over the table.
  if (preferred && keyMatches(*preferred, key)) return preferred;
  for (Object* o : objects()) {
    CertObject* c = static_cast<CertObject*>(o);
    if (!c->isTemplate() && !c->hasKey() && keyMatches(*c, key)) return c;
  }
  return nullptr;
}

// Tries the given name, the common name, the first non-empty alternative name and finally prefix
// plus id, such as "tpl_12". The id must be set beforehand for that last choice.
void CertStore::nameIfEmpty(CertObject& obj, const string& given) const {
  if (!obj.label.empty()) return;
  if (!given.empty()) {
    obj.label = given;
  } else if (!obj.params.subject.commonName().empty()) {
    obj.label = obj.params.subject.commonName();
  } else {
    for (const AltName& a : obj.params.altNames) {
      string v = a.value();
      if (!v.empty()) {
        obj.label = v;
        return;
      }
    }
    obj.label = string(kindPrefix(obj.kind)) + zl::str("%u", obj.id());
  }
}

vector<zl::message> CertStore::trustChain(const CertObject& obj) const {
  vector<zl::message> list;
  vector<unsigned char> akid = obj.params.akid;
  const CertObject* at = &obj;
  // The object itself is not in the list: a leaf below an intermediate and a root yields the
  // intermediate, then the root. The length limit also ends the walk when certificates name each
  // other in a circle.
  while (list.size() < kTrustChainMax) {
    // A self-signed root names itself: the chain ends there.
    if (akid.empty() || sameBytes(akid, at->params.skid)) break;
    const CertObject* next = bySubjectKeyId(akid, 0);
    if (!next) break;
    zl::message m;
    next->save(m, kFormSigning);
    list.push_back(m);
    at = next;
    akid = next->params.akid;
  }
  return list;
}

// --- table call-backs --------------------------------------------------------

Object* CertStore::createObject() { return new CertObject(nextKind_); }

void CertStore::copyObject(Object* dst, const Object* src) {
  CertObject* d = static_cast<CertObject*>(dst);
  unsigned id = d->id();
  *d = *static_cast<const CertObject*>(src);
  // The assignment copies the whole object, so the destination's own id is put back afterwards.
  d->setId(id);
}

zl::message CertStore::checkAdd(Object* o) {
  CertObject* obj = static_cast<CertObject*>(o);
  nameIfEmpty(*obj, string());
  CertObject* same = byName(obj->label);
  if (same && same != obj) return zl::failedMsg("Name exists, please choose another!");
  // A template keeps only what certificates are made from.
  CertParams keep;
  keep.subject = obj->params.subject;
  keep.subject.set(SubjectName::SERIAL_NUMBER, string());
  keep.altNames = obj->params.altNames;
  keep.keyUsage = obj->params.keyUsage ? obj->params.keyUsage : kTemplateUsage;
  keep.keySize = obj->params.keySize;
  keep.curve = obj->params.curve;
  keep.keyType = obj->params.keyType;
  keep.days = obj->params.days;
  keep.digest = obj->params.digest;
  keep.challengePassword = obj->params.challengePassword;
  obj->params = keep;
  zl::message err = checkTemplateLimits(obj->params);
  // The challenge password is needed for the limit check only and is cleared afterwards, whatever
  // the result, so the template does not keep it.
  obj->params.challengePassword = string();
  return err;
}

zl::message CertStore::checkSet(Object* o, Object* prev) {
  CertObject* obj = static_cast<CertObject*>(o);
  CertObject* old = static_cast<CertObject*>(prev);
  if (obj->label.empty()) return zl::failedMsg("name must be set!");
  if (obj->label != old->label) {
    CertObject* same = byName(obj->label);
    if (same && same != obj) return zl::failedMsg("name must be unique!");
  }
  if (obj->isTemplate()) {
    if (old->busy) return zl::failedMsg("Template being used!");
    zl::message err = checkTemplateLimits(obj->params);
    obj->params.challengePassword = string();
    obj->params.unstructuredName = string();
    return err;
  }
  const CertParams& n = obj->params;
  const CertParams& c = old->params;
  // Zero days means the request gave none: 0 against 365 passes, 30 against 365 is refused.
  bool same = n.sameSubject(c) && n.keyUsage == c.keyUsage && n.keySize == c.keySize && n.curve == c.curve &&
              n.digest == c.digest && (n.days == 0 || n.days == c.days) && n.notBefore == c.notBefore &&
              n.notAfter == c.notAfter && n.keyType == c.keyType;
  if (!same) {
    cerr << "trying to change ro subject: " << c.text() << " --> " << n.text() << endl;
    return zl::failedMsg("trying to change read only certificate parameter!");
  }
  // Taking over the old set whole also restores what the comparison does not cover, such as the
  // certificate and the private key.
  obj->params = c;  // only the name and the trusted flag change
  return zl::message();
}

zl::message CertStore::checkRemove(Object* o) {
  CertObject* obj = static_cast<CertObject*>(o);
  if (obj->caId != kNone) {
    CertObject* ca = object(obj->caId);
    // The refusal lasts only while the CA exists and has CRL hosts; without either, the issued
    // certificate can be removed.
    if (ca && !ca->crlHosts.empty())
      return zl::errorMsg(ERR_INUSE, "crl in use, issued certificate can only be revoked");
  }
  if (obj->isTemplate() && obj->busy) return zl::failedMsg("Template being used!");
  return zl::message();
}

void CertStore::afterAdd(Object* o) {
  if (static_cast<CertObject*>(o)->trusted) trust_.scheduleUpdate();
}

void CertStore::afterSet(Object* o) {
  syncTrust(*static_cast<CertObject*>(o));
  if (static_cast<CertObject*>(o)->kind == KIND_SCEP && scepHook_) scepHook_(o->id(), false);
}

void CertStore::afterRemove(Object* o) {
  CertObject* obj = static_cast<CertObject*>(o);
  if (obj->kind == KIND_SCEP && scepHook_) scepHook_(obj->id(), true);
  if (obj->kind == KIND_CA) {
    ::unlink(zl::rootPath(zl::str("/var/cm/ca_crl/%u.crl", obj->id())).c_str());
    ::unlink(zl::rootPath(zl::str("/var/cm/crl/ca_%u", obj->id())).c_str());
    // Collected first, because remove changes the table that the loop walks. For each issued
    // certificate afterRemove comes before remove, since the clean-up still needs the object's
    // fields.
    vector<CertObject*> issued;
    for (Object* x : objects())
      if (static_cast<CertObject*>(x)->caId == obj->id()) issued.push_back(static_cast<CertObject*>(x));
    for (CertObject* i : issued) {
      afterRemove(i);
      remove(i);
    }
  }
  if (obj->isTemplate()) return;
  deleteCertFile(*obj);
  // An object can carry a link index without being marked as linked; its link is then deleted by
  // name alone, with no release of CRL entries.
  if (obj->linked)
    unlinkTrusted(*obj);
  else if (obj->linkIndex != kNone)
    ::unlink(TrustLinks::linkPath(TrustLinks::linkName(obj->params.nameHash, obj->linkIndex)).c_str());
  trust_.scheduleUpdate();
}

// --- bus -----------------------------------------------------------------------

zl::message CertStore::cmdGetObj(const zl::message& req) { return AMap::cmdGetObj(replyFlagsOnly(req)); }
zl::message CertStore::cmdGetAll(const zl::message& req) { return AMap::cmdGetAll(replyFlagsOnly(req)); }

zl::message CertStore::cmdSetObj(const zl::message& req) {
  CertObject* obj = object(req.get(STD_ID, kNone));
  if (!obj) return zl::errorMsg(ERR_NOTFOUND, "");
  // createObject takes the kind from here, and loading depends on it: the wrong kind would skip or
  // misread fields. It returns to KIND_TEMPLATE afterwards, the kind expected outside a change.
  nextKind_ = obj->kind;
  zl::message reply = AMap::cmdSetObj(req);
  nextKind_ = KIND_TEMPLATE;
  return reply;
}

zl::message CertStore::cmdAddObj(const zl::message& req) {
  // As the table's own add, but never under an id a job has reserved for
  // the certificate it is making.
  uint32_t id = 0;
  if (!nextFreeId(id)) return zl::errorMsg(ERR_FAILED, "no free id");
  CertObject* obj = new CertObject(KIND_TEMPLATE);
  // Flags of 0 mark the message as a request, so store-only fields in it are ignored. The id is
  // set before the check because a nameless template may be named after it.
  obj->load(req, 0);
  obj->setId(id);
  zl::message err = check(nullptr, obj);
  if (zl::isError(err) || !addWithId(obj, id)) {
    delete obj;
    return zl::isError(err) ? err : zl::errorMsg(ERR_FAILED, "no free id");
  }
  claimId(id);
  // The undo message is a plain removal of the new id. The mark stays raised after an undo, so the
  // next template gets a higher id.
  zl::message undo;
  undo.set(SYS_CMD, uint32_t(CMD_REMOVEOBJ));
  undo.set(STD_ID, id);
  sendUndo(undo, "added " + obj->name());
  afterAdd(obj);
  zl::message reply;
  reply.set(STD_ID, id);
  return reply;
}

zl::message CertStore::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (commands_) return commands_(req, cmd);
  return AMap::cmdUnknown(req, cmd);
}

}  // namespace vossa
