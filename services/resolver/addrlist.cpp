/*
 * Mirrors handed-out addresses into address lists, with one Entry for each pair of list and
 * address. The first add for a pair builds a RemoteObject from addMessage, and deleting the Entry
 * withdraws it again. remove deletes the Entry at once or, when the extra time is above zero, arms
 * its timer; an add that comes before the timer fires cancels the deletion.
 */
#include "services/resolver/addrlist.h"

#include <string.h>

#include "core/iostream.h"
#include "core/sstream.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"

// Orders by list name first and then by the 16 raw address bytes, so two keys are equal only when
// both parts match.
bool AddrList::Key::operator<(const Key& o) const {
  int c = list.compare(o.list);
  if (c) return c < 0;
  return memcmp(address.b, o.address.b, 16) < 0;
}

AddrList::AddrList(zl::Handler* via, function<uint32_t()> extraTime)
    : via_(via), extraTime_(static_cast<function<uint32_t()>&&>(extraTime)) {}

AddrList::~AddrList() {
  for (auto& kv : entries_) delete kv.second;
  entries_.clear();
}

static string addressText(const IPAddr6& a) { return a.str(true); }

zl::message AddrList::addMessage(const string& list, const IPAddr6& address, const string& name) {
  zl::message m;
  vector<unsigned> to;
  to.push_back(20);
  if (address.isIPv4()) {
    to.push_back(35);
    IPAddr v4;
    // An IPv4 address sits in the last four of the 16 bytes, hence the offset 12.
    memcpy(&v4.addr, address.b + 12, 4);
    m.set(zl::be32_id(3), v4);
    m.set(zl::be32_id(4), v4);
  } else {
    to.push_back(48);
    m.set(zl::addr6_id(6), address);
    m.set(zl::u32_id(7), 128u);
  }
  m.set(SYS_TO, to);
  m.set(SYS_CMD, unsigned(CMD_ADDOBJ));
  m.set(STD_DYNAMIC, true);
  m.set(STD_NAME, list);
  m.set(STD_COMMENT, string("created for ") + name);
  m.set(zl::bool_id(11), true);
  return m;
}

string AddrList::entryText(const Entry& e) const {
  ostringstream os;
  uint32_t age = (zl::getJiffies() - e.created) / 100;
  os << e.list << ":" << addressText(e.address) << " ptr=0x" << hex << (unsigned long)(uintptr_t)&e << dec
     << " t=" << (e.removal.armed() ? 1 : 0) << " age=" << age << " cttl=" << e.ttl << "/"
     << (long)((long)age - (long)e.ttl);
  return os.str();
}

void AddrList::add(const string& list, const IPAddr6& address, uint32_t ttl, const string& name) {
  Key k{list, address};
  auto it = entries_.find(k);
  if (it == entries_.end()) {
    Entry* e = new Entry;
    e->list = list;
    e->address = address;
    e->created = zl::getJiffies();
    e->ttl = ttl;
    e->remote = new zl::RemoteObject(addMessage(list, address, name), function<void(const zl::message&)>(),
                                     CMD_REMOVEOBJ, via_);
    entries_[k] = e;
    cout << "AddrList::add: created " << entryText(*e) << " for " << name << " ttl " << ttl << endl;
    return;
  }
  Entry* e = it->second;
  // A known pair sends no second message. Its created and ttl keep the values of the first add;
  // only a pending removal is called off.
  if (e->removal.armed()) {
    e->removal.stop();
    cout << "AddrList::add: unschedule " << entryText(*e) << " for " << name << " ttl " << ttl << endl;
  } else {
    cout << "AddrList::add: existing " << entryText(*e) << " for " << name << " ttl " << ttl << endl;
  }
}

void AddrList::destroy(const Key& k) {
  auto it = entries_.find(k);
  if (it == entries_.end()) return;
  Entry* e = it->second;
  // The key may belong to the timer callback that called destroy, so it must not be used once the
  // entry is deleted.
  entries_.erase(it);
  delete e;  // stops the timer and withdraws the network-service object
}

void AddrList::remove(const string& list, const IPAddr6& address, const string& name) {
  Key k{list, address};
  auto it = entries_.find(k);
  if (it == entries_.end()) {
    cout << "AddrList::remove: not found " << list << ":" << addressText(address) << " for " << name << endl;
    return;
  }
  Entry* e = it->second;
  // A repeated remove leaves the running timer alone, so the first deadline stands.
  if (e->removal.armed()) {
    cout << "AddrList::remove: pending " << entryText(*e) << " for " << name << endl;
    return;
  }
  uint32_t extra = extraTime_ ? extraTime_() : 0;
  if (extra > 0) {
    cout << "AddrList::remove: schedule " << entryText(*e) << " for " << name << endl;
    AddrList* self = this;
    // The callback holds a copy of the key and looks the entry up again, so it keeps no pointer to
    // an Entry.
    e->removal.setCallback([self, k] {
      auto f = self->entries_.find(k);
      if (f == self->entries_.end()) return;
      cout << "AddrList::remove: delete " << self->entryText(*f->second) << endl;
      self->destroy(k);
    });
    // Seconds to ticks; a huge setting is capped rather than wrapped.
    uint64_t ticks = uint64_t(extra) * 100;
    // 60 seconds become 6000 ticks; 50,000,000 seconds would be 5,000,000,000 ticks, which does
    // not fit in 32 bits and becomes 0xffffffff.
    e->removal.start(ticks > 0xffffffffu ? 0xffffffffu : unsigned(ticks));
    return;
  }
  cout << "AddrList::remove: delete " << entryText(*e) << " for " << name << endl;
  destroy(k);
}
