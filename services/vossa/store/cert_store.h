// Handler 1: the certificate store, an AMap (ids 1 to 0xfffffff6) bound to
// /zelu/store/vossa: the objects, their checks, lookups, restore and trust
// links. CMD_ADDOBJ makes templates; the numbered commands (import, export,
// the key hand-out, local-CA jobs) are the command layer's.
#pragma once

#include <openssl/types.h>
#include <stdint.h>

#include "core/function.h"
#include "core/tree.h"
#include "platform/qbox/amap.h"
#include "services/vossa/store/cert_object.h"
#include "services/vossa/store/trust_links.h"

namespace vossa {

// The longest trust chain trustChain follows.
const unsigned kTrustChainMax = 10;

class CertStore : public AMap {
 public:
  explicit CertStore(const char* storePath = "/zelu/store/vossa");

  // The restore walk over the stored records.
  void init() override;
  void setEpoch(uint64_t epoch) { trust_.setEpoch(epoch); }
  uint64_t epoch() const { return trust_.epoch(); }
  // The numbered commands are answered by the command layer above the
  // store (store_commands.h), which also says which ids its jobs hold.
  void setCommands(function<zl::message(const zl::message&, unsigned)> commands) { commands_ = commands; }
  void setIdBusy(function<bool(uint32_t)> busy) { idBusy_ = busy; }
  // Told when a user changed (false) or removed (true) a SCEP client entry.
  void setScepHook(function<void(uint32_t, bool)> hook) { scepHook_ = hook; }
  bool idBusy(uint32_t id) const { return idBusy_ && idBusy_(id); }
  // Links a trusted object into the trust store (unlinks an untrusted
  // one) and schedules the epoch update when anything changed. A SCEP
  // client entry is linked only while it holds a certificate.
  void syncTrust(CertObject& obj);
  // Takes a linked object's link away before its subject changes; the next
  // syncTrust links it under the new subject hash.
  void dropTrustLink(CertObject& obj);
  void scheduleTrustUpdate() { trust_.scheduleUpdate(); }
  TrustLinks& trustLinks() { return trust_; }

  // The CRL manager's side of the trust links: CRL entries from the
  // distribution points of a newly linked certificate (true when entries
  // were added), and their release when it is unlinked.
  struct CrlHooks {
    function<bool(const CertObject&)> addFrom;
    function<void(uint32_t)> releaseFrom;
  };
  void setCrlHooks(const CrlHooks& hooks) { crlHooks_ = hooks; }

  // --- lookups ---
  CertObject* object(uint32_t id) const;
  CertObject* byName(const string& name) const;
  CertObject* byFingerprint(const string& fingerprint) const;
  // The certificates the CA issued with the subject (sameSubject), in id
  // order.
  vector<CertObject*> issuedWithSubject(uint32_t caId, const CertParams& subject) const;
  // A certificate of `kind` (0: any) with that subject key identifier.
  CertObject* bySubjectKeyId(const vector<unsigned char>& skid, uint32_t kind) const;
  // A certificate without private key whose public key is the key's public
  // half; `preferred` is tried first.
  CertObject* byKey(EVP_PKEY* key, CertObject* preferred) const;
  // A template (a non-template id counts as none).
  CertObject* templateById(uint32_t id) const;
  // Adds a new object under the next free id (allocateId).
  bool addNew(CertObject* obj);
  // The lowest free id that no job holds above every id given to an object
  // before (a high-water mark kept in the store), so a removed object's id,
  // and with it the keystream of its key at rest, never comes back. False
  // when none is left.
  bool nextFreeId(uint32_t& id) const;
  // An object entered the table under the id: the mark rises to it.
  void claimId(uint32_t id);
  // The issuers of the object as far as the store has them (signing form).
  vector<zl::message> trustChain(const CertObject& obj) const;
  // Gives the object a name when it has none.
  void nameIfEmpty(CertObject& obj, const string& given) const;

  // --- table call-backs ---
  Object* createObject() override;
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;
  void afterAdd(Object* obj) override;
  void afterSet(Object* obj) override;
  void afterRemove(Object* obj) override;

  // Keeps the lookup indexes in step: every add, change and removal of the
  // table comes through here.
  void notifyChange(unsigned id, bool removed = false) override;

  // --- bus ---
  zl::message cmdGetObj(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  void restoreLink(CertObject& obj);

  void linkTrusted(CertObject& obj);
  void unlinkTrusted(CertObject& obj);
  void epochRaised(uint64_t epoch);
  uint32_t idMark_ = 0;  // the highest id handed out

  // Lookup indexes: ids by fingerprint and by CA and subject, and the keys
  // each id is filed under, so a change or removal takes the old ones away.
  struct IndexKeys {
    string fingerprint;
    string subject;
  };
  void index(const CertObject& obj);
  void unindex(uint32_t id);
  static void fileUnder(map<string, vector<uint32_t>>& m, const string& key, uint32_t id);
  static void takeFrom(map<string, vector<uint32_t>>& m, const string& key, uint32_t id);
  map<string, vector<uint32_t>> byFingerprint_;
  map<string, vector<uint32_t>> bySubject_;
  map<uint32_t, IndexKeys> indexed_;

  TrustLinks trust_;
  uint32_t nextKind_ = KIND_TEMPLATE;
  function<zl::message(const zl::message&, unsigned)> commands_;
  function<bool(uint32_t)> idBusy_;
  CrlHooks crlHooks_;
  function<void(uint32_t, bool)> scepHook_;
};

}  // namespace vossa
