/*
 * Moves a certificate's parameter set into and out of bus messages, and compares and prints such
 * sets. Saving turns the flags into a few form switches that decide which groups of keys are
 * written. Loading is a merge: a field whose key is absent keeps its value, so a request can be
 * laid over a copy of a template. Old keys are consulted only for store records, and there the new
 * key wins. One table ties subject attributes to key numbers for saving, loading and comparing, so
 * a new attribute has to be entered in it.
 */
#include "services/vossa/certs/cert_params.h"

#include <openssl/objects.h>

#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/table_core.h"
#include "platform/qmsg/util.h"

namespace vossa {

namespace {

typedef SubjectName DN;

struct NameKey {
  unsigned key;
  DN::Attr attr;
};
const NameKey kNameKeys[] = {{108, DN::COUNTRY},      {109, DN::STATE}, {110, DN::LOCALITY},
                             {111, DN::ORGANIZATION}, {112, DN::UNIT},  {113, DN::COMMON_NAME},
                             {120, DN::SERIAL_NUMBER}};

const zl::message_array_id kAltNames(132);
const zl::bool_id kHasAltNames(131);
const zl::u32_id kAltKind(127);
const zl::string_id kAltText(124);
const zl::be32_id kAltV4(125);
const zl::addr6_id kAltV6(126);
const zl::u32_id kKeyType(135);
const zl::u32_id kUsage(123);
const zl::u32_id kDays(117);
const zl::u32_id kDigest(133);
const zl::raw_id kAkid(139);
const zl::raw_id kSkid(138);
const zl::string_id kFingerprint(140);
const zl::raw_id kKey(143);
const zl::raw_id kCert(129);
const zl::u32_id kNameHash(141);
const zl::u32_id kKeySize(103);
const zl::u32_id kCurve(134);
const zl::u64_id kNotBefore(136);
const zl::u64_id kNotAfter(137);
// The same key numbers as the two above with a 32-bit value: replies carry the times this way, the
// store forms carry them as 64-bit values.
const zl::u32_id kNotBeforeReply(136);
const zl::u32_id kNotAfterReply(137);
const zl::string_array_id kIssuer(142);
const zl::string_id kChallenge(115);
const zl::string_id kUnstructured(116);
// Copies for older readers, and keys of older records.
const zl::raw_id kOldCert(11);
const zl::raw_id kOldKey(15);
const zl::u32_id kOldKeyType(43);
const zl::u32_id kOldNotBefore(6);
const zl::u32_id kOldNotAfter(7);
const zl::raw_id kOldAkid(42);
const zl::raw_id kOldSkid(41);
const zl::string_array_id kOldIssuer(28);
const zl::string_id kOldFingerprint(38);
const zl::u32_id kOldNameHash(16);
const zl::string_id kOldSerial(3);
const zl::raw_id kOldFingerprintBytes(20);
const zl::string_id kOldEmail(114);

zl::message saveAlt(const AltName& a) {
  zl::message m;
  m.set(kAltKind, a.kind);
  if (a.kind == 2) m.set(kAltText, a.dns);
  if (a.kind == 3) m.set(kAltText, a.email);
  if (a.kind == 1) {
    if (a.addr.isIPv4()) {
      IPAddr v4;
      // An IPv4 address sits in the last four of the sixteen bytes, so it is cut out and sent
      // under its own key.
      memcpy(&v4.addr, a.addr.b + 12, 4);
      m.set(kAltV4, v4);
    } else {
      m.set(kAltV6, a.addr);
    }
  }
  return m;
}

// Fills only the field that belongs to the kind. A missing kind reads as 0 and, like an unknown
// one, gives false, which makes the caller drop the entry.
bool loadAlt(const zl::message& m, AltName& a) {
  a.kind = m.get(kAltKind, 0u);
  if (a.kind == 2)
    a.dns = m.get(kAltText, string());
  else if (a.kind == 3)
    a.email = m.get(kAltText, string());
  else if (a.kind == 1) {
    if (m.has(kAltV4))
      a.addr.setIPv4(m.getIPAddr(kAltV4).addr);
    else
      a.addr = m.get(kAltV6, IPAddr6{});
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool SubjectName::empty() const {
  for (const string& a : attrs_)
    if (!a.empty()) return false;
  return true;
}

void SubjectName::assign(const qcrypt::DistinguishedName& dn) {
  // The loop index is cast to the other enum, so both enums must give the same number to the same
  // attribute.
  for (int a = 0; a < ATTR_COUNT; ++a) attrs_[a] = dn.get(qcrypt::DistinguishedName::Attr(a));
}

// Compares the fields of every kind, so a value left in a field that the kind does not use makes
// two names unequal.
bool AltName::operator==(const AltName& o) const {
  return kind == o.kind && dns == o.dns && email == o.email && addr == o.addr;
}

string AltName::value() const {
  if (kind == 1) return addr.str(true);
  if (kind == 2) return dns;
  if (kind == 3) return email;
  return string();
}

string AltName::text() const {
  // These prefixes are the ones OpenSSL's extension syntax expects; createRequest joins the
  // results with commas and passes them on as they are.
  const char* prefix = kind == 1 ? "IP:" : kind == 2 ? "DNS:" : kind == 3 ? "email:" : "";
  return string(prefix) + value();
}

void CertParams::save(zl::message& msg, unsigned flags, int tz) const {
  bool storeStyle = (flags & SAVE_STORE) != 0;
  // For example, 0x80000001 is store style and store form, so key and certificate are written.
  // 0x80000000 alone is store style without them. 0x10000 adds both but leaves out key identifiers
  // and fingerprint. 0 writes none of these, and a plain 1 counts as ordinary.
  bool storeForm = storeStyle && (flags & 5) != 0;
  bool withKey = (flags & kFormCertWithKey) != 0;
  bool ordinary = !storeStyle && !withKey && flags != kFormParamsOnly;
  for (const NameKey& k : kNameKeys)
    if (!subject.get(k.attr).empty()) msg.set(zl::string_id(k.key), subject.get(k.attr));
  vector<zl::message> alts;
  for (const AltName& a : altNames) alts.push_back(saveAlt(a));
  if (!alts.empty()) msg.set(kAltNames, alts);
  // Written even when there are no names, while the list itself is left out if empty.
  msg.set(kHasAltNames, !altNames.empty());
  msg.set(STD_FORMAT, 2u);
  msg.set(kKeyType, keyType);
  msg.set(kUsage, keyUsage);
  msg.set(kDays, uint32_t(days));
  msg.set(kDigest, digest);
  if (!issuer.empty()) msg.set(kIssuer, issuer);
  if (storeStyle) {
    msg.set(kKeySize, keySize);
    msg.set(kCurve, curve);
    msg.set(kNotBefore, notBefore);
    msg.set(kNotAfter, notAfter);
    msg.set(kNameHash, nameHash);
  } else {
    // Outside the store forms one number stands for both: the curve NID if there is a curve,
    // otherwise the RSA size. Reading splits them again at 1023.
    msg.set(kKeySize, curve ? curve : keySize);
    // The shift by tz applies to replies alone; the store forms keep the times unshifted.
    msg.set(kNotBeforeReply, uint32_t(notBefore + tz));
    msg.set(kNotAfterReply, uint32_t(notAfter + tz));
  }
  if (storeStyle || ordinary) {
    msg.set(kAkid, akid);
    msg.set(kSkid, skid);
    if (!fingerprint.empty()) msg.set(kFingerprint, fingerprint);
  }
  if (storeForm || withKey) {
    msg.set(kKey, keyAtRest);
    msg.set(kCert, certDer);
  }
  // The old keys repeat values already written above, with the times narrowed to 32 bits. A reader
  // that knows the new keys prefers those.
  if (storeForm) {
    msg.set(kOldCert, certDer);
    msg.set(kOldKey, keyAtRest);
    msg.set(kOldKeyType, keyType);
    msg.set(kOldNotBefore, uint32_t(notBefore));
    msg.set(kOldNotAfter, uint32_t(notAfter));
  }
}

void CertParams::load(const zl::message& msg, unsigned flags) {
  bool fromStore = (flags & LOAD_STORE) != 0;
  for (const NameKey& k : kNameKeys)
    if (const string* s = msg.find(zl::string_id(k.key))) subject.set(k.attr, *s);
  if (const vector<zl::message>* list = msg.find(kAltNames)) {
    // A list in the message replaces the present names instead of adding to them, so an empty list
    // removes them all.
    altNames.clear();
    for (const zl::message& m : *list) {
      AltName a;
      if (loadAlt(m, a)) altNames.push_back(a);
    }
  }
  keyUsage = msg.get(kUsage, keyUsage);
  days = msg.get(kDays, uint32_t(days));
  digest = msg.get(kDigest, digest);
  if (const uint64_t* v = msg.find(kNotBefore)) notBefore = *v;
  if (const uint64_t* v = msg.find(kNotAfter)) notAfter = *v;
  if (const string* s = msg.find(kChallenge)) challengePassword = *s;
  if (const string* s = msg.find(kUnstructured)) unstructuredName = *s;
  if (!fromStore) {
    if (const uint32_t* v = msg.find(kKeySize)) {
      // 2048 gives RSA with keySize 2048 and curve 0; 415 gives EC with curve 415 and keySize 0.
      // The unused one is cleared because other code takes a non-zero curve to mean EC.
      if (*v > 1023) {
        keyType = KEY_RSA;
        keySize = *v;
        curve = 0;
      } else {
        keyType = KEY_EC;
        curve = *v;
        keySize = 0;
      }
    }
    // User input ends here: issuer, key identifiers, fingerprint, certificate and stored key
    // cannot be set through this path, and the key type follows from key 103 instead of its own
    // key.
    return;
  }
  // The store's own keys, and those of older records.
  if (const vector<string>* v = msg.find(kIssuer))
    issuer = *v;
  else if (const vector<string>* v = msg.find(kOldIssuer))
    issuer = *v;
  // The inner lookup supplies the default of the outer one: new key first, then the old key, then
  // the value already held.
  keyType = msg.get(kKeyType, msg.get(kOldKeyType, keyType));
  keySize = msg.get(kKeySize, keySize);
  curve = msg.get(kCurve, curve);
  if (!msg.has(kNotBefore)) notBefore = msg.get(kOldNotBefore, uint32_t(notBefore));
  if (!msg.has(kNotAfter)) notAfter = msg.get(kOldNotAfter, uint32_t(notAfter));
  nameHash = msg.get(kNameHash, msg.get(kOldNameHash, nameHash));
  if (const vector<unsigned char>* v = msg.find(kAkid))
    akid = *v;
  else if (const vector<unsigned char>* v = msg.find(kOldAkid))
    akid = *v;
  if (const vector<unsigned char>* v = msg.find(kSkid))
    skid = *v;
  else if (const vector<unsigned char>* v = msg.find(kOldSkid))
    skid = *v;
  if (const string* s = msg.find(kFingerprint))
    fingerprint = *s;
  else if (const string* s = msg.find(kOldFingerprint))
    fingerprint = *s;
  else if (const vector<unsigned char>* v = msg.find(kOldFingerprintBytes))
    fingerprint = zl::hexdump(*v, 0);
  if (!msg.has(zl::string_id(120)))
    if (const string* s = msg.find(kOldSerial)) subject.set(DN::SERIAL_NUMBER, *s);
  if (const vector<unsigned char>* v = msg.find(kCert))
    certDer = *v;
  else if (const vector<unsigned char>* v = msg.find(kOldCert))
    certDer = *v;
  if (const vector<unsigned char>* v = msg.find(kKey))
    keyAtRest = *v;
  else if (const vector<unsigned char>* v = msg.find(kOldKey))
    keyAtRest = *v;
  // Records before format 2 carry at most one alternative name at the top.
  uint32_t format = msg.get(STD_FORMAT, 0u);
  // A record without a format number is tried without further conditions; format 1 must also have
  // the flag for alternative names set. What save writes carries format 2 and never gets here.
  if (format < 2 && !msg.has(kAltNames) && (format == 0 || msg.get(kHasAltNames, false))) {
    AltName a;
    // The message itself is handed over, because in these records the name's keys lie at the top
    // level and not in a list.
    if (msg.has(kAltKind) && loadAlt(msg, a))
      altNames.push_back(a);
    else if (!msg.has(kAltKind) && !msg.get(kOldEmail, string()).empty()) {
      a.kind = 3;
      a.email = msg.get(kOldEmail, string());
      altNames.push_back(a);
    }
  }
}

// The serial number is left out of the comparison. Alternative names are compared by position, so
// the same names in another order count as a change.
bool CertParams::sameSubject(const CertParams& o) const {
  for (const NameKey& k : kNameKeys)
    if (k.attr != DN::SERIAL_NUMBER && subject.get(k.attr) != o.subject.get(k.attr)) return false;
  if (altNames.size() != o.altNames.size()) return false;
  for (unsigned i = 0; i < altNames.size(); ++i)
    if (!(altNames[i] == o.altNames[i])) return false;
  return true;
}

string CertParams::subjectKey() const {
  string key;
  for (const NameKey& k : kNameKeys) {
    if (k.attr == DN::SERIAL_NUMBER) continue;
    string v = subject.get(k.attr);
    // The length prefix keeps neighbouring values apart: "ab","c" becomes "2:ab1:c" and "a","bc"
    // becomes "1:a2:bc", where plain joining would give "abc" for both.
    key += zl::str("%u:", v.size());
    key += v;
  }
  return key;
}

string CertParams::text() const {
  string t = subject.serialNumber() + ":" + subject.commonName() + ":" + subject.country() + ":" +
             subject.organization() + ":" + subject.unit() + ":" + subject.state() + ":" + subject.locality();
  for (const AltName& a : altNames) t += ":" + a.text();
  if (curve) {
    const char* sn = OBJ_nid2sn(int(curve));
    // OBJ_nid2sn gives null for a NID it does not know, and a string must not be built from null.
    t += string(" ec-curve:") + (sn ? sn : "?");
  } else {
    t += zl::str(" rsa-size:%u", keySize);
  }
  t += zl::str(" usage:%x valid:%llu", keyUsage, (unsigned long long)days);
  return t;
}

}  // namespace vossa
