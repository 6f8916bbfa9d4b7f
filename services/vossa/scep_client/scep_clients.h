// [19,7]: the SCEP clients of the store. Each store entry of kind 4 has an
// enrolment engine (scep_client.h) that this handler makes when the entry
// is added (store command 12) or restored, refreshes when a user changes
// its settings and drops when the entry goes. What the engine keeps (keys,
// certificates, transaction id, CA fingerprint) goes back into the entry,
// keys encrypted at rest (the next key in a key slot of its own).
//   cmd 1        renew (STD_ID = the entry)
//   cmd 0x60001  recheck every client (only from [24,0])
#pragma once

#include <openssl/types.h>
#include <stdint.h>

#include "core/vector.h"
#include "platform/qmsg/handler.h"

namespace vossa {

class CertStore;
class CertObject;
class ScepClient;

class ScepClients : public zl::Handler {
 public:
  explicit ScepClients(CertStore& store);
  ~ScepClients() override;

  // Store command 12: a SCEP client from a template (STD_ID).
  zl::message add(const zl::message& req);
  // Engines for the entries the store restored.
  void restore();
  // From the store: an entry changed by a user, or removed.
  void storeEvent(uint32_t id, bool removed);
  ScepClient* client(uint32_t id) const;

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  struct Entry {
    uint32_t id;
    ScepClient* engine;
  };
  ScepClient* attach(CertObject& obj, unsigned delaySeconds);
  void configure(ScepClient& c, CertObject& obj);
  void saveEntry(uint32_t id);
  // Puts the entry's CA certificate into the store as <name>_CA.
  void importCa(CertObject& entry, X509* caCert);
  void announce(uint32_t id);
  void drop(uint32_t id);

  CertStore& store_;
  vector<Entry> clients_;
};

}  // namespace vossa
