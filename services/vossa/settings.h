// Handler 13: the certificate settings record (/zelu/store/cert/settings).
//   1 bool  timed CRL downloads (together with 2)
//   2 bool  CRL checking by the TLS service
//   3 u32   downloaded CRLs kept in RAM (/ram/crl) unless 0 (/var/cm/crl)
#pragma once

#include "core/function.h"
#include "platform/qbox/aholder.h"

namespace vossa {

class CertSettings : public Object {
 public:
  bool crlDownload = false;  // 1
  bool crlCheck = false;     // 2
  uint32_t crlInRam = 1;     // 3

  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

class SettingsHolder : public AHolder {
 public:
  explicit SettingsHolder(const char* storePath = "/zelu/store/cert/settings");

  const CertSettings& settings() const { return *static_cast<const CertSettings*>(object()); }
  // Called when the CRL directory changes, once with each of the two
  // directories in force, so the CRLs of both are rewritten.
  void setCrlFlush(function<void()> flush) { flush_ = flush; }

  Object* createObject() override { return new CertSettings; }
  void copyObject(Object* dst, const Object* src) override;
  zl::message check(Object* before, Object* now) override;

 private:
  function<void()> flush_;
};

}  // namespace vossa
