// The address tables [20,1] and [20,37].
#include "platform/netstub/addrs.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <string.h>

#include "platform/netstub/fields.h"
#include "platform/netstub/links.h"
#include "platform/netstub/request_log.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"

namespace netstub {

namespace {

class AddrObject : public PlainObject {
 public:
  bool isStored() const override { return false; }
};

}  // namespace

AddrTable::AddrTable(int family, const LinkTable& links)
    : AMap(nullptr, 1, 0xfffffff6u), family_(family), links_(links) {}

string AddrTable::keyOf(const AddrInfo& a) const {
  string k;
  zl::appendf(k, "%u/%u/", a.index, a.prefixLen);
  unsigned n = family_ == AF_INET ? 4 : 16;
  for (unsigned i = 0; i < n; ++i) zl::appendf(k, "%02x", a.addr[i]);
  return k;
}

zl::message AddrTable::recordOf(const AddrInfo& a) const {
  zl::message m;
  if (family_ == AF_INET) {
    uint32_t addr;
    memcpy(&addr, a.addr, 4);
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined, and lengths
    // above 32 count as 32. A /24 shifts by 8, giving 0xffffff00 before htonl.
    uint32_t mask = a.prefixLen ? htonl(0xffffffffu << (32 - (a.prefixLen > 32 ? 32 : a.prefixLen))) : 0;
    m.set(A4_ADDR, addr);
    m.set(A4_NETMASK, mask);
    m.set(A4_IFACE, a.index);
    m.set(A4_IFACE_ALT, a.index);
  } else {
    IPAddr6 addr;
    memcpy(addr.b, a.addr, 16);
    m.set(A6_ADDR, addr);
    m.set(A6_PREFIX, a.prefixLen);
    m.set(A6_IFACE, a.index);
    m.set(A6_IFACE_ALT, a.index);
    if (a.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) m.set(STD_INVALID, true);
  }
  if (!(a.flags & IFA_F_PERMANENT)) m.set(STD_DYNAMIC, true);
  return m;
}

// Brings one record in line with the kernel. An address on an unpublished interface is treated
// like a removed one, so links_ must already know the interface when its addresses arrive.
void AddrTable::applyAddr(const AddrInfo& a, bool removed) {
  if (a.family != family_) return;
  string key = keyOf(a);
  auto it = kernelIds_.find(key);
  // obj can be null although the key is known, when the record has gone in the meantime; a new
  // record is then added and its id replaces the old one.
  PlainObject* obj = it == kernelIds_.end() ? nullptr : static_cast<PlainObject*>(find(it->second));
  if (removed || !links_.isPublished(a.index)) {
    if (it != kernelIds_.end()) kernelIds_.erase(it);
    if (obj) remove(obj);
    return;
  }
  zl::message rec = recordOf(a);
  if (obj) {
    // An unchanged record returns early, so repeated kernel events and resync() cause no needless
    // notice.
    if (obj->fields() == rec) return;
    obj->fields() = rec;
    changed(obj, false);
    return;
  }
  AddrObject* o = new AddrObject;
  o->fields() = rec;
  if (!add(o, false)) {
    // A refused object has not passed to the table and must be freed here.
    delete o;
    return;
  }
  kernelIds_[key] = o->id();
}

// Adds and updates first, then removes what the kernel no longer lists. Only ids in kernelIds_ are
// candidates, so records added over the bus stay.
void AddrTable::resync(const vector<AddrInfo>& all) {
  map<string, bool> seen;
  for (const AddrInfo& a : all) {
    seen[keyOf(a)] = true;
    applyAddr(a, false);
  }
  vector<unsigned> gone;
  for (const auto& e : kernelIds_)
    if (!seen.count(e.first)) gone.push_back(e.second);
  for (auto it = kernelIds_.begin(); it != kernelIds_.end();) {
    if (!seen.count(it->first)) it = kernelIds_.erase(it);
    else ++it;
  }
  for (unsigned id : gone)
    if (Object* o = find(id)) remove(o);
}

void AddrTable::dropInterface(unsigned index) {
  vector<unsigned> gone;
  for (auto it = kernelIds_.begin(); it != kernelIds_.end();) {
    const PlainObject* o = static_cast<const PlainObject*>(find(it->second));
    unsigned owner = o ? o->fields().get(family_ == AF_INET ? A4_IFACE : A6_IFACE, 0u) : 0;
    // An entry whose record no longer exists is dropped as well, whatever its interface.
    if (!o || owner == index) {
      gone.push_back(it->second);
      it = kernelIds_.erase(it);
    } else {
      ++it;
    }
  }
  // Records are removed only after the loop, when kernelIds_ no longer refers to them.
  for (unsigned id : gone)
    if (Object* o = find(id)) remove(o);
}

zl::message AddrTable::cmdAddObj(const zl::message& req) {
  // Recorded before the base class handles it, so a request that is then refused is recorded too;
  // the two commands below do the same.
  recordRequest(handlerId(), CMD_ADDOBJ, req);
  return AMap::cmdAddObj(req);
}

zl::message AddrTable::cmdSetObj(const zl::message& req) {
  recordRequest(handlerId(), CMD_SETOBJ, req);
  return AMap::cmdSetObj(req);
}

zl::message AddrTable::cmdRemoveObj(const zl::message& req) {
  recordRequest(handlerId(), CMD_REMOVEOBJ, req);
  return AMap::cmdRemoveObj(req);
}

}  // namespace netstub
