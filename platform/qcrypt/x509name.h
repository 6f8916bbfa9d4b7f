// X.509 distinguished names. A name parsed from DER keeps its OpenSSL form
// (and so its original bytes); equality compares the canonical encodings,
// so two names are equal exactly when OpenSSL's X509_NAME_cmp says so, not
// merely when the seven text attributes below agree.
#pragma once

#include <openssl/types.h>

#include "core/string.h"
#include "core/vector.h"

namespace qcrypt {

class DistinguishedName {
 public:
  // The text attributes the system reads and writes, in the order a name
  // built from them carries them.
  enum Attr { COUNTRY, STATE, LOCALITY, ORGANIZATION, UNIT, COMMON_NAME, SERIAL_NUMBER, ATTR_COUNT };

  DistinguishedName();
  DistinguishedName(const DistinguishedName& o);
  DistinguishedName& operator=(const DistinguishedName& o);
  ~DistinguishedName();

  // From the DER of a Name; false (name left empty) when it does not parse or
  // has bytes after it.
  bool parse(const unsigned char* der, size_t len);
  bool parse(const vector<unsigned char>& der) { return parse(der.data(), der.size()); }
  // A copy of an OpenSSL name; false for null.
  bool assign(const X509_NAME* name);

  // The first value of an attribute as UTF-8 (empty when absent).
  const string& get(Attr a) const { return m_attrs[a]; }
  // Sets one attribute; the name is then rebuilt from the seven attributes
  // (C, ST, L, O, OU, CN, serialNumber, each as UTF-8 and only when not
  // empty), so attributes of other kinds are dropped.
  void set(Attr a, const string& value);

  const string& country() const { return m_attrs[COUNTRY]; }
  const string& state() const { return m_attrs[STATE]; }
  const string& locality() const { return m_attrs[LOCALITY]; }
  const string& organization() const { return m_attrs[ORGANIZATION]; }
  const string& unit() const { return m_attrs[UNIT]; }
  const string& commonName() const { return m_attrs[COMMON_NAME]; }
  const string& serialNumber() const { return m_attrs[SERIAL_NUMBER]; }

  // No attribute at all.
  bool empty() const;
  // The DER of the name: the original bytes of a parsed name, else the
  // encoding of the built one. Empty on an encoding failure.
  vector<unsigned char> serialize() const;
  // The OpenSSL form, owned by this object (never null).
  X509_NAME* handle() const;

  // "C=US, O=Example, CN=host": the attributes in their order, ", "
  // between them, values as UTF-8 with RFC 2253 escapes.
  string str() const;

  bool operator==(const DistinguishedName& o) const;
  bool operator!=(const DistinguishedName& o) const { return !(*this == o); }

 private:
  void readAttrs();
  void rebuild() const;

  string m_attrs[ATTR_COUNT];
  mutable X509_NAME* m_name;
  mutable bool m_dirty;
};

}  // namespace qcrypt
