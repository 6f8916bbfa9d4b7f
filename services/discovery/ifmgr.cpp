/*
 * Mirrors the interface table as heap records owned by devs_. Listing entries and change notices
 * both end in onNetMsg, which overwrites the record, repairs the member lists around a changed
 * master, tells the listeners and deletes the record last if the interface is gone. Masters are
 * held as ids, so a record may name one that has not arrived yet; pending_ keeps such ids until it
 * does. A NetDev pointer is good only until its record is removed or the last listener leaves.
 */
#include "services/discovery/ifmgr.h"

#include "core/iostream.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"

namespace {

const vector<unsigned> NETDEV_PATH = {20, 0};

// Removing the first match is enough: the lists it serves are checked with contains() before each
// push_back, so no id is in them twice.
void eraseValue(vector<uint32_t>& v, uint32_t x) {
  for (unsigned i = 0; i < v.size(); i++)
    if (v[i] == x) {
      v.erase(v.begin() + i);
      return;
    }
}

bool contains(const vector<uint32_t>& v, uint32_t x) {
  for (uint32_t y : v)
    if (y == x) return true;
  return false;
}

}  // namespace

InterfaceManager::~InterfaceManager() {
  if (getall_ != 0xffffffffu) zl::stopAsyncGetall(getall_);
  for (NetDev* d : devs_) delete d;
}

unsigned InterfaceManager::addListener(Listener cb) {
  unsigned id = nextListener_++;
  listeners_.push_back(Entry{id, static_cast<Listener&&>(cb)});
  // Subscribing before the listing is requested means a change made while it runs still arrives as
  // a notice. Later listeners start no second listing and find the records already held through
  // all().
  if (!subscribed_) {
    subscribe(NETDEV_PATH, NETDEV_NOTICE);
    cout << "[ND] subscribe to netdev" << endl;
    subscribed_ = true;
    zl::message req;
    req.set(SYS_TO, vector<uint32_t>(NETDEV_PATH));
    req.set(SYS_CMD, uint32_t(CMD_GETALL));
    getall_ = zl::sendAsyncGetall(req, [this](const zl::message& obj) { onNetMsg(obj); }, this);
  }
  return id;
}

void InterfaceManager::removeListener(unsigned id) {
  for (unsigned i = 0; i < listeners_.size(); i++)
    if (listeners_[i].id == id) {
      listeners_.erase(listeners_.begin() + i);
      break;
    }
  if (!listeners_.empty()) return;
  forgetAll();
  if (subscribed_) {
    cout << "[ND] unsubscribe from netdev" << endl;
    if (getall_ != 0xffffffffu) zl::stopAsyncGetall(getall_);
    getall_ = 0xffffffffu;
    unsubscribe(NETDEV_PATH, NETDEV_NOTICE);
    subscribed_ = false;
  }
}

void InterfaceManager::forgetAll() {
  for (NetDev* d : devs_) delete d;
  devs_.clear();
  pending_.clear();
}

NetDev* InterfaceManager::find(uint32_t id) const {
  if (id == NO_IF) return nullptr;
  for (NetDev* d : devs_)
    if (d->id == id) return d;
  return nullptr;
}

NetDev* InterfaceManager::outermost(NetDev* d) const {
  // A loop of masters (bad data) ends after as many steps as there are records.
  for (unsigned steps = 0; d && steps <= devs_.size(); steps++) {
    NetDev* m = master(d);
    if (!m) return d;
    d = m;
  }
  return d;
}

string InterfaceManager::namePath(const NetDev* d) const {
  if (!d) return string();
  string path = d->name;
  const NetDev* m = master(d);
  for (unsigned steps = 0; m && steps < devs_.size(); steps++, m = master(m)) path = m->name + "/" + path;
  return path;
}

zl::message InterfaceManager::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != NETDEV_NOTICE) return zl::Handler::cmdUnknown(req, cmd);
  onNetMsg(req);
  return zl::message();
}

void InterfaceManager::onNetMsg(const zl::message& obj) {
  zl::message plain = obj;
  // An object with nothing left once the system fields are gone marks the end of the listing.
  plain.removeNumbers(SYS_FIRST, 0x1000000);
  if (plain.size() == 0) {
    vector<Entry> ls(listeners_);
    for (Entry& l : ls) l.cb(nullptr, nullptr);
    return;
  }
  uint32_t id = obj.get(STD_ID, NO_IF);
  if (id == NO_IF) return;
  NetDev* d = find(id);
  if (!d) {
    d = new NetDev;
    d->id = id;
    devs_.push_back(d);
  }
  NetDev old = *d;
  // Each message has to carry the whole record: a missing kind or flags becomes 0 here, not the
  // earlier value.
  d->kind = obj.get(zl::u32_id(0x10001), 0u);
  d->flags = obj.get(zl::u32_id(0x10003), 0u);
  d->disabled = obj.get(STD_DISABLED, false);
  d->name = obj.get(zl::string_id(0x10006));
  d->kname = obj.get(zl::string_id(0x10005));
  d->kindex = obj.get(zl::u32_id(0x10004), NO_IF);
  vector<unsigned char> mac = obj.get(zl::raw_id(1001));
  d->mac = MacAddr{};
  if (mac.size() == 6)
    for (unsigned i = 0; i < 6; i++) d->mac.b[i] = mac[i];
  d->master = obj.get(zl::u32_id(0x1001e), NO_IF);
  if (d->master == d->id) d->master = NO_IF;  // a record is never its own master
  d->lists = obj.get(zl::u32_array_id(0x1003c));

  // Say 7 names master 3 before 3 is known: find(3) is null and 3 goes into pending_. When 3
  // arrives, the scan below adds 7 to its members and drops 3 from pending_.
  if (d->master != old.master) {
    if (NetDev* m = find(old.master)) eraseValue(m->members, id);
    if (NetDev* m = find(d->master)) {
      if (!contains(m->members, id)) m->members.push_back(id);
    } else if (d->master != NO_IF && !contains(pending_, d->master)) {
      pending_.push_back(d->master);
    }
  }
  if (contains(pending_, id)) {
    for (NetDev* o : devs_)
      if (o->master == id && !contains(d->members, o->id)) d->members.push_back(o->id);
    eraseValue(pending_, id);
  }
  vector<Entry> ls(listeners_);
  for (Entry& l : ls) l.cb(d, &old);
  // Removal follows the callbacks, so they can still find the record. Records naming it as master
  // keep that id, and pending_ takes it so they are linked again if it returns.
  if (d->flags & IF_REMOVED) {
    for (unsigned i = 0; i < devs_.size(); i++)
      if (devs_[i] == d) {
        devs_.erase(devs_.begin() + i);
        break;
      }
    if (NetDev* m = find(d->master)) eraseValue(m->members, id);
    for (NetDev* o : devs_)
      if (o->master == id && !contains(pending_, id)) pending_.push_back(id);
    delete d;
  }
}
