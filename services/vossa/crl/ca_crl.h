// The CRL of each local CA: its revoked, unexpired issued certificates,
// signed with the CA's key, in DER at /var/cm/ca_crl/<id>.crl and in PEM at
// /var/cm/crl/ca_<id> (where the CA's trust link <hash>.r0 points). Built
// when the CA is made, on each revocation, and when the PEM file is missing
// or nine tenths of the CRL's year have passed (checked every 600 s).
#pragma once

#include <stdint.h>

#include "platform/qmsg/message.h"
#include "platform/qmsg/runner.h"

namespace vossa {

class CertStore;
class CertObject;

// Empty on success, else the failure reply.
zl::message rebuildCaCrl(CertStore& store, CertObject& ca);
zl::message rebuildCaCrlById(CertStore& store, uint32_t caId);

class CaCrlTimer {
 public:
  explicit CaCrlTimer(CertStore& store);
  // The check at start, then every 600 s.
  void start();

 private:
  void check();
  CertStore& store_;
  zl::Timer timer_;
};

}  // namespace vossa
