/*
 * Keeps the table of network interfaces and fills it from two sources: bus messages for names,
 * types and state, and a netlink socket for traffic counters. Listings, single reads and change
 * notices lead to getStats(), which completes an entry, gives it graphs and starts the sampler;
 * resetEntry() takes this back when the interface goes. sampleTick() asks for counters,
 * readReplies() matches the answers to entries by index, and sample() passes them to graphs and
 * listeners. The known flag joins the two halves: entries without it are not sampled.
 */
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
#include "services/lcd/link_speed.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"

namespace lcd {

namespace {

// Keys 301 to 305 are the table's own settings, written by save() and read by load(). The group
// below is read from the interface objects of service 20.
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
constexpr zl::u32_id kWirelessMode(2002);
constexpr zl::string_id kSsid(2003);
constexpr zl::u32_id kWirelessStatus(3100);
constexpr zl::u32_id kProfile(2225);
constexpr zl::raw_id kHardware(1001);
constexpr zl::u32_id kEthDetail(1101);
constexpr zl::u32_id kEthLinkSpeed(1102);
constexpr zl::u32_id kEthSpeedClass(1051);
constexpr zl::u32_id kWirelessRadioMode(2074);
constexpr zl::u32_id kWirelessWidth(2075);
constexpr zl::u32_id kRxChains(2260);
constexpr zl::u32_id kTxChains(2261);

// The most entries the table holds that are neither Ethernet nor plain
// wireless.
constexpr unsigned kMaxOtherEntries = 10;

// Looks at the first element of the sender's path only. A message with no sender, or an empty one,
// matches no service.
bool fromService(const zl::message& req, uint32_t service) {
  const vector<uint32_t>* from = req.find(SYS_FROM);
  return from && !from->empty() && (*from)[0] == service;
}

}  // namespace

void InterfaceEntry::save(zl::message& m, unsigned flags) const {
  m.set(STD_DISABLED, disabled);
  m.set(kSlideTime, slideTime);
  m.set(kMaxSpeed, maxSpeed);
  m.set(kSingle, single);
  m.set(kDefaultWireless, defaultWireless);
  m.set(kType, type);
  // These two are worked out from the entry's present state, so they go into replies and not into
  // the store.
  if (!(flags & SAVE_STORE)) {
    m.set(STD_DEFAULT, plain());
    m.set(STD_INVALID, !known);
  }
}

// An absent key leaves its field alone, so a request changes only the settings it names.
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
  if (profileGetall_ != 0xffffffffu) zl::stopAsyncGetall(profileGetall_);
  stopReload();
  stopStatistics();
  if (netlink_ >= 0) {
    // The socket leaves the runner before it is closed; otherwise the runner would go on watching
    // a descriptor number that may be reused.
    zl::getRunner()->removeSocket(netlink_);
    ::close(netlink_);
  }
}

// Can be called repeatedly: the socket is opened once and a timer is added only when none runs. If
// the socket fails no timer starts, and the next getStats() tries again.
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
    // The first tick measures its delay from here.
    lastTick_ = zl::getJiffies();
    sampleTimer_ = zl::getRunner()->addTimer(100, [this]() { sampleTick(); });
  }
}

void InterfaceInfo::stopStatistics() {
  zl::getRunner()->removeTimer(sampleTimer_);
  sampleTimer_ = 0;
}

// Forgets what was learned about the interfaces but keeps their settings. With known cleared, the
// next getStats() for an entry builds its graphs again. Change listeners are not told.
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
  // The timer has fired, so its id is no longer valid; a new one is added at the end of the tick.
  sampleTimer_ = 0;
  vector<unsigned char> batch;
  for (Object* o : objects()) {
    InterfaceEntry* e = static_cast<InterfaceEntry*>(o);
    if (!e->known) continue;
    // Without a link index there is nothing to ask the kernel, so zero counters are sampled in
    // place of a request.
    if (e->index < 0) {
      sample(e, LinkCounters());
      continue;
    }
    vector<unsigned char> r = linkRequest(e->index);
    // The requests are joined so that one send covers all interfaces.
    batch.insert(batch.end(), r.begin(), r.end());
  }
  if (!batch.empty() && netlink_ >= 0) {
    // The zeroed address has port id 0, which in netlink means the kernel.
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink_, batch.data(), batch.size(), 0, reinterpret_cast<struct sockaddr*>(&kernel),
                 sizeof(kernel)) < 0)
      cout << "Traffic: netlink send failed: " << errno << " " << strerror(errno) << endl;
  }
  // Once a second; a late tick makes the next one come sooner.
  uint32_t now = zl::getJiffies();
  // Unsigned subtraction stays right when the tick counter wraps round.
  uint32_t elapsed = now - lastTick_;
  uint32_t late = elapsed <= 100 ? 0 : elapsed - 100;
  // A tick after 130 units is 30 late, so the next comes in 70. One that is 100 or more late is
  // not made up for, and the usual 100 is used.
  unsigned next = late < 100 ? 100 - late : 100;
  lastTick_ = now;
  sampleTimer_ = zl::getRunner()->addTimer(next, [this]() { sampleTick(); });
}

void InterfaceInfo::readReplies() {
  unsigned char buf[65536];
  // The socket does not block, so it is read until recv() reports that nothing is left.
  for (;;) {
    ssize_t n = ::recv(netlink_, buf, sizeof(buf), 0);
    if (n < 0) {
      // The kernel had to drop replies, but others may still be queued, so reading goes on.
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
                        // Replies carry the kernel's index, not the table's id, so the entry is
                        // searched for by index.
                        if (e->known && e->index == index) sample(e, c);
                      }
                    },
                    nullptr);
  }
}

void InterfaceInfo::sample(InterfaceEntry* e, const LinkCounters& c) {
  zl::message s;
  // The new counters are set against those kept in e->last; when that yields no sample, graphs and
  // listeners get nothing.
  if (!computeSample(e->last, c, s)) return;
  if (e->traffic) e->traffic->addSample(s);
  if (e->packets) e->packets->addSample(s);
  // A listener may remove itself while it is told.
  vector<SampleListener> listeners = sampleListeners_;
  for (auto& l : listeners) l.cb(e, s);
}

// Walks the table in a circle from e and returns the first known entry. With three entries and e
// at 2 it tries 0, 1 and then 2, so e itself comes back when it is the only one known. An empty
// table gives null.
InterfaceEntry* InterfaceInfo::nextPresent(const InterfaceEntry* e) const {
  const vector<Object*>& all = objects();
  size_t at = all.size();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == e) at = i;
  for (size_t n = 1; n <= all.size(); ++n) {
    InterfaceEntry* c = static_cast<InterfaceEntry*>(all[(at + n) % all.size()]);
    if (c->known) return c;
  }
  return nullptr;
}

InterfaceEntry* InterfaceInfo::previousPresent(const InterfaceEntry* e) const {
  const vector<Object*>& all = objects();
  size_t at = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == e) at = i;
  for (size_t n = 1; n <= all.size(); ++n) {
    // The size is added before n is taken off so the unsigned index cannot drop below zero: from 0
    // of 3 it tries 2, 1, 0.
    InterfaceEntry* c = static_cast<InterfaceEntry*>(all[(at + all.size() * 2 - n) % all.size()]);
    if (c->known) return c;
  }
  return nullptr;
}

// The first listener subscribes to profile notices and starts a listing of all profiles. A later
// one starts no new listing; it gets what is told from then on. The returned token is needed to
// remove the listener.
unsigned InterfaceInfo::addProfileListener(function<void(const zl::message&)> cb) {
  profileListeners_.push_back({++lastToken_, static_cast<function<void(const zl::message&)>&&>(cb)});
  if (profileListeners_.size() == 1) {
    // Subscribing comes before the listing, so a profile that changes in between is not missed.
    subscribe(vector<unsigned>{88, 14}, CMD_NOTIFY);
    zl::message req;
    req.set(SYS_TO, vector<uint32_t>{88, 14});
    req.set(SYS_CMD, uint32_t(CMD_GETALL));
    profileGetall_ = zl::sendAsyncGetall(
        req,
        [this](const zl::message& obj) {
          // An empty object ends the listing. Its handle is cleared so that nobody stops it later.
          if (obj.empty()) {
            profileGetall_ = 0xffffffffu;
            return;
          }
          if (!zl::isError(obj)) tellProfile(obj);
        },
        this);
  }
  return lastToken_;
}

void InterfaceInfo::removeProfileListener(unsigned token) {
  for (size_t i = 0; i < profileListeners_.size(); ++i) {
    if (profileListeners_[i].token != token) continue;
    profileListeners_.erase(profileListeners_.begin() + i);
    // With the last listener gone nobody needs the profiles, so the subscription and a listing
    // still running both end. An unknown token changes nothing.
    if (profileListeners_.empty()) {
      unsubscribe(vector<unsigned>{88, 14}, CMD_NOTIFY);
      if (profileGetall_ != 0xffffffffu) zl::stopAsyncGetall(profileGetall_);
      profileGetall_ = 0xffffffffu;
    }
    return;
  }
}

unsigned InterfaceInfo::addReloadListener(function<void(const zl::message&)> cb) {
  reloadListeners_.push_back({++lastToken_, static_cast<function<void(const zl::message&)>&&>(cb)});
  // The first listener starts the readings at once; after that reloadTick() keeps itself going
  // through its own timer.
  if (reloadListeners_.size() == 1) reloadTick();
  return lastToken_;
}

void InterfaceInfo::removeReloadListener(unsigned token) {
  for (size_t i = 0; i < reloadListeners_.size(); ++i) {
    if (reloadListeners_[i].token != token) continue;
    reloadListeners_.erase(reloadListeners_.begin() + i);
    if (reloadListeners_.empty()) stopReload();
    return;
  }
}

void InterfaceInfo::stopReload() {
  zl::getRunner()->removeTimer(reloadTimer_);
  reloadTimer_ = 0;
  // Listings still running are stopped too, as their callbacks would otherwise go on delivering
  // readings.
  for (unsigned& h : reloadGetall_) {
    if (h != 0xffffffffu) zl::stopAsyncGetall(h);
    h = 0xffffffffu;
  }
}

void InterfaceInfo::reloadTick() {
  reloadTimer_ = 0;
  for (int i = 0; i < 2; ++i) {
    // A listing still running from the last tick gives way to the new one.
    if (reloadGetall_[i] != 0xffffffffu) zl::stopAsyncGetall(reloadGetall_[i]);
    zl::message req;
    req.set(SYS_TO, vector<uint32_t>{20, 0});
    req.set(SYS_CMD, uint32_t(CMD_GETALL));
    req.set(STD_FLAGS, uint32_t(2));
    // One listing per kind: 1 in the first slot of reloadGetall_, 35 in the second.
    req.set(kNetKind, uint32_t(i == 0 ? 1 : 35));
    reloadGetall_[i] = zl::sendAsyncGetall(
        req,
        [this, i](const zl::message& obj) {
          if (obj.empty()) {
            reloadGetall_[i] = 0xffffffffu;
            return;
          }
          if (zl::isError(obj)) {
            // An interface or kind that is not found is an ordinary outcome and is not worth a log
            // line.
            if (zl::getErrno(obj) != ERR_NOTFOUND) printError("getStats", obj);
            return;
          }
          vector<ProfileListener> listeners = reloadListeners_;
          for (ProfileListener& l : listeners) l.cb(obj);
        },
        this);
  }
  reloadTimer_ = zl::getRunner()->addTimer(100, [this]() { reloadTick(); });
}

void InterfaceInfo::tellProfile(const zl::message& profile) {
  // The loop runs over a copy, so callbacks may add or remove listeners. One added during the
  // round is first called in the next.
  vector<ProfileListener> listeners = profileListeners_;
  for (ProfileListener& l : listeners) l.cb(profile);
}

void InterfaceInfo::printError(const char* op, const zl::message& reply) const {
  cout << "InterfaceInfo: " << op << "(): err: " << zl::getErrno(reply) << " (" << zl::getError(reply) << ")" << endl;
}

// Sorts out messages the base table does not handle. Notices from services 20 and 88 come first,
// so their errors are logged under their own names and a notice is not taken for a command.
zl::message InterfaceInfo::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == CMD_NOTIFY && fromService(req, 20)) return cmdNetworkNotice(req);
  if (cmd == CMD_NOTIFY && fromService(req, 88)) {
    if (zl::isError(req)) {
      if (zl::getErrno(req) != ERR_NOTFOUND) printError("handleWirelessProfile", req);
      return zl::message();
    }
    if (const vector<zl::message>* list = req.find(STD_LIST))
      for (const zl::message& p : *list) tellProfile(p);
    return zl::message();
  }
  if (zl::isError(req)) {
    if (zl::getErrno(req) != ERR_NOTFOUND) printError("cmdUnknown", req);
    return zl::message();
  }
  switch (cmd) {
    case 1: {
      uint32_t id = req.get(STD_ID, 0u);
      // Refused for an id that has no entry, so the callback is given only ids found in the table.
      if (!entry(id)) return zl::failedMsg("cannot show interface, not added");
      if (showInterface_) showInterface_(id);
      return zl::message();
    }
    case 2: {
      InterfaceEntry* e = entry(req.get(STD_ID, 0u));
      if (!e) return zl::failedMsg("cannot set as default interface, not added");
      if (!e->wireless()) return zl::failedMsg("not a wireless interface");
      // makeDefaultWireless() records the choice in the entries, and tellChanged() then informs
      // the listeners.
      makeDefaultWireless(e);
      tellChanged(e);
      return zl::message();
    }
    default:
      cout << "InterfaceInfo: unknown cmd: " << cmd << endl;
      return AMap::cmdUnknown(req, cmd);
  }
}

// A notice serves only as a hint: the interface is read again in full by requestInterface(), and
// no fields are taken from the notice itself. Objects without an id are skipped.
zl::message InterfaceInfo::cmdNetworkNotice(const zl::message& req) {
  if (zl::isError(req)) {
    if (zl::getErrno(req) != ERR_NOTFOUND) printError("handleDeviceNotify", req);
    return zl::message();
  }
  const vector<zl::message>* list = req.find(STD_LIST);
  if (!list) return zl::message();
  for (const zl::message& obj : *list) {
    uint32_t id = obj.get(STD_ID, 0u);
    if (!id) continue;
    if (obj.get(STD_REMOVED, 0u)) {
      // The entry stays in the table with its settings; just its live state is reset, and only if
      // it was present.
      if (InterfaceEntry* e = entry(id))
        if (e->known) resetEntry(e);
      continue;
    }
    if (relevant(obj)) requestInterface(id);
  }
  return zl::message();
}

// Kind 1 and unbound kind 35 are always of interest. Others, such as a bound 35, count only when
// they have an entry already and the start-up listings are over.
bool InterfaceInfo::relevant(const zl::message& obj) const {
  uint32_t kind = obj.get(kNetKind, 0u);
  if (kind == 1 || (kind == 35 && !obj.get(kWirelessBound, false))) return true;
  return entry(obj.get(STD_ID, 0u)) && !selecting_;
}

void InterfaceInfo::requestInterface(uint32_t id) {
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{20, 0});
  req.set(SYS_CMD, uint32_t(CMD_GETOBJ));
  req.set(STD_ID, id);
  req.set(STD_FLAGS, uint32_t(2));
  // The reply goes through getStats() like a listed object, so single reads and listings update an
  // entry in the same way.
  postMessage(req, 6000, [this](const zl::message& reply) { getStats(reply); });
}

void InterfaceInfo::fetchMissingTypes() {
  for (Object* o : objects()) {
    InterfaceEntry* e = static_cast<InterfaceEntry*>(o);
    // Type 0 means the type is not known yet; entries that have one are left alone.
    if (e->type != 0) continue;
    zl::message req;
    req.set(SYS_TO, vector<uint32_t>{20, 0});
    req.set(SYS_CMD, uint32_t(CMD_GETOBJ));
    req.set(STD_ID, e->id());
    req.set(STD_FLAGS, uint32_t(2));
    // The id is captured, not the pointer, because the entry may be deleted before the reply
    // comes.
    uint32_t id = e->id();
    postMessage(req, 6000, [this, id](const zl::message& reply) {
      InterfaceEntry* e = entry(id);
      if (!e) return;
      if (zl::isError(reply)) {
        if (zl::getErrno(reply) != ERR_NOTFOUND) printError("getStats", reply);
        return;
      }
      uint32_t type = reply.get(kNetKind, 0u);
      // The high bit marks a bound wireless interface: 35 is stored as 0x40000023 and so differs
      // from a plain 35.
      if (type == 35 && reply.get(kWirelessBound, false)) type |= 0x40000000u;
      if (type == e->type) return;
      e->type = type;
      changed(e);
    });
  }
}

void InterfaceInfo::watchNetwork() {
  // The flag keeps repeated calls from subscribing twice, and unwatchNetwork() from ending a
  // subscription that was not made.
  if (watching_) return;
  subscribe(vector<unsigned>{20, 0}, CMD_NOTIFY);
  watching_ = true;
}

void InterfaceInfo::unwatchNetwork() {
  if (!watching_) return;
  unsubscribe(vector<unsigned>{20, 0}, CMD_NOTIFY);
  watching_ = false;
}

// Leaves e as the one entry with the flag. Entries whose flag is already right are skipped, so
// changed() runs only for real changes.
void InterfaceInfo::makeDefaultWireless(InterfaceEntry* e) {
  for (Object* o : objects()) {
    InterfaceEntry* c = static_cast<InterfaceEntry*>(o);
    bool want = c == e;
    if (c->defaultWireless == want) continue;
    c->defaultWireless = want;
    changed(c);
  }
}

void InterfaceInfo::tellChanged(InterfaceEntry* e) {
  // A listener may remove itself while it is told.
  vector<ChangeListener> listeners = changeListeners_;
  for (ChangeListener& l : listeners) l.cb(e);
}

void InterfaceInfo::resetEntry(InterfaceEntry* e) {
  // The default passes to the first other wireless entry in table order. If there is none, no
  // entry is the default afterwards.
  if (e->defaultWireless) {
    e->defaultWireless = false;
    changed(e);
    for (Object* o : objects()) {
      InterfaceEntry* c = static_cast<InterfaceEntry*>(o);
      if (c == e || !c->wireless()) continue;
      c->defaultWireless = true;
      changed(c);
      tellChanged(c);
      break;
    }
  }
  e->freeDetails();
  e->known = false;
  e->flags = 0;
  // -1 stops netlink requests for the old link, and clearing the counters keeps a returning
  // interface from being compared with old values.
  e->index = -1;
  e->last = LastCounters();
  e->derivedMax = 0;
  e->ethDetail = -1;
  e->linkSpeed = 0;
  e->hwAddr.clear();
  e->ssid = string();
  e->mode = e->status = e->profile = -1;
  // Listeners are told last, so they see the entry already cleared.
  tellChanged(e);
  cout << "Interface: " << e->id() << " removed!" << endl;
}

namespace {

// Also true when there is no other entry, so a sole interface can be neither disabled nor removed.
bool allOthersDisabled(const vector<Object*>& all, const Object* except) {
  for (Object* o : all)
    if (o != except && !static_cast<InterfaceEntry*>(o)->disabled) return false;
  return true;
}

}  // namespace

// Ten entries that are not plain are the limit; with ten present the next is refused. The read is
// sent before the object joins the table, and its reply fills in the entry later.
zl::message InterfaceInfo::checkAdd(Object* obj) {
  unsigned others = 0;
  for (Object* o : objects()) others += !static_cast<InterfaceEntry*>(o)->plain();
  if (others >= kMaxOtherEntries) return zl::failedMsg("cannot add more interfaces");
  requestInterface(obj->id());
  return zl::message();
}

zl::message InterfaceInfo::checkSet(Object* obj, Object* oldObj) {
  const InterfaceEntry* now = static_cast<const InterfaceEntry*>(obj);
  const InterfaceEntry* old = static_cast<const InterfaceEntry*>(oldObj);
  // Only the change from enabled to disabled is tested, so an entry that is already disabled can
  // still be edited.
  if (now->disabled && !old->disabled && allOthersDisabled(objects(), obj))
    return zl::failedMsg("cannot disable all interfaces");
  if (now->maxSpeed == old->maxSpeed) return zl::message();
  // A new maximum of 0 is accepted for plain interfaces only.
  if (now->maxSpeed == 0 && !now->plain()) return zl::failedMsg("cannot determine max speed");
  if (now->id() != old->id()) return zl::failedMsg("cannot change name");
  return zl::message();
}

zl::message InterfaceInfo::checkRemove(Object* obj) {
  InterfaceEntry* e = static_cast<InterfaceEntry*>(obj);
  if (e->plain()) return zl::failedMsg("cannot remove interface");
  if (allOthersDisabled(objects(), obj)) return zl::failedMsg("all other interfaces are disabled");
  // The check also does the clearing: while the object still exists, the default is handed on and
  // listeners are told.
  resetEntry(e);
  return zl::message();
}

unsigned InterfaceInfo::sampledCount() const {
  unsigned n = 0;
  for (Object* o : objects()) n += static_cast<InterfaceEntry*>(o)->known;
  return n;
}

Object* InterfaceInfo::createObject() { return new InterfaceEntry; }

// Refuses nothing; it only prints the id and default flag of each restored entry.
zl::message InterfaceInfo::checkRestore(Object* obj) {
  cout << obj->id() << "(" << static_cast<InterfaceEntry*>(obj)->defaultWireless << ") ";
  return zl::message();
}

void InterfaceInfo::loadInterfaces() {
  // Ends listings of an earlier call, so that done_ counts only the two started here.
  stopLoading();
  done_ = 0;
  // While this is set, getStats() may pick a default wireless interface and relevant() ignores
  // notices about other kinds.
  selecting_ = true;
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
            if (++done_ == 2) {
              loaded_ = true;
              selecting_ = false;
            }
            return;
          }
          getStats(obj);
        },
        this);
  }
  // The listings filter on the Ethernet and wireless kinds: every other
  // entry is read on its own.
  for (Object* o : objects())
    if (!static_cast<InterfaceEntry*>(o)->plain()) requestInterface(o->id());
}

void InterfaceInfo::stopLoading() {
  for (unsigned& h : getall_) {
    if (h != 0xffffffffu) zl::stopAsyncGetall(h);
    h = 0xffffffffu;
  }
  selecting_ = false;
}

// Merges one interface object into the table, whatever request brought it. An unknown id gets a
// new entry, errors and objects without an id are dropped, and the entry is complete before
// listeners hear of it.
void InterfaceInfo::getStats(const zl::message& obj) {
  if (zl::isError(obj)) {
    if (zl::getErrno(obj) != ERR_NOTFOUND) printError("getStats", obj);
    return;
  }
  uint32_t id = obj.get(STD_ID, 0u);
  if (!id) return;
  InterfaceEntry* e = entry(id);
  bool isNew = false;
  if (!e) {
    e = new InterfaceEntry;
    e->type = obj.get(kNetKind, 0u);
    // The table takes over the entry when this succeeds; when it is refused, the entry is still
    // owned here and must be freed.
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
    // Details from an earlier time are released before new graphs take their place.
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
    // Same id but another kernel link: the old counters are dropped, since a difference between
    // two links means nothing. The graphs go on.
    if (index != e->index) {
      cout << "Traffic: remove interface: " << e->ifName << ", id: " << id << ", index: " << e->index << endl;
      e->index = index;
      e->last = LastCounters();
      cout << "Traffic: add id: " << id << ", index: " << e->index << endl;
    }
  }
  // An object without flags keeps the entry's present ones and so causes no link change.
  uint32_t flags = obj.get(kNetFlags, e->flags);
  if (flags != e->flags) {
    bool up = (flags & 0x100) != 0;
    if (e->traffic) e->traffic->setLinkUp(up);
    if (e->packets) e->packets->setLinkUp(up);
  }
  e->flags = flags;
  if (const string* n = obj.find(kNetName)) e->ifName = *n;
  if (const vector<unsigned char>* hw = obj.find(kHardware)) e->hwAddr = *hw;
  // A missing field becomes -1. The 64-bit type keeps that apart from every 32-bit value,
  // 0xffffffff included.
  auto number = [&obj](zl::u32_id key) { return obj.find(key) ? int64_t(*obj.find(key)) : int64_t(-1); };
  bool becomesDefault = false;
  if (obj.get(kNetKind, 0u) == 1) {
    e->ethDetail = number(kEthDetail);
    e->linkSpeed = ethernetLinkSpeed(obj.get(kEthLinkSpeed, 0u));
    e->derivedMax = ethernetClassSpeed(obj.get(kEthSpeedClass, 0xffffffffu));
  } else if (obj.get(kNetKind, 0u) == 35) {
    e->ssid = obj.get(kSsid, string());
    e->mode = number(kWirelessMode);
    e->status = number(kWirelessStatus);
    e->profile = number(kProfile);
    e->derivedMax = wirelessMaxSpeed(obj.get(kWirelessRadioMode, 0u), obj.get(kWirelessWidth, 0u),
                                     obj.get(kRxChains, 0u), obj.get(kTxChains, 0u));
    cout << "InterfaceInfo: " << e->ifName << ": max wifi speed: " << e->derivedMax << endl;
    // Only during start-up, and only if no other wireless entry exists. e is left out of the
    // search because it may be in the table already.
    becomesDefault = selecting_ && !e->defaultWireless && !hasWirelessInterface(e);
  }
  // If the object has no kind, the entry's own type is used without its mark: 0x40000023 gives 35.
  uint32_t kind = obj.get(kNetKind, e->type & ~0x40000000u);
  uint32_t type = kind;
  if (kind == 35 && obj.get(kWirelessBound, false)) type |= 0x40000000u;
  // One changed() call covers both cases. A new entry was given its type when it was created, so
  // without a mark to add it would look unchanged; isNew catches that.
  if (type != e->type) {
    e->type = type;
    changed(e);
  } else if (isNew) {
    changed(e);
  }
  // Comes after the type is stored, so the entry is already up to date when its default flag is
  // recorded.
  if (becomesDefault) makeDefaultWireless(e);
  ensureSampler();
  // One good object is enough to count as loaded, without waiting for both listings to end.
  loaded_ = true;
  tellChanged(e);
}

bool InterfaceInfo::hasWirelessInterface(const InterfaceEntry* except) const {
  for (Object* o : objects()) {
    const InterfaceEntry* e = static_cast<const InterfaceEntry*>(o);
    if (e != except && e->wireless()) return true;
  }
  return false;
}

}  // namespace lcd
