/*
 * Keeps the table of ports and ties each to the current ifindex of its interface. Checks run
 * before a change is accepted and refuse clashing names or interfaces; refreshPort then takes
 * ifindex and kind from the interface mirror, and portChanged tells the service. Dynamic ports
 * take another path: they are shared per interface, counted by users and dropped with the last
 * one, while requests from outside cannot change or remove them.
 */
#include "services/packetgen/port.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "services/packetgen/keys.h"
#include "services/packetgen/service.h"

namespace pgen {

namespace {
const zl::u32_id kIface(1);
const zl::u32_id kKind(2);
}  // namespace

void GeneratorPort::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_NAME, title);
  msg.set(STD_DISABLED, disabled);
  msg.set(kIface, iface);
  // These three are worked out at run time, so they are left out of the store, and load does not
  // read them.
  if (!(flags & SAVE_STORE)) {
    msg.set(STD_DYNAMIC, dynamic);
    msg.set(STD_INVALID, ifindex == 0xffffffffu);
    msg.set(kKind, kind);
  }
}

void GeneratorPort::load(const zl::message& msg, unsigned) {
  title = msg.get(STD_NAME, title);
  disabled = msg.get(STD_DISABLED, disabled);
  iface = msg.get(kIface, iface);
}

PortTable::PortTable() : zl::ASecMap("/zelu/store/traffic-generator-ports", 1, 0xfffffffdu, false) {}

void PortTable::copyObject(Entry* dst, const Entry* src) {
  GeneratorPort* d = static_cast<GeneratorPort*>(dst);
  const GeneratorPort* s = static_cast<const GeneratorPort*>(src);
  d->title = s->title;
  d->disabled = s->disabled;
  d->dynamic = s->dynamic;
  d->iface = s->iface;
  d->kind = s->kind;
  d->users = s->users;
  d->removed = s->removed;
  d->ifindex = s->ifindex;
}

void PortTable::init() {
  zl::ASecMap::init();
  for (Entry* e = first(); e; e = next(e)) refreshPort(static_cast<GeneratorPort*>(e));
}

void PortTable::refreshPort(GeneratorPort* p) {
  const zl::DeviceMirror& ifs = service().interfaces();
  unsigned ifindex = ifs.devid2ifindex(p->iface);
  // The mirror's 0 becomes 0xffffffff, the value that usable() and STD_INVALID test for.
  p->ifindex = ifindex ? ifindex : 0xffffffffu;
  const zl::message* dev = ifs.devid2msg(p->iface);
  // An interface missing from the mirror also gets kind 3.
  p->kind = dev && (dev->get(IF_FLAGS, 0u) & IF_ETHERNET) ? 1 : 3;
}

// The counter stays on the number returned and moves only past taken names: with port0 and port1
// present it goes from 0 to 2. It never goes back, so lower names freed later are not given out
// again.
string PortTable::freeName(const char* fmt, unsigned& counter) {
  for (;;) {
    string n = zl::str(fmt, counter);
    bool taken = false;
    for (Entry* e = first(); e && !taken; e = next(e)) taken = static_cast<GeneratorPort*>(e)->title == n;
    if (!taken) return n;
    ++counter;
  }
}

// A disabled port passes unchecked. For others the name must differ from that of every other port,
// dynamic or disabled ones included, while the interface clash counts only between enabled static
// ports.
zl::message PortTable::portCheck(GeneratorPort* p) {
  if (p->disabled) return zl::message();
  if (p->title.empty()) return zl::errorMsg(ERR_FAILED, "cannot set empty name");
  for (Entry* e = first(); e; e = next(e)) {
    GeneratorPort* o = static_cast<GeneratorPort*>(e);
    if (o->id() == p->id()) continue;
    if (o->title == p->title) return zl::errorMsg(ERR_FAILED, "already have such name");
    if (!o->dynamic && !o->disabled && !p->dynamic && o->iface == p->iface)
      return zl::errorMsg(ERR_FAILED, "already have static port with such interface");
  }
  return zl::message();
}

zl::message PortTable::checkAdd(Entry* e) {
  GeneratorPort* p = static_cast<GeneratorPort*>(e);
  if (p->title.empty()) p->title = freeName("port%u", staticCounter_);
  return portCheck(p);
}

zl::message PortTable::checkSet(Entry* e, Entry* old) {
  GeneratorPort* p = static_cast<GeneratorPort*>(e);
  if (static_cast<GeneratorPort*>(old)->dynamic) return zl::errorMsg(ERR_FAILED, "cannot change dynamic");
  zl::message err = portCheck(p);
  if (zl::isError(err)) return err;
  // Remembered for afterSet, because refreshPort below overwrites the ifindex and the old record
  // is not passed there.
  hadIfindex_ = static_cast<GeneratorPort*>(old)->ifindex != 0xffffffffu;
  refreshPort(p);
  service().portChanged(p);
  return zl::message();
}

zl::message PortTable::checkRemove(Entry* e) {
  GeneratorPort* p = static_cast<GeneratorPort*>(e);
  if (p->dynamic) return zl::errorMsg(ERR_FAILED, "cannot remove dynamic");
  // Set before the call, so that usable() is already false when the service looks at the port.
  p->removed = true;
  service().portChanged(p);
  return zl::message();
}

void PortTable::afterAdd(Entry* e) {
  GeneratorPort* p = static_cast<GeneratorPort*>(e);
  refreshPort(p);
  if (!p->disabled) {
    cout << "add devid " << p->iface << " => portid " << p->id() << endl;
    service().portChanged(p);
  }
  if (p->ifindex == 0xffffffffu) changed(p, false);
}

void PortTable::afterSet(Entry* e) {
  GeneratorPort* p = static_cast<GeneratorPort*>(e);
  // Only gaining or losing the ifindex counts here; a move from 3 to 7 does not call changed.
  if (hadIfindex_ != (p->ifindex != 0xffffffffu)) changed(p, false);
}

// Each successful call adds one user and needs one releaseDynamicPort to match it. Returns
// 0xffffffff when a new port cannot be added.
unsigned PortTable::dynamicPortFor(unsigned iface) {
  for (Entry* e = first(); e; e = next(e)) {
    GeneratorPort* p = static_cast<GeneratorPort*>(e);
    if (p->dynamic && !p->removed && p->iface == iface) {
      ++p->users;
      return p->id();
    }
  }
  GeneratorPort* p = new GeneratorPort;
  p->title = freeName("dynamic%u", dynamicCounter_);
  p->dynamic = true;
  p->iface = iface;
  p->users = 1;
  refreshPort(p);
  if (!add(p)) {
    delete p;
    return 0xffffffffu;
  }
  service().portChanged(p);
  return p->id();
}

void PortTable::releaseDynamicPort(unsigned portId) {
  GeneratorPort* p = get(portId);
  if (!p || !p->dynamic) return;
  if (p->users) --p->users;
  if (p->users) return;
  // The service is told while the record still exists; remove comes last.
  p->removed = true;
  service().portChanged(p);
  remove(p);
}

void PortTable::interfaceChanged(unsigned iface, unsigned ifindex) {
  unsigned want = ifindex ? ifindex : 0xffffffffu;
  for (Entry* e = first(); e; e = next(e)) {
    GeneratorPort* p = static_cast<GeneratorPort*>(e);
    if (p->iface != iface || p->ifindex == want) continue;
    refreshPort(p);
    // The reported ifindex wins over what refreshPort just read from the mirror.
    p->ifindex = want;
    changed(p, false);
    service().portChanged(p);
  }
}

}  // namespace pgen
