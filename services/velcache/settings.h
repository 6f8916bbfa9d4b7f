// The proxy's settings record (handler 1, "/zelu/store/velcache/config"),
// its check and apply, the status reply the SNMP agent reads and the list
// of open connections.
#pragma once

#include "platform/qbox/aholder.h"
#include "services/velcache/proxy.h"

class ProxySettings : public Object {
 public:
  ProxyConfig cfg;
  zl::message cacheCfg;  // the object cache's keys, kept as given

  string name() const override { return string("http proxy settings"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

class ProxyHolder : public AHolder {
 public:
  ProxyHolder(Proxy& proxy, const char* storePath = "/zelu/store/velcache/config");
  ProxySettings& settings() const { return *static_cast<ProxySettings*>(object()); }

  Object* createObject() override { return new ProxySettings; }
  void copyObject(Object* dst, const Object* src) override;
  zl::message getDefaultCfg() override;
  zl::message check(Object* before, Object* now) override;

  zl::message cmdGet(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdGetObj(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  zl::message getObject(unsigned id) override;

  // (R - 12) x 60 for R MiB of memory (32 when it is 32767 KiB or less).
  static uint32_t maxConnectionsFor(uint64_t memKiB);
  // Takes the older store's settings record once; false when there is
  // none or it was refused (logged as an error, nothing changes).
  bool importMain(const char* oldStorePath);
  // The device mode lets the proxy run.
  static bool proxyAllowed();
  uint32_t maxConnections = 0;
  uint32_t startTime = 0;

 private:
  void apply(const ProxySettings* before, ProxySettings& now);
  void addStatus(zl::message& m) const;
  zl::message connectionEntry(const Connection* c) const;

  Proxy& proxy_;
};
