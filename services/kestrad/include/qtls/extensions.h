// Hello extensions of ClientHello and ServerHello: the objects both sides
// build and read, and the reader of a whole extensions block.
//
// Each object serializes as type (2 bytes), length (2 bytes) and its data;
// parse() reads only the data (the part after the length).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "core/string.h"
#include "core/vector.h"

namespace qtls {

enum ExtensionType : uint16_t {
  EXT_SERVER_NAME = 0,
  EXT_SUPPORTED_GROUPS = 10,
  EXT_EC_POINT_FORMATS = 11,
  EXT_SIGNATURE_ALGORITHMS = 13,
  EXT_RENEGOTIATION_INFO = 0xff01,
};

// One TLS 1.2 SignatureAndHashAlgorithm: hash byte (1 MD5, 2 SHA-1, 4 SHA-256,
// 5 SHA-384, 6 SHA-512, 8 intrinsic) and signature byte (1 RSA, 3 ECDSA,
// 7 Ed25519).
struct SigHashPair {
  uint8_t hash;
  uint8_t sig;
  bool operator==(const SigHashPair& o) const { return hash == o.hash && sig == o.sig; }
};

class TlsExtension {
 public:
  TlsExtension() {}
  TlsExtension(const TlsExtension&) = delete;
  TlsExtension& operator=(const TlsExtension&) = delete;
  virtual ~TlsExtension();

  // Appends type, length and data to out.
  virtual void serialize(vector<unsigned char>& out) const;
  virtual uint16_t type() const = 0;
  // Reads the data part; false when it is malformed.
  virtual bool parse(const unsigned char* data, size_t n) = 0;

 protected:
  // The data part alone.
  virtual void serializeData(vector<unsigned char>& out) const = 0;
};

// server_name with one host_name entry. Only ever sent: a server does not
// read it (the extensions reader skips type 0).
class ServerNameExtension : public TlsExtension {
 public:
  explicit ServerNameExtension(const string& name) : mName(name) {}
  uint16_t type() const override { return EXT_SERVER_NAME; }
  bool parse(const unsigned char* data, size_t n) override;
  const string& name() const { return mName; }

 protected:
  void serializeData(vector<unsigned char>& out) const override;

 private:
  string mName;
};

class SupportedGroupsExtension : public TlsExtension {
 public:
  SupportedGroupsExtension() {}
  explicit SupportedGroupsExtension(const vector<uint16_t>& groups) : mGroups(groups) {}
  uint16_t type() const override { return EXT_SUPPORTED_GROUPS; }
  bool parse(const unsigned char* data, size_t n) override;
  const vector<uint16_t>& groups() const { return mGroups; }

 protected:
  void serializeData(vector<unsigned char>& out) const override;

 private:
  vector<uint16_t> mGroups;
};

class EcPointFormatsExtension : public TlsExtension {
 public:
  EcPointFormatsExtension() {}
  explicit EcPointFormatsExtension(const vector<uint8_t>& formats) : mFormats(formats) {}
  uint16_t type() const override { return EXT_EC_POINT_FORMATS; }
  // The list must hold format 0 (uncompressed): alone, or somewhere in a
  // longer list.
  bool parse(const unsigned char* data, size_t n) override;
  const vector<uint8_t>& formats() const { return mFormats; }

 protected:
  // An empty list goes out as the single format 0.
  void serializeData(vector<unsigned char>& out) const override;

 private:
  vector<uint8_t> mFormats;
};

class SignatureAlgorithmsExtension : public TlsExtension {
 public:
  SignatureAlgorithmsExtension() {}
  explicit SignatureAlgorithmsExtension(const vector<SigHashPair>& pairs) : mPairs(pairs) {}
  uint16_t type() const override { return EXT_SIGNATURE_ALGORITHMS; }
  bool parse(const unsigned char* data, size_t n) override;
  const vector<SigHashPair>& pairs() const { return mPairs; }

 protected:
  void serializeData(vector<unsigned char>& out) const override;

 private:
  vector<SigHashPair> mPairs;
};

// renegotiation_info; the contents are carried but not compared (the engine
// never renegotiates).
class RenegotiationInfoExtension : public TlsExtension {
 public:
  RenegotiationInfoExtension() {}
  uint16_t type() const override { return EXT_RENEGOTIATION_INFO; }
  bool parse(const unsigned char* data, size_t n) override;
  const vector<unsigned char>& data() const { return mData; }

 protected:
  void serializeData(vector<unsigned char>& out) const override;

 private:
  vector<unsigned char> mData;
};

typedef vector<std::unique_ptr<TlsExtension>> ExtensionList;

// Reads an extensions block (without its 2-byte total length): types 10, 11,
// 13 and 0xff01 become objects, in order, and must parse; other types are
// skipped. False (list left empty) on any fault.
bool parseExtensions(const unsigned char* data, size_t n, ExtensionList& out);

// The first extension of a type, or nullptr. The returned object is of the
// class belonging to the type.
const TlsExtension* findExtension(const ExtensionList& list, uint16_t type);

inline const SupportedGroupsExtension* findSupportedGroups(const ExtensionList& list) {
  return static_cast<const SupportedGroupsExtension*>(findExtension(list, EXT_SUPPORTED_GROUPS));
}
inline const SignatureAlgorithmsExtension* findSignatureAlgorithms(const ExtensionList& list) {
  return static_cast<const SignatureAlgorithmsExtension*>(findExtension(list, EXT_SIGNATURE_ALGORITHMS));
}

}  // namespace qtls
