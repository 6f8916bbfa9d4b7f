// [19,11]: the SCEP registration authorities. An RA answers SCEP clients on
// a path below "/scep/" for an upstream SCEP CA: it enrols its own
// certificate there with the client engine (scep_client.h), keeps the
// requests of its clients as RA transactions in the CA transaction table
// [19,5], forwards them upstream (one poll every 5 s per RA) and hands the
// certificates back when its clients poll.
//   cmd 1  renew the RA's own certificate (STD_ID = the RA)
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/amap.h"
#include "platform/qhttp/http_client.h"
#include "platform/qmsg/runner.h"
#include "services/vossa/scep/scep_tables.h"
#include "services/vossa/store/cert_object.h"

namespace vossa {

class CertStore;
class ScepClient;
class ScepServers;
class ScepTransactions;
class ScepTransaction;


class ScepRaObj : public Object {
 public:
  bool disabled = false;
  string label;
  string path;
  uint32_t pollInterval = 30;
  uint32_t lifetime = 3600;  // 0xffffffff: never expires
  string url;
  string identity;
  string challenge;
  uint32_t fingerprintAlg = 3;
  uint32_t templateId = kNone;
  bool keyOnCard = false;
  CertParams params;  // of its own certificate
  // What its engine keeps (see ScepRas::save).
  zl::message kept;
  string status;

  string name() const override { return "scep ra on " + label; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

class ScepRas : public AMap {
 public:
  ScepRas(CertStore& store, ScepTransactions& txns);
  ~ScepRas() override;
  void setServers(ScepServers* servers) { servers_ = servers; }

  ScepRaObj* byPath(const string& path) const;
  ScepRaObj* ra(uint32_t id) const { return static_cast<ScepRaObj*>(find(id)); }
  // The engine of an RA (its certificates, key and capabilities).
  ScepClient* engine(uint32_t id) const;
  // Starts the engines of the restored RAs and the timers.
  void start();
  // Removes the RA transactions whose RA is gone or that are older than
  // their RA's lifetime (every 300 s).
  void expireTransactions(uint32_t now);

  void init() override;
  Object* createObject() override { return new ScepRaObj; }
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  void afterAdd(Object* obj) override;
  void afterSet(Object* obj) override;
  void afterRemove(Object* obj) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  struct Engine {
    uint32_t id;
    ScepClient* client;
    http::HttpClient* poll;
    uint32_t polling;  // the transaction id being polled, 0 = none
  };
  zl::message checkPath(ScepRaObj& r);
  zl::message checkTemplate(ScepRaObj& r);
  Engine* entry(uint32_t id);
  void attach(ScepRaObj& r, unsigned delaySeconds);
  void configure(ScepClient& c, ScepRaObj& r);
  void drop(uint32_t id);
  void save(uint32_t id);
  void announce(uint32_t id);
  void cancelOwnTransactions(uint32_t id);
  void tick();
  void pollNext(Engine& e);
  void onPoll(uint32_t raId, uint32_t txnId, const http::HttpResponse& r);

  CertStore& store_;
  ScepTransactions& txns_;
  ScepServers* servers_ = nullptr;
  vector<Engine> engines_;
  zl::Timer timer_;
  unsigned ticks_ = 0;
  // Set by checkSet for afterSet: what the change asks of the RA's engine.
  uint32_t setTemplate_ = 0, setAlg_ = 0;
};

}  // namespace vossa
