// The X.509 parameter set of a store object, and its bus keys.
//
// Save forms (flags): SAVE_STORE (bit 31) with bit 0 or 2: the store form;
// bit 31 alone: the signing reply form (the parameter keys as the store
// writes them, without the key); 0x10000: the certificate-with-key form;
// 0: parameters only; anything else: the ordinary reply form.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qcrypt/x509name.h"
#include "platform/qmsg/message.h"

namespace vossa {

const unsigned kFormCertWithKey = 0x10000;
const unsigned kFormParamsOnly = 0;
const unsigned kFormSigning = 0x80000000u;

enum KeyType : uint32_t { KEY_NONE = 0, KEY_RSA = 1, KEY_DSA = 2, KEY_EC = 3 };

// Digest NIDs.
const uint32_t kDigestMd5 = 4;
const uint32_t kDigestSha256 = 672;

const uint32_t kUsageKeyCertSign = 0x20;
const uint32_t kUsageCrlSign = 0x40;
const uint32_t kTemplateUsage = 0xc000006du;

// The seven text attributes of a subject name, kept as given (the crypto
// library's names refuse values above the X.509 upper bounds, which the
// template limits report instead).
class SubjectName {
 public:
  enum Attr { COUNTRY, STATE, LOCALITY, ORGANIZATION, UNIT, COMMON_NAME, SERIAL_NUMBER, ATTR_COUNT };
  const string& get(Attr a) const { return attrs_[a]; }
  void set(Attr a, const string& v) { attrs_[a] = v; }
  bool empty() const;
  const string& country() const { return attrs_[COUNTRY]; }
  const string& state() const { return attrs_[STATE]; }
  const string& locality() const { return attrs_[LOCALITY]; }
  const string& organization() const { return attrs_[ORGANIZATION]; }
  const string& unit() const { return attrs_[UNIT]; }
  const string& commonName() const { return attrs_[COMMON_NAME]; }
  const string& serialNumber() const { return attrs_[SERIAL_NUMBER]; }
  // Copies the attributes of a parsed name.
  void assign(const qcrypt::DistinguishedName& dn);

 private:
  string attrs_[ATTR_COUNT];
};

struct AltName {
  uint32_t kind = 0;  // 1 IP address, 2 DNS name, 3 e-mail address
  string dns;
  string email;
  IPAddr6 addr{};
  bool operator==(const AltName& o) const;
  // "IP:", "DNS:" or "email:" and the value.
  string text() const;
  // The value without prefix.
  string value() const;
};

struct CertParams {
  SubjectName subject;
  vector<AltName> altNames;
  uint32_t digest = 0;
  uint32_t keyUsage = 0;
  uint32_t keySize = 2048;
  uint64_t days = 365;
  uint64_t notBefore = 0;
  uint64_t notAfter = 0;
  uint32_t nameHash = 0;
  uint32_t curve = 0;
  uint32_t keyType = KEY_RSA;
  string fingerprint;
  vector<string> issuer;
  vector<unsigned char> skid;
  vector<unsigned char> akid;
  string challengePassword;  // never stored or sent
  string unstructuredName;   // never stored or sent
  vector<unsigned char> certDer;
  vector<unsigned char> keyAtRest;  // encrypted private key

  // tz: seconds added to the times in replies.
  void save(zl::message& msg, unsigned flags, int tz) const;
  // LOAD_STORE: every key (also those of older records); otherwise the keys
  // a user may give, with the key-size rule for 103.
  void load(const zl::message& msg, unsigned flags);

  // The subject fields compared when a certificate is changed.
  bool sameSubject(const CertParams& o) const;
  // The subject fields sameSubject compares but the alternative names, as
  // one string: equal for params with the same subject.
  string subjectKey() const;
  // Serial, names and sizes, for log lines.
  string text() const;
};

}  // namespace vossa
