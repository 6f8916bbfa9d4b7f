// Hello extensions: wire forms and the extensions-block reader.
#include "services/kestrad/include/qtls/extensions.h"

#include "services/kestrad/include/qtls/handshake_msgs.h"

namespace qtls {

TlsExtension::~TlsExtension() {}

// Subclasses write only their body: the two-byte length is opened before serializeData runs and
// closed with the same mark afterwards, once the body's size is known.
void TlsExtension::serialize(vector<unsigned char>& out) const {
  putU16(out, type());
  size_t mark = beginVector(out, 2);
  serializeData(out);
  endVector(out, mark, 2);
}

// ---- server_name

bool ServerNameExtension::parse(const unsigned char*, size_t) {
  // Never read: parseExtensions skips this type.
  return false;
}

// Two lengths nest here, the list's and the name's. An 11-byte name gives a name length of 11 and
// a list length of 14, as the type byte and the name's own length count too.
void ServerNameExtension::serializeData(vector<unsigned char>& out) const {
  size_t list = beginVector(out, 2);
  putU8(out, 0);  // host_name
  putU16(out, uint16_t(mName.size()));
  putBytes(out, mName.data(), mName.size());
  endVector(out, list, 2);
}

// ---- supported_groups

bool SupportedGroupsExtension::parse(const unsigned char* data, size_t n) {
  mGroups.clear();
  if (n < 4) return false;
  size_t len = (size_t(data[0]) << 8) | data[1];
  // With an even length that matches the body exactly, the loop below can read data[i + 1] without
  // running past n.
  if (len != n - 2 || (len & 1)) return false;
  for (size_t i = 2; i < n; i += 2) mGroups.push_back(uint16_t((data[i] << 8) | data[i + 1]));
  return true;
}

void SupportedGroupsExtension::serializeData(vector<unsigned char>& out) const {
  putU16(out, uint16_t(mGroups.size() * 2));
  for (uint16_t g : mGroups) putU16(out, g);
}

// ---- ec_point_formats

bool EcPointFormatsExtension::parse(const unsigned char* data, size_t n) {
  mFormats.clear();
  if (n < 2) return false;
  if (size_t(data[0]) != n - 1) return false;
  bool uncompressed = false;
  for (size_t i = 1; i < n; ++i) {
    if (data[i] == 0) uncompressed = true;
    mFormats.push_back(data[i]);
  }
  // A list that lacks format 0 is refused, and the formats gathered so far are dropped so that a
  // failed parse leaves none behind.
  if (!uncompressed) {
    mFormats.clear();
    return false;
  }
  return true;
}

void EcPointFormatsExtension::serializeData(vector<unsigned char>& out) const {
  // With no formats set, the body is still a valid list: one entry, format 0.
  if (mFormats.empty()) {
    putU8(out, 1);
    putU8(out, 0);
    return;
  }
  putU8(out, uint8_t(mFormats.size()));
  for (uint8_t f : mFormats) putU8(out, f);
}

// ---- signature_algorithms

bool SignatureAlgorithmsExtension::parse(const unsigned char* data, size_t n) {
  mPairs.clear();
  if (n < 4) return false;
  size_t len = (size_t(data[0]) << 8) | data[1];
  if (len != n - 2 || (len & 1)) return false;
  // The hash byte comes first, so the body 00 04 04 03 04 01 yields the pairs {4, 3} and {4, 1}.
  for (size_t i = 2; i < n; i += 2) mPairs.push_back(SigHashPair{data[i], data[i + 1]});
  return true;
}

void SignatureAlgorithmsExtension::serializeData(vector<unsigned char>& out) const {
  putU16(out, uint16_t(mPairs.size() * 2));
  for (const SigHashPair& p : mPairs) {
    putU8(out, p.hash);
    putU8(out, p.sig);
  }
}

// ---- renegotiation_info

bool RenegotiationInfoExtension::parse(const unsigned char* data, size_t n) {
  mData.clear();
  // The emptiness test must come before data[0] is read. A lone zero byte is accepted and leaves
  // mData empty.
  if (n < 1 || size_t(data[0]) != n - 1) return false;
  mData.insert(mData.end(), data + 1, data + n);
  return true;
}

// The length is a single byte, so mData must not exceed 255 bytes.
void RenegotiationInfoExtension::serializeData(vector<unsigned char>& out) const {
  putU8(out, uint8_t(mData.size()));
  putBytes(out, mData.data(), mData.size());
}

// ---- the block

bool parseExtensions(const unsigned char* data, size_t n, ExtensionList& out) {
  out.clear();
  TlsReader r(data, n);
  while (!r.atEnd()) {
    uint16_t type = 0;
    const unsigned char* body = nullptr;
    size_t len = 0;
    if (!r.readU16(type) || !r.readVector16(body, len)) {
      out.clear();
      return false;
    }
    std::unique_ptr<TlsExtension> ext;
    switch (type) {
      case EXT_SUPPORTED_GROUPS: ext.reset(new SupportedGroupsExtension()); break;
      case EXT_EC_POINT_FORMATS: ext.reset(new EcPointFormatsExtension()); break;
      case EXT_SIGNATURE_ALGORITHMS: ext.reset(new SignatureAlgorithmsExtension()); break;
      case EXT_RENEGOTIATION_INFO: ext.reset(new RenegotiationInfoExtension()); break;
      // The body was already consumed by readVector16, so the loop resumes at the next extension.
      default: continue;  // not read by this engine
    }
    // One malformed body fails the whole block, including extensions already parsed.
    if (!ext->parse(body, len)) {
      out.clear();
      return false;
    }
    out.push_back(std::move(ext));
  }
  return true;
}

// Repeated types all stay in the list, and the first one wins here. The list keeps ownership, so
// the pointer must not outlive its entry; null means the type is absent.
const TlsExtension* findExtension(const ExtensionList& list, uint16_t type) {
  for (const std::unique_ptr<TlsExtension>& e : list)
    if (e->type() == type) return e.get();
  return nullptr;
}

}  // namespace qtls
