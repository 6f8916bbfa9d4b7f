#include "services/lcd/interface_info.h"

#include <errno.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/runner.h"
#include "platform/qmsg/util.h"
#include "services/lcd/color_scheme.h"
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

InterfaceInfo::~InterfaceInfo() {
  stopStatistics();
  if (netlink_ >= 0) {
    zl::getRunner()->removeSocket(netlink_);
    ::close(netlink_);
  }
}

void InterfaceInfo::ensureSampler() {
  if (netlink_ < 0) {
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlink_ < 0) {
      cout << "Traffic: netlink socket failed: " << strerror(errno) << endl;
      return;
    }
    sizeReplyBuffer(netlink_);
    zl::getRunner()->addSocket(netlink_, zl::ThinRunner::READ, [this](int, unsigned) { readReplies(); });
  }
  if (!sampleTimer_) {
    lastTick_ = zl::getJiffies();
    sampleTimer_ = zl::getRunner()->addTimer(100, [this]() { sampleTick(); });
  }
}

void InterfaceInfo::stopStatistics() {
  zl::getRunner()->removeTimer(sampleTimer_);
  sampleTimer_ = 0;
}

void InterfaceInfo::resetAll() {
  for (Object* o : objects()) {
    InterfaceEntry* e = static_cast<InterfaceEntry*>(o);
    e->freeDetails();
    e->known = false;
    e->flags = 0;
    e->last = LastCounters();
  }
}

void InterfaceInfo::sampleTick() {
  sampleTimer_ = 0;
  vector<unsigned char> batch;
  for (Object* o : objects()) {
    InterfaceEntry* e = static_cast<InterfaceEntry*>(o);
    if (!e->known) continue;
    if (e->index < 0) {
      sample(e, LinkCounters());
      continue;
    }
    vector<unsigned char> r = linkRequest(e->index);
    batch.insert(batch.end(), r.begin(), r.end());
  }
  if (!batch.empty() && netlink_ >= 0) {
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink_, batch.data(), batch.size(), 0, reinterpret_cast<struct sockaddr*>(&kernel),
                 sizeof(kernel)) < 0)
      cout << "Traffic: netlink send failed: " << errno << " " << strerror(errno) << endl;
  }
  // Once a second; a late tick makes the next one come sooner.
  uint32_t now = zl::getJiffies();
  uint32_t elapsed = now - lastTick_;
  uint32_t late = elapsed <= 100 ? 0 : elapsed - 100;
  unsigned next = late < 100 ? 100 - late : 100;
  lastTick_ = now;
  sampleTimer_ = zl::getRunner()->addTimer(next, [this]() { sampleTick(); });
}

void InterfaceInfo::readReplies() {
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::recv(netlink_, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == ENOBUFS) {
        cout << "Traffic: netlink ENOBUFS" << endl;
        continue;
      }
      return;
    }
    if (n == 0) return;
    walkLinkReplies(buf, size_t(n),
                    [this](int index, const LinkCounters& c) {
                      for (Object* o : objects()) {
                        InterfaceEntry* e = static_cast<InterfaceEntry*>(o);
                        if (e->known && e->index == index) sample(e, c);
                      }
                    },
                    nullptr);
  }
}

void InterfaceInfo::sample(InterfaceEntry* e, const LinkCounters& c) {
  zl::message s;
  if (!computeSample(e->last, c, s)) return;
  if (e->traffic) e->traffic->addSample(s);
  if (e->packets) e->packets->addSample(s);
  for (auto& cb : sampleListeners_) cb(e, s);
}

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
    IntervalSet& set = IntervalSet::get();
    e->freeDetails();
    e->traffic = new Graph(0, set);
    e->traffic->addSeries(0, color(kTxLine), color(kTxFill));
    e->traffic->addSeries(1, color(kRxLine), color(kRxFill));
    e->packets = new Graph(1, set);
    e->packets->addSeries(2, color(kTxLine), color(kTxFill));
    e->packets->addSeries(3, color(kRxLine), color(kRxFill));
    cout << "Traffic: add id: " << id << ", index: " << e->index << endl;
  } else {
    int32_t index = int32_t(obj.get(kNetIndex, 0xffffffffu));
    if (index != e->index) {
      cout << "Traffic: remove interface: " << e->ifName << ", id: " << id << ", index: " << e->index << endl;
      e->index = index;
      e->last = LastCounters();
      cout << "Traffic: add id: " << id << ", index: " << e->index << endl;
    }
  }
  uint32_t flags = obj.get(kNetFlags, e->flags);
  if (flags != e->flags) {
    bool up = (flags & 0x100) != 0;
    if (e->traffic) e->traffic->setLinkUp(up);
    if (e->packets) e->packets->setLinkUp(up);
  }
  e->flags = flags;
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
  ensureSampler();
  loaded_ = true;
  vector<ChangeListener> listeners = changeListeners_;
  for (ChangeListener& l : listeners) l.cb(e);
}

bool InterfaceInfo::hasWirelessInterface(const InterfaceEntry* except) const {
  for (Object* o : objects()) {
    const InterfaceEntry* e = static_cast<const InterfaceEntry*>(o);
    if (e != except && e->wireless()) return true;
  }
  return false;
}

}  // namespace lcd
