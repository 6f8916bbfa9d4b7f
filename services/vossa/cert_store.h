// Handler 1: the certificate store, an AMap (ids 1 to 0xfffffff6) bound to
// /zelu/store/vossa. CMD_ADDOBJ makes templates; certificates come from
// import (command 1). Command 3 hands a certificate with its key at rest
// and the key's RC4 key to requests made by the system.
#pragma once

#include <stdint.h>

#include <openssl/types.h>

#include "platform/qbox/amap.h"
#include "services/vossa/cert_object.h"
#include "services/vossa/trust_links.h"

namespace vossa {

class CertStore : public AMap {
 public:
  explicit CertStore(const char* storePath = "/zelu/store/vossa");

  // The restore walk over the stored records.
  void init() override;
  void setEpoch(uint64_t epoch) { trust_.setEpoch(epoch); }
  uint64_t epoch() const { return trust_.epoch(); }
  // Links a trusted object into the trust store (unlinks an untrusted
  // one) and schedules the epoch update when anything changed.
  void syncTrust(CertObject& obj);

  // --- lookups ---
  CertObject* object(uint32_t id) const;
  CertObject* byName(const string& name) const;
  CertObject* byFingerprint(const string& fingerprint) const;
  // A certificate of `kind` (0: any) with that subject key identifier.
  CertObject* bySubjectKeyId(const vector<unsigned char>& skid, uint32_t kind) const;
  // A certificate without private key whose public key is the key's public
  // half; `preferred` is tried first.
  CertObject* byKey(EVP_PKEY* key, CertObject* preferred) const;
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

  // --- bus ---
  zl::message cmdGetObj(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  friend class DerImport;
  void restoreLink(CertObject& obj);
  zl::message cmdImport(const zl::message& req);
  zl::message importFiles(const zl::message& req);
  zl::message cmdExport(const zl::message& req);
  zl::message cmdCertAndKey(const zl::message& req);
  zl::message cmdProgress(const zl::message& req);

  void unlinkTrusted(CertObject& obj);
  void epochRaised(uint64_t epoch);

  TrustLinks trust_;
  uint32_t nextKind_ = KIND_TEMPLATE;
  unsigned spinner_ = 0;
};

}  // namespace vossa
