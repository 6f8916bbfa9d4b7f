// One object of the certificate store: a certificate (kind 1), a local CA
// (2), a certificate issued by a local CA (8) or a template (16), with its
// parameter set, its certificate and its private key at rest.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/object.h"
#include "services/vossa/certs/cert_params.h"

namespace vossa {

enum CertKind : uint32_t { KIND_CERT = 1, KIND_CA = 2, KIND_SCEP = 4, KIND_ISSUED = 8, KIND_TEMPLATE = 16 };

const uint32_t kNone = 0xffffffffu;

class CertObject : public Object {
 public:
  explicit CertObject(uint32_t kind);

  uint32_t kind;
  uint32_t linkIndex = kNone;
  bool linked = false;  // not stored
  bool busy = false;    // not stored
  bool trusted;
  bool scepReplaceable = false;
  string label;  // STD_NAME
  uint32_t caId = kNone;
  uint32_t revoked = 0;  // revocation time
  CertParams params;
  // CA extras.
  bool keyOnCard = false;
  uint32_t nextCrlNumber = 0;
  uint32_t lastCrlBuild = 0;
  uint32_t issuedCount = 0;
  vector<string> crlHosts;
  // SCEP client (kind 4) fields, see scep_fields.h.
  zl::message scep;

  bool isTemplate() const { return kind == KIND_TEMPLATE; }
  bool hasKey() const { return !params.keyAtRest.empty(); }
  // The id in hexadecimal: the name of its file in /var/cm/cert.
  string fileName() const;
  // Time-zone offset added to the times of replies (set by the store).
  static void setReplyTimezone(int tz);

  string name() const override;
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

// "cert_", "ca_", "scep_", "issued_" or "tpl_".
const char* kindPrefix(uint32_t kind);

}  // namespace vossa
