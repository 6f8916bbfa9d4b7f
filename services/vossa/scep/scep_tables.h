// The SCEP server's tables:
//   [19,4] SCEP servers: a local CA answering on a path below "/scep/"
//   [19,5] CA transactions: the requests the servers received (users may
//          remove them; cmd 1 grants a waiting one)
//   [19,6] one-time passwords (cmd 1 makes one; users may remove them)
// One-time passwords are kept as their SHA-256 only: the password itself is
// in the reply of the command that made it and nowhere else.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/addr.h"
#include "core/vector.h"
#include "platform/qbox/amap.h"
#include "services/vossa/store/cert_object.h"

namespace vossa {

class CertStore;

enum ScepTransactionState : uint32_t {
  TXN_WAITING = 1,
  TXN_GRANTED = 2,
  TXN_AUTHORIZED = 4,
};
// The states of an RA's transactions, forwarded to the upstream CA.
enum RaTransactionState : uint32_t { RA_NEW = 10, RA_FAILED = 11, RA_DONE = 12, RA_CANCELLED = 13 };

// Pending transactions of clients nobody authorized (no one-time password,
// no renewal) are capped per server and per client address; the oldest
// pending one makes room for a new one.
const unsigned kMaxPendingPerServer = 128;
const unsigned kMaxPendingPerClient = 16;

class ScepServerObj : public Object {
 public:
  bool disabled = false;
  uint32_t caId = kNone;
  string path;
  uint32_t nextCaId = 0;
  uint32_t days = 1;
  uint32_t lifetime = 3600;

  string name() const override { return "scep server on " + path; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

class ScepTransaction : public Object {
 public:
  uint32_t caId = kNone;
  uint32_t state = TXN_WAITING;
  uint32_t created = 0;
  string key;          // SHA-256 fingerprint of the request
  string clientId;     // the client's transaction id
  string text;
  uint32_t serverId = kNone;
  bool ra = false;
  vector<unsigned char> requestDer;
  uint32_t certId = kNone;  // the certificate issued for it
  string subject;           // of the request, as text
  // RA transactions: the certificate from the upstream CA, the nonce of
  // the last upstream message and when it was sent.
  vector<unsigned char> upstreamCert;
  vector<unsigned char> nonce;
  uint32_t lastPoll = 0;
  IPAddr6 client{};      // the address it came from (not stored)
  uint32_t arrival = 0;  // order of arrival since start (not stored)

  bool authorized() const { return state == TXN_GRANTED || state == TXN_AUTHORIZED; }
  // Waiting for a user's grant, or (at an RA) for the upstream CA.
  bool pending() const { return state == TXN_WAITING || (ra && state == RA_NEW); }
  string name() const override { return "scep transaction " + clientId; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

class ScepOtp : public Object {
 public:
  string hash;          // SHA-256 of the password, hex
  bool used = false;
  uint32_t expiry = 0;  // seconds since the epoch; 0 = expired

  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

class ScepServers : public AMap {
 public:
  ScepServers(CertStore& store, AMap& transactions);
  ScepServerObj* byPath(const string& path) const;
  ScepServerObj* server(uint32_t id) const { return static_cast<ScepServerObj*>(find(id)); }
  // Removes the transactions older than their server's lifetime.
  void expireTransactions(uint32_t now);
  // An enabled server whose CA certificate has expired moves on to its next
  // CA (when it names one).
  void rollExpiredCas(uint32_t now);

  Object* createObject() override { return new ScepServerObj; }
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  void afterRemove(Object* obj) override;

 private:
  zl::message checkServer(ScepServerObj& s);
  CertStore& store_;
  AMap& transactions_;
};

class ScepTransactions : public AMap {
 public:
  ScepTransactions();
  ScepTransaction* byKey(const string& key, uint32_t serverId) const;
  ScepTransaction* byClientId(const string& clientId, uint32_t serverId) const;
  // Before a new pending transaction of the server from the client: removes
  // the oldest pending ones while the server or the client is at its cap.
  void makeRoom(uint32_t serverId, bool ra, const IPAddr6& client);
  // A new transaction's place in the order of arrival.
  uint32_t nextArrival() { return ++arrivals_; }

 private:
  uint32_t arrivals_ = 0;

  Object* createObject() override { return new ScepTransaction; }
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
};

class ScepOtps : public AMap {
 public:
  ScepOtps();
  // Marks an unused, unexpired password as used; false when none matches.
  bool consume(const string& password, uint32_t now);
  void expire(uint32_t now);

  Object* createObject() override { return new ScepOtp; }
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
};

// SHA-256 of the text in lower-case hex.
string sha256Hex(const string& text);
string sha256Hex(const unsigned char* data, size_t len);

}  // namespace vossa
