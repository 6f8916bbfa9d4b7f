/*
 * Turns a store object into messages and back, in three shapes: the parameters alone, the full
 * store record, and the reply for bus users. The flags choose the shape in save, while load only
 * tells a stored record from a request. Store records carry plain times and the link and CRL
 * bookkeeping; replies carry times shifted by the shared time-zone offset and values worked out at
 * the moment of the call, such as expiry.
 */
#include "services/vossa/store/cert_object.h"

#include <time.h>

#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/table_core.h"
#include "platform/qmsg/util.h"
#include "services/vossa/scep/scep_fields.h"

namespace vossa {

namespace {

// One offset for all objects. save passes 0 instead for the store form, so a changed time zone
// does not alter stored times.
int gReplyTz = 0;

const zl::u32_id kKind(37);
const zl::u32_id kCaId(401);
const zl::bool_id kTrusted(12);
const zl::u32_id kRevokedAt(402);
const zl::bool_id kScepReplaceable(31);
const zl::u32_id kLinkIndex(39);
const zl::bool_id kRevoked(53);
const zl::bool_id kExpired(96);
const zl::u32_id kExpiresAtUptime(97);
const zl::bool_id kHasKey(92);
const zl::bool_id kCrlAvailable(94);
const zl::u32_id kIsCert(91);
const zl::string_id kFile(9);
const zl::bool_id kKeyOnCard(211);
const zl::u32_id kNextCrl(206);
const zl::u32_id kLastCrl(207);
const zl::u32_id kIssued(210);
const zl::string_array_id kCrlHosts(32);
const zl::string_id kFirstCrlHost(119);
const zl::bool_id kIsCa(251);
const zl::bool_id kValidIssued(95);

}  // namespace

const char* kindPrefix(uint32_t kind) {
  switch (kind) {
    case KIND_CA:
      return "ca_";
    case KIND_SCEP:
      return "scep_";
    case KIND_ISSUED:
      return "issued_";
    case KIND_TEMPLATE:
      return "tpl_";
    default:
      return "cert_";
  }
}

// Only templates start untrusted. load uses this value as the default, so a record without the
// trusted key keeps it.
CertObject::CertObject(uint32_t k) : kind(k), trusted(k != KIND_TEMPLATE) {}

void CertObject::setReplyTimezone(int tz) { gReplyTz = tz; }

string CertObject::fileName() const { return zl::str("%x", id()); }

string CertObject::name() const {
  if (kind == KIND_CA) return "ca certificate " + label;
  if (kind == KIND_ISSUED) return "issued certificate " + label;
  if (kind == KIND_SCEP) return "scep client " + label;
  return "certificate " + label;
}

void CertObject::save(zl::message& msg, unsigned flags) const {
  // The key form wins over the store form: with kFormCertWithKey set, only the parameters are
  // written, even if SAVE_STORE is set too.
  bool storeForm = (flags & SAVE_STORE) && (flags & 5) && !(flags & kFormCertWithKey);
  bool paramsOnly = flags == kFormParamsOnly || flags == kFormSigning || (flags & kFormCertWithKey);
  params.save(msg, flags, storeForm ? 0 : gReplyTz);
  if (paramsOnly) return;
  msg.set(kKind, kind);
  msg.set(STD_NAME, label);
  if (!isTemplate()) {
    if (caId != kNone) msg.set(kCaId, caId);
    msg.set(kTrusted, trusted);
    // Zero means not revoked and is left out. With an offset of 3600, a revocation at 1000 is
    // stored as 1000 but reported as 4600.
    if (revoked) msg.set(kRevokedAt, storeForm ? revoked : uint32_t(revoked + gReplyTz));
  }
  if (kind == KIND_CA) {
    msg.set(kKeyOnCard, keyOnCard);
    if (storeForm) {
      msg.set(kNextCrl, nextCrlNumber);
      msg.set(kLastCrl, lastCrlBuild);
      msg.set(kIssued, issuedCount);
      if (!crlHosts.empty()) msg.set(kCrlHosts, crlHosts);
    }
  }
  if (kind == KIND_SCEP) saveScepFields(scep, msg, storeForm);
  if (storeForm) {
    msg.set(kScepReplaceable, scepReplaceable);
    msg.set(kLinkIndex, linkIndex);
    return;
  }
  // Reply-only keys.
  if (isTemplate()) return;
  uint64_t now = uint64_t(time(nullptr));
  bool expired = params.notAfter < now;
  if (revoked) msg.set(kRevoked, true);
  msg.set(kExpired, expired);
  // Gives the expiry on the uptime scale: at uptime 500 with 3600 seconds left, the value is 4100.
  // The subtraction is unsigned and would wrap for a past date, so expired certificates are
  // excluded first.
  if (!expired && !revoked) msg.set(kExpiresAtUptime, uint32_t(zl::getUptime() + (params.notAfter - now)));
  msg.set(STD_DYNAMIC, revoked != 0 || expired);
  msg.set(kHasKey, hasKey());
  msg.set(kCrlAvailable, kind == KIND_CA && hasKey() && !crlHosts.empty());
  msg.set(kIsCert, 1u);
  msg.set(kFile, "/var/cm/cert/" + fileName());
  if (kind == KIND_CA) {
    if (!crlHosts.empty()) msg.set(kFirstCrlHost, crlHosts[0]);
    msg.set(kIsCa, true);
  }
  if (kind == KIND_ISSUED) msg.set(kValidIssued, revoked == 0);
}

void CertObject::load(const zl::message& msg, unsigned flags) {
  bool fromStore = (flags & LOAD_STORE) != 0;
  params.load(msg, flags);
  if (const string* s = msg.find(STD_NAME)) label = *s;
  if (!isTemplate()) trusted = msg.get(kTrusted, trusted);
  if (kind == KIND_SCEP) loadScepFields(scep, msg, fromStore);
  // A request stops here, so it cannot set the issuing CA, the revocation time, the link index or
  // the CRL counters, even if it carries their keys.
  if (!fromStore) return;
  if (!isTemplate()) {
    caId = msg.get(kCaId, caId);
    revoked = msg.get(kRevokedAt, revoked);
  }
  scepReplaceable = msg.get(kScepReplaceable, scepReplaceable);
  linkIndex = msg.get(kLinkIndex, linkIndex);
  if (kind == KIND_CA) {
    keyOnCard = msg.get(kKeyOnCard, keyOnCard);
    nextCrlNumber = msg.get(kNextCrl, nextCrlNumber);
    lastCrlBuild = msg.get(kLastCrl, lastCrlBuild);
    issuedCount = msg.get(kIssued, issuedCount);
    if (const vector<string>* v = msg.find(kCrlHosts)) crlHosts = *v;
  }
  if (kind == KIND_CERT && !msg.has(zl::u32_id(103))) {
    params.keySize = 0;
    params.keyUsage = 0;
    params.days = 0;
  }
}

}  // namespace vossa
