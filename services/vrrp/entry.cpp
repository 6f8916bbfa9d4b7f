/*
 * Moves an entry between its struct and bus fields through one table of keys, compares two entries
 * and judges whether one can be applied. Reading changes only the fields present in the message,
 * so a partial update keeps the rest. The comparison works on the written form, so a new field
 * must be added to toMessage as well, or a change in it goes unnoticed.
 */
#include "services/vrrp/entry.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace vrrp {

namespace {

constexpr zl::u32_id kCarried(0x10064);
constexpr zl::bool_id kReportRunning(0x1000d);
constexpr zl::u32_id kInterfaceMode(1002);
constexpr zl::string_id kName(0x10006);
constexpr zl::u32_id kParent(2);
constexpr zl::u32_id kVersion(14);
constexpr zl::u32_id kFamily(15);
constexpr zl::u32_id kVrid(3);
constexpr zl::u32_id kPriority(4);
constexpr zl::u32_id kInterval(5);
constexpr zl::bool_id kPreempt(7);
constexpr zl::u32_id kAuth(8);
constexpr zl::string_id kPassword(9);
constexpr zl::string_id kOnBackup(12);
constexpr zl::string_id kOnMaster(13);
constexpr zl::string_id kOnFail(19);
constexpr zl::bool_id kSync(16);
constexpr zl::be32_id kRemote(17);
constexpr zl::u32_id kGroupOld(18);
constexpr zl::u32_id kGroup(21);

// A missing field leaves the target as it was.
template <unsigned T, class V>
void take(const zl::message& m, zl::typed_id<T> id, V& out) {
  if (const auto* v = m.find(id)) out = *v;
}

}  // namespace

void overlay(Entry& e, const zl::message& m) {
  take(m, STD_ID, e.id);
  take(m, STD_DISABLED, e.disabled);
  take(m, kCarried, e.carried);
  take(m, kReportRunning, e.reportRunning);
  take(m, kInterfaceMode, e.interfaceMode);
  take(m, kName, e.name);
  take(m, kParent, e.parent);
  take(m, kVersion, e.version);
  take(m, kFamily, e.family);
  take(m, kVrid, e.vrid);
  take(m, kPriority, e.priority);
  take(m, kInterval, e.interval);
  take(m, kPreempt, e.preempt);
  take(m, kAuth, e.auth);
  take(m, kPassword, e.password);
  take(m, kOnBackup, e.onBackup);
  take(m, kOnMaster, e.onMaster);
  take(m, kOnFail, e.onFail);
  take(m, kSync, e.syncConntrack);
  take(m, kRemote, e.remoteAddress);
  take(m, kGroupOld, e.groupAuthority);
  // Applied after key 18, so key 21 wins when both are present.
  take(m, kGroup, e.groupAuthority);
  // An entry that names itself is stored as kGroupSelf: id 5 with group 5 becomes kGroupSelf. The
  // test for id 0 keeps an entry with neither id nor group at 0, which means no group.
  if (e.id && e.groupAuthority == e.id) e.groupAuthority = kGroupSelf;
}

zl::message toMessage(const Entry& e) {
  zl::message m;
  m.set(STD_ID, e.id);
  m.set(STD_DISABLED, e.disabled);
  m.set(kCarried, e.carried);
  m.set(kReportRunning, e.reportRunning);
  m.set(kInterfaceMode, e.interfaceMode);
  m.set(kName, e.name);
  m.set(kParent, e.parent);
  m.set(kVersion, e.version);
  m.set(kFamily, e.family);
  m.set(kVrid, e.vrid);
  m.set(kPriority, e.priority);
  m.set(kInterval, e.interval);
  m.set(kPreempt, e.preempt);
  m.set(kAuth, e.auth);
  m.set(kOnBackup, e.onBackup);
  m.set(kOnMaster, e.onMaster);
  m.set(kOnFail, e.onFail);
  m.set(kSync, e.syncConntrack);
  m.set(kRemote, e.remoteAddress);
  m.set(kGroup, e.groupAuthority);
  return m;
}

bool sameFields(const Entry& a, const Entry& b) {
  Entry x = a, y = b;
  x.id = y.id = 0;
  // The password needs its own comparison because toMessage omits it.
  return toMessage(x) == toMessage(y) && a.password.compare(b.password.c_str()) == 0;
}

// The checks run in order and only the first failure is reported, so a duplicate hides a bad
// field.
zl::message checkEntry(const Entry& e, const CheckContext& c) {
  if (c.duplicate) return zl::errorMsg(ERR_EXISTS, "vrrp with such interface and vrid already exists");
  if (e.version != 2 && e.version != 3) return zl::errorMsg(ERR_FAILED, "version must be 2 or 3");
  if (e.family != 1 && e.family != 2) return zl::errorMsg(ERR_FAILED, "family must be 1 (IPv4) or 2 (IPv6)");
  if (e.vrid < 1 || e.vrid > 255) return zl::errorMsg(ERR_FAILED, "vrid must be 1 to 255");
  if (e.priority < 1 || e.priority > 255) return zl::errorMsg(ERR_FAILED, "priority must be 1 to 255");
  // In hundredths of a second: 25500 is 255 seconds, the most that the one-byte interval of
  // version 2 can carry.
  if (e.version == 2 && (e.interval < 1 || e.interval > 25500))
    return zl::errorMsg(ERR_FAILED, "interval must be 1 to 25500 in v2");
  // Length is tested only for the authentication type in use; a long password with type 0 passes.
  if (e.auth == 1 && e.password.size() > 8) return zl::errorMsg(ERR_FAILED, "simple password longer than 8");
  if (e.auth == 2 && e.password.size() > 16) return zl::errorMsg(ERR_FAILED, "ah password longer than 16");
  if (e.version == 3 && e.auth != 0) return zl::errorMsg(ERR_FAILED, "authentication not supported in v3");
  if (e.version == 3 && e.interval > 4096) return zl::errorMsg(ERR_FAILED, "v3 supports interval up to 40.96");
  if (c.parentType == 3) return zl::errorMsg(ERR_FAILED, "cannot add vrrp on vrrp");
  if (e.syncConntrack) {
    // Allowed without a group or as its authority: id 5 with group 0 or 5 passes, with group 3 it
    // is refused.
    if (e.groupAuthority != 0 && e.groupAuthority != kGroupSelf && e.groupAuthority != e.id)
      return zl::errorMsg(ERR_FAILED, "Only the Group Authority can enable sync-connection-tracking");
    // ipv6() also needs version 3, so a version 2 entry of family 2 skips this test.
    if (e.ipv6() && e.remoteAddress == 0)
      return zl::errorMsg(ERR_FAILED,
                          "sync-connection-tracking requires IPv4 link. Set remote-address to sync IPv6 connection "
                          "tracking over IPv4");
  }
  return zl::message();
}

}  // namespace vrrp
