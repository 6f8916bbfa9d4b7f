#include "services/lcd/interface_info.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"

namespace lcd {

namespace {

constexpr zl::u32_id kSlideTime(301);
constexpr zl::u64_id kMaxSpeed(302);
constexpr zl::bool_id kSingle(303);
constexpr zl::bool_id kDefaultWireless(304);
constexpr zl::u32_id kType(305);

constexpr zl::u32_id kNetKind(0x10001);
constexpr zl::u32_id kNetFlags(0x10003);
constexpr zl::u32_id kNetIndex(0x10004);
constexpr zl::string_id kNetName(0x10006);
constexpr zl::bool_id kWirelessBound(2000);

}  // namespace

void InterfaceEntry::save(zl::message& m, unsigned flags) const {
  m.set(STD_DISABLED, disabled);
  m.set(kSlideTime, slideTime);
  m.set(kMaxSpeed, maxSpeed);
  m.set(kSingle, single);
  m.set(kDefaultWireless, defaultWireless);
  m.set(kType, type);
  if (!(flags & SAVE_STORE)) {
    m.set(STD_DEFAULT, plain());
    m.set(STD_INVALID, !known);
  }
}

void InterfaceEntry::load(const zl::message& m, unsigned) {
  if (const bool* v = m.find(STD_DISABLED)) disabled = *v;
  if (const uint32_t* v = m.find(kSlideTime)) slideTime = *v;
  if (const uint64_t* v = m.find(kMaxSpeed)) maxSpeed = *v;
  if (const bool* v = m.find(kSingle)) single = *v;
  if (const bool* v = m.find(kDefaultWireless)) defaultWireless = *v;
  if (const uint32_t* v = m.find(kType)) type = *v;
}

InterfaceInfo::InterfaceInfo() : AMap("/zelu/store/glintpad-interface", 1, 0xfffffffeu) {}

Object* InterfaceInfo::createObject() { return new InterfaceEntry; }

zl::message InterfaceInfo::checkRestore(Object* obj) {
  cout << obj->id() << "(" << static_cast<InterfaceEntry*>(obj)->defaultWireless << ") ";
  return zl::message();
}

void InterfaceInfo::loadInterfaces() {
  stopLoading();
  done_ = 0;
  for (int i = 0; i < 2; ++i) {
    zl::message req;
    req.set(SYS_TO, vector<uint32_t>{20, 0});
    req.set(SYS_CMD, uint32_t(CMD_GETALL));
    req.set(STD_FLAGS, uint32_t(2));
    req.set(kNetKind, uint32_t(i == 0 ? 1 : 35));
    getall_[i] = zl::sendAsyncGetall(
        req,
        [this, i](const zl::message& obj) {
          if (obj.empty()) {
            getall_[i] = 0xffffffffu;
            // Both listings ended: the table is loaded, also when the
            // router has no such interface at all.
            if (++done_ == 2) loaded_ = true;
            return;
          }
          getStats(obj);
        },
        this);
  }
}

void InterfaceInfo::stopLoading() {
  for (unsigned& h : getall_) {
    if (h != 0xffffffffu) zl::stopAsyncGetall(h);
    h = 0xffffffffu;
  }
}

void InterfaceInfo::getStats(const zl::message& obj) {
  if (zl::isError(obj)) {
    if (zl::getErrno(obj) != ERR_NOTFOUND)
      cout << "InterfaceInfo: getStats(): err: " << zl::getErrno(obj) << " (" << zl::getError(obj) << ")" << endl;
    return;
  }
  uint32_t id = obj.get(STD_ID, 0u);
  if (!id) return;
  InterfaceEntry* e = entry(id);
  bool isNew = false;
  if (!e) {
    e = new InterfaceEntry;
    e->type = obj.get(kNetKind, 0u);
    if (!addWithId(e, id)) {
      delete e;
      return;
    }
    isNew = true;
  }
  if (!e->known) {
    e->known = true;
    e->index = int32_t(obj.get(kNetIndex, 0xffffffffu));
  }
  e->flags = obj.get(kNetFlags, e->flags);
  if (const string* n = obj.find(kNetName)) e->ifName = *n;
  uint32_t kind = obj.get(kNetKind, e->type & ~0x40000000u);
  uint32_t type = kind;
  if (kind == 35 && obj.get(kWirelessBound, false)) type |= 0x40000000u;
  if (type != e->type) {
    e->type = type;
    changed(e);
  } else if (isNew) {
    changed(e);
  }
  loaded_ = true;
}

bool InterfaceInfo::hasWirelessInterface(const InterfaceEntry* except) const {
  for (Object* o : objects()) {
    const InterfaceEntry* e = static_cast<const InterfaceEntry*>(o);
    if (e != except && e->wireless()) return true;
  }
  return false;
}

}  // namespace lcd
