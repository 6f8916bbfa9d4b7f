// The settings record [20,17].
#include "platform/netstub/settings.h"

#include "platform/netstub/fields.h"
#include "platform/netstub/request_log.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace netstub {

namespace {

// Validates one stored record and announces changes to it, leaving storage to AHolder. check()
// refuses out-of-range values and notes in conntrackChanged_ whether a tracking field differs;
// afterSet() consumes that flag and sends the notice. The flag is their only link, so check() must
// run before afterSet() for the same change.
const zl::u32_id CT_MODE(17);
const zl::bool_id CT_IPV4(46), CT_IPV6(47);
const zl::bool_id DISC_INVERT(52);
const zl::u32_id DISC_LIST(53), DISC_VOICE_VLAN(54), DISC_PROTOCOLS(55), DISC_MODE(56);

const zl::message& fieldsOf(const Object* o) { return static_cast<const PlainObject*>(o)->fields(); }

}  // namespace

Settings::Settings() : AHolder("/zelu/store/netstub/settings") {}

zl::message Settings::getDefaultCfg() {
  zl::message m;
  m.set(CT_MODE, 1u);
  m.set(CT_IPV4, true);
  m.set(CT_IPV6, true);
  m.set(DISC_INVERT, false);
  m.set(DISC_LIST, 0x2000000u);
  m.set(DISC_VOICE_VLAN, 0xffffffffu);
  m.set(DISC_PROTOCOLS, 7u);
  m.set(DISC_MODE, 0u);
  return m;
}

zl::message Settings::check(Object* before, Object* now) {
  const zl::message& n = fieldsOf(now);
  if (n.get(DISC_MODE, 0u) > 2) return zl::errorMsg(ERR_INVALID, "discovery mode must be 0, 1 or 2");
  if (n.get(DISC_PROTOCOLS, 0u) > 7) return zl::errorMsg(ERR_INVALID, "unknown discovery protocol bits");
  conntrackChanged_ = false;
  // Without an earlier record nothing is compared or recorded, and the flag stays false.
  if (before) {
    const zl::message& b = fieldsOf(before);
    // An absent field counts as 0 or false, so adding one with that value is no change.
    conntrackChanged_ = b.get(CT_MODE, 0u) != n.get(CT_MODE, 0u) || b.get(CT_IPV4, false) != n.get(CT_IPV4, false) ||
                        b.get(CT_IPV6, false) != n.get(CT_IPV6, false);
    recordRequest(handlerId(), CMD_SET, n);
  }
  return zl::message();
}

void Settings::afterSet(Object* obj) {
  if (!conntrackChanged_) return;
  // Cleared before sending, so the notice goes out once per checked change.
  conntrackChanged_ = false;
  const zl::message& f = fieldsOf(obj);
  zl::message n;
  n.set(SYS_CMD, CODE_CONNTRACK);
  n.set(CT_MODE, f.get(CT_MODE, 0u));
  n.set(CT_IPV4, f.get(CT_IPV4, false));
  n.set(CT_IPV6, f.get(CT_IPV6, false));
  sendNotify(n);
}

}  // namespace netstub
