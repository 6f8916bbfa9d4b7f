/*
 * Keeps the table of routers and connects them to the bus. A request to add or change an entry
 * first fetches the parent interface's object, if it names one; applyEntry then runs add or set
 * and answers. The list read at start takes the same path. Slots stay sorted by id, and a slot's
 * busy count holds back statusChanged reports while a request works on it. The address tables, the
 * tracking subscription and the kernel device open with the first router and close with the last.
 * AH counters outlive their routers in mSavedSeq.
 */
#include "services/vrrp/service.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/vrrp/logs.h"
#include "services/vrrp/timing.h"

namespace vrrp {

namespace {

constexpr zl::u32_id kIfType(0x10001);
constexpr zl::u32_id kStatusType(0x10002);
constexpr zl::u32_id kIfFlags(0x10003);
constexpr zl::u32_id kIfIndex(0x10004);
constexpr zl::string_id kIfKname(0x10005);
constexpr zl::string_id kIfName(0x10006);
constexpr zl::message_id kEntry(0x10008);
constexpr zl::message_id kDefaults(0x1000a);
constexpr zl::raw_id kMac(1001);
constexpr zl::u32_id kState(10);
constexpr zl::u32_id kGroupRole(20);
constexpr zl::u32_id kCtEnabled(17);
constexpr zl::bool_id kCtActive4(46), kCtActive6(47);
// Permanent data: the AH send counters, {id, counter} pairs.
constexpr zl::u32_array_id kPermSeq(1);
constexpr zl::u32_id kVersion(14);
constexpr zl::u32_id kInterval(5);
constexpr zl::string_id kScript(101);
constexpr zl::be32_id kAddr4(1);
constexpr zl::u32_id kOwner4(5), kOwner4Old(10);
constexpr zl::addr6_id kAddr6(1);
constexpr zl::u32_id kOwner6(7), kOwner6Old(3);

// The first id wins whenever it is present, even with value 0; the second is read only when the
// first is absent.
unsigned owner(const zl::message& row, zl::u32_id first, zl::u32_id second) {
  if (const unsigned* v = row.find(first)) return *v;
  return row.get(second, 0u);
}

zl::message to(unsigned service, unsigned handler, unsigned cmd) {
  zl::message m;
  m.set(SYS_TO, vector<unsigned>{service, handler});
  m.set(SYS_CMD, cmd);
  return m;
}

}  // namespace

VrrpService::VrrpService() : mAddr4(vector<unsigned>{20, 1}), mAddr6(vector<unsigned>{20, 37}) {
  // A row without the disabled flag counts as enabled.
  mAddr4.setRowFilter([](const zl::message& r) { return !r.get(STD_DISABLED, false); });
  mAddr6.setRowFilter([](const zl::message& r) { return !r.get(STD_DISABLED, false); });
  mAddr4.setOnChange([this] {
    for (Slot& s : mSlots) readAddresses(*s.inst);
  });
  mAddr6.setOnChange([this] {
    for (Slot& s : mSlots) readAddresses6(*s.inst);
  });
  mGroupEval.setCallback([this] { evaluateGroups(); });
  // Runs after the tracking state flipped. The status goes out too, because its "Connection
  // tracking inactive!" note depends on that state; a busy slot is left out, since add or set
  // returns its status at the end.
  mConntrackEval.setCallback([this] {
    for (Slot& s : mSlots) {
      if (!s.inst->entry().syncConntrack) continue;
      if (mSync) mSync->alignRole(*s.inst);
      if (!s.busy) sendStatus(s);
    }
  });
}

VrrpService::~VrrpService() { stop(); }

void VrrpService::start(zl::Looper& looper) {
  mLooper = &looper;
  looper.setupLeave(1000);
  looper.addHandler(1, this);
  looper.addHandler(100, &mAddr4);
  looper.addHandler(101, &mAddr6);
  zl::message filter;
  filter.set(kStatusType, 2u);
  // Subscribed before the list is read, so that no gap opens between the listing and the first
  // change notice.
  subscribe(vector<unsigned>{20, 0}, CMD_IFACE_CHANGED, filter);

  zl::message list = to(20, 0, CMD_DEV_LIST);
  list.set(kIfType, 3u);
  zl::FullReget walk(this);
  walk.setBase(list);
  while (!walk.isEmpty()) {
    zl::message obj = walk.pop();
    cout << "on get init" << endl;
    // The entry is nested in the interface object, while id and name sit outside it; both are
    // copied in so that handleEntry sees the same layout as in a request.
    zl::message e = obj.get(kEntry, zl::message());
    e.set(STD_ID, obj.get(STD_ID, 0u));
    e.set(kIfName, obj.get(kIfName, ""));
    // An entry without a version has its interval in units 100 times larger: 3 becomes 300, and an
    // absent interval counts as 1 and becomes 100.
    if (!e.has(kVersion)) {
      cout << "update old message format" << endl;
      e.set(kVersion, 2u);
      e.set(kInterval, e.get(kInterval, 1u) * 100);
    }
    // Command 0 means that nobody waits for a reply; applyEntry then sends the status to the
    // network service instead.
    handleEntry(e, 0);
  }
  cout << "init out" << endl;
}

// Runs again from the destructor, by which time mSlots is empty. The timers stop first so that no
// evaluation is pending for instances about to be deleted.
void VrrpService::stop() {
  mAddr4.cleanup();
  mAddr6.cleanup();
  mGroupEval.stop();
  mConntrackEval.stop();
  for (Slot& s : mSlots) {
    // Must precede the delete: afterwards savePermData finds no slot to read the counter from.
    remember(*s.inst);
    s.inst->takeDown(false);
    delete s.inst;
  }
  mSlots.clear();
  mDevice.close();
}

// Works from a copy of the ids and looks each one up again, so f may add or remove instances: a
// removed one is skipped, an added one is not visited.
void VrrpService::forEachInstance(const function<void(Instance&)>& f) {
  vector<unsigned> ids;
  for (const Slot& s : mSlots) ids.push_back(s.id);
  for (unsigned id : ids)
    if (Slot* s = find(id)) f(*s->inst);
}

// Keeps one record per id, and only for auth 2. A record is never lowered: with 500 saved and an
// instance at 420, 500 stays.
void VrrpService::remember(const Instance& inst) {
  if (inst.entry().auth != 2) return;
  for (SavedSeq& v : mSavedSeq)
    if (v.id == inst.entry().id) {
      if (inst.ahSeq() > v.seq) v.seq = inst.ahSeq();
      return;
    }
  mSavedSeq.push_back(SavedSeq{inst.entry().id, inst.ahSeq()});
}

uint32_t VrrpService::savedSeq(unsigned id) const {
  for (const SavedSeq& v : mSavedSeq)
    if (v.id == id) return v.seq;
  return 0;
}

void VrrpService::loadPermData(const zl::message& data) {
  mSavedSeq.clear();
  const vector<unsigned>* v = data.find(kPermSeq);
  if (!v) return;
  // Stops before an incomplete pair: {7, 120, 9} yields counter 120 for id 7 and drops the 9.
  for (size_t i = 0; i + 1 < v->size(); i += 2) mSavedSeq.push_back(SavedSeq{(*v)[i], (*v)[i + 1]});
}

// Folds the running counters in first. Records of removed instances are written as well, so an id
// that is added again goes on from its old number.
void VrrpService::savePermData(zl::message& data) {
  for (const Slot& s : mSlots) remember(*s.inst);
  vector<unsigned> v;
  for (const SavedSeq& s : mSavedSeq) {
    v.push_back(s.id);
    v.push_back(s.seq);
  }
  if (!v.empty()) data.set(kPermSeq, v);
}

// Add and set bypass the base class because their reply can't be given yet: applyEntry sends it
// once the parent's object has arrived.
void VrrpService::handleCmd(const zl::message& msg, unsigned cmd) {
  if (cmd == CMD_DEV_ADD || cmd == CMD_DEV_SET) {
    handleEntry(msg, cmd);
    return;
  }
  zl::Handler::handleCmd(msg, cmd);
}

zl::message VrrpService::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == CMD_DEV_REMOVE) return remove(req);
  if (cmd == CMD_IFACE_CHANGED) {
    unsigned id = req.get(STD_ID, 0u);
    // Several instances can share one parent, so the loop doesn't stop at a match. The test for a
    // nonzero id keeps a notice without an id from matching entries that have no parent.
    for (Slot& s : mSlots)
      if (s.inst->entry().parent == id && id) s.inst->parentChanged(req);
    return zl::message();
  }
  if (cmd == CMD_CONNTRACK_STATE) return conntrackState(req);
  return zl::Handler::cmdUnknown(req, cmd);
}

void VrrpService::handleEntry(const zl::message& req, unsigned cmd) {
  unsigned parent = req.get(zl::u32_id(2), 0u);
  // A change may leave the parent out; the stored entry's parent is then the one to fetch.
  if (Slot* s = find(req.get(STD_ID, 0u))) {
    if (!req.has(zl::u32_id(2))) parent = s->inst->entry().parent;
  }
  if (!parent) {
    applyEntry(req, cmd, zl::message());
    return;
  }
  zl::message get = to(20, 0, CMD_GETOBJ);
  get.set(STD_ID, parent);
  // The callback runs after this call has returned, so it needs its own copy of the request.
  zl::message copy = req;
  postMessage(get, kBusTimeoutMs, [this, copy, cmd](const zl::message& reply) {
    // A failed fetch counts as an empty parent: checkEntry then sees parent type 0 and the
    // instance gets no parentChanged call.
    applyEntry(copy, cmd, zl::isError(reply) ? zl::message() : reply);
  });
}

void VrrpService::applyEntry(const zl::message& req, unsigned cmd, const zl::message& parent) {
  zl::message reply = cmd == CMD_DEV_SET ? set(req, parent) : add(req, parent);
  // The result of add is dropped here. If the entry was refused and no instance has this id, find
  // returns null and nothing is sent.
  if (cmd == 0) {
    if (Slot* s = find(req.get(STD_ID, 0u))) {
      zl::message st = status(*s);
      st.set(SYS_TO, vector<unsigned>{20, 0});
      st.set(SYS_CMD, CMD_DEV_STATUS);
      sendMessage(st);
    }
    return;
  }
  replyMessage(req, reply);
}

VrrpService::Slot* VrrpService::find(unsigned id) {
  for (Slot& s : mSlots)
    if (s.id == id) return &s;
  return nullptr;
}

// Takes the lowest free number: with vrrp0 and vrrp2 in use it returns vrrp1.
string VrrpService::freeDevName() const {
  for (unsigned n = 0;; ++n) {
    string name("vrrp");
    name.append(to_string(n).c_str());
    bool used = false;
    for (const Slot& s : mSlots) used = used || s.inst->devName().compare(name.c_str()) == 0;
    if (!used) return name;
  }
}

zl::message VrrpService::conntrackState(const zl::message& req) {
  bool a4 = req.get(kCtActive4, false), a6 = req.get(kCtActive6, false);
  cout << "conntrackNotify: enabled:" << req.get(kCtEnabled, 0u) << " active4:" << (a4 ? 1 : 0)
       << " active6:" << (a6 ? 1 : 0) << endl;
  // Only the combined state counts: if IPv6 tracking joins active IPv4 tracking, nothing is
  // evaluated. The zero-delay timer moves the work out of this handler.
  if ((a4 || a6) != mConntrackActive) {
    mConntrackActive = a4 || a6;
    mConntrackEval.start(0);
  }
  return zl::message();
}

// The callbacks capture the id, not a Slot pointer, because inserting into or erasing from mSlots
// moves the slots. After a removal find returns null and the callback does no work on the
// instance.
InstanceHost VrrpService::hostFor(unsigned id) {
  InstanceHost h;
  h.device = &mDevice;
  h.sync = mSync;
  h.markGroup = [this](unsigned group) { markGroup(group); };
  h.statusChanged = [this, id] {
    Slot* s = find(id);
    if (s && !s->busy) sendStatus(*s);
  };
  h.entered = [this, id](unsigned state) {
    if (Slot* s = find(id)) entered(*s->inst, state);
  };
  h.postStatus = [this, id](function<void()> cb) {
    Slot* s = find(id);
    zl::message st = s ? status(*s) : zl::message();
    st.set(SYS_TO, vector<unsigned>{20, 0});
    st.set(SYS_CMD, CMD_DEV_STATUS);
    // The reply's content is ignored, so cb runs for an error reply just as for a good one.
    return postMessage(st, kBusTimeoutMs, [cb](const zl::message&) { cb(); });
  };
  h.cancelPost = [this](unsigned post) { cancelPost(post); };
  return h;
}

zl::message VrrpService::add(const zl::message& req, const zl::message& parent) {
  unsigned id = req.get(STD_ID, 0u);
  cout << "dev add " << id << " " << req.get(kIfName, "") << endl;
  if (find(id)) return zl::errorMsg(ERR_EXISTS, "");
  vrrp::Entry e;
  overlay(e, req);
  CheckContext ctx;
  // Only parent and VRID together make a duplicate; the same VRID on another parent is no clash.
  for (const Slot& s : mSlots) ctx.duplicate = ctx.duplicate || (s.inst->entry().parent == e.parent && s.inst->entry().vrid == e.vrid);
  ctx.parentType = parent.get(kIfType, 0u);
  zl::message err = checkEntry(e, ctx);
  if (!err.empty()) {
    cout << "error " << zl::getError(err) << endl;
    return err;
  }
  // Comes before the instance is built, since it opens the kernel device the instance works with.
  if (mSlots.empty()) firstInstance();
  Instance* inst = new Instance(e, freeDevName(), hostFor(id));
  // Continues from the number saved for this id, so that the AH sequence doesn't start over;
  // without a record the value is 0 and changes nothing.
  inst->startAhFrom(savedSeq(id));
  // Starts busy, so the status changes caused by the setup below are not reported one by one; the
  // caller gets the final status once.
  Slot slot{id, inst, 1};
  // Finds the place that keeps mSlots sorted by id: with 3 and 8 present, id 5 goes in at index 1.
  size_t at = 0;
  while (at < mSlots.size() && mSlots[at].id < id) ++at;
  mSlots.insert(mSlots.begin() + at, slot);
  if (mSync) mSync->alignRole(*inst);
  if (!parent.empty()) inst->parentChanged(parent);
  markGroup(inst->group());
  readAddresses6(*inst);
  readAddresses(*inst);
  // The local slot is only a copy, so busy has to be cleared in the table's own element.
  Slot* s = find(id);
  s->busy = 0;
  return status(*s);
}

zl::message VrrpService::set(const zl::message& req, const zl::message& parent) {
  unsigned id = req.get(STD_ID, 0u);
  cout << "dev set " << id << " " << req.get(kIfName, "") << endl;
  Slot* s = find(id);
  if (!s) return zl::errorMsg(ERR_NOTFOUND, "");
  // Starts from the current entry, so fields missing from the request keep their values. If
  // nothing differs in the end, the router runs on undisturbed and the reply is empty.
  vrrp::Entry e = s->inst->entry();
  overlay(e, req);
  if (sameFields(e, s->inst->entry())) return zl::message();
  CheckContext ctx;
  // The entry's own slot is left out, else each change that keeps parent and VRID would count as a
  // duplicate.
  for (const Slot& o : mSlots)
    ctx.duplicate = ctx.duplicate || (o.id != id && o.inst->entry().parent == e.parent && o.inst->entry().vrid == e.vrid);
  ctx.parentType = parent.get(kIfType, 0u);
  zl::message err = checkEntry(e, ctx);
  if (!err.empty()) {
    cout << "error " << zl::getError(err) << endl;
    return err;
  }
  ++s->busy;
  Instance* inst = s->inst;
  // Read before setEntry, because the group is derived from the entry.
  unsigned oldGroup = inst->group();
  // The router goes down while it still has the old entry, and comes up again only after the new
  // entry, parent and addresses are in place.
  inst->takeDown(true);
  inst->setEntry(e);
  if (mSync) mSync->alignRole(*inst);
  if (!parent.empty()) inst->parentChanged(parent);
  if (inst->group() != oldGroup) {
    cout << inst->prefix() << " group change: " << oldGroup << " => " << inst->group() << endl;
    // The group that was left needs evaluating too, since its membership changed.
    markGroup(oldGroup);
  }
  markGroup(inst->group());
  readAddresses6(*s->inst);
  readAddresses(*s->inst);
  s->inst->bringUp();
  s = find(id);
  --s->busy;
  return status(*s);
}

zl::message VrrpService::remove(const zl::message& req) {
  unsigned id = req.get(STD_ID, 0u);
  cout << "dev remove " << id << " " << req.get(kIfName, "") << endl;
  for (size_t i = 0; i < mSlots.size(); ++i) {
    if (mSlots[i].id != id) continue;
    Instance* inst = mSlots[i].inst;
    mSlots[i].busy = 1;
    // Has to be read before leaveGroup, which clears the group, or the remaining members would not
    // be evaluated.
    unsigned group = inst->group();
    inst->leaveGroup();
    remember(*inst);
    inst->takeDown(false);
    // Erased before the delete, so that find can't return a slot whose instance is gone.
    mSlots.erase(mSlots.begin() + i);
    delete inst;
    if (mSlots.empty()) lastInstanceGone();
    else markGroup(group);
    return zl::message();
  }
  return zl::errorMsg(ERR_NOTFOUND, "");
}

void VrrpService::firstInstance() {
  mLooper->setupLeave(0);
  cout << "subscribe" << endl;
  mAddr4.subscribe();
  mAddr6.subscribe();
  mAddr4.refresh();
  mAddr6.refresh();
  subscribe(vector<unsigned>{20, 17}, CMD_CONNTRACK_STATE);
  if (mDevice.open() != kstub::VrrpDevice::OK) {
    // With errno at 0 the message below would describe a success, so a missing device is reported
    // instead.
    if (errno == 0) errno = ENOENT;
    cout << "could not open vrrp device: " << strerror(errno) << endl;
    exit(1);
  }
}

// Undoes firstInstance; a later add runs that again and refills the address tables.
void VrrpService::lastInstanceGone() {
  cout << "cleanup, unsubscribe" << endl;
  mAddr4.cleanup();
  mAddr6.cleanup();
  unsubscribe(vector<unsigned>{20, 17}, CMD_CONNTRACK_STATE);
  mLooper->setupLeave(1000);
  mDevice.close();
}

void VrrpService::readAddresses(Instance& inst) {
  vector<unsigned> v;
  for (const zl::message& row : mAddr4.rows())
    if (owner(row, kOwner4, kOwner4Old) == inst.entry().id && row.has(kAddr4)) v.push_back(row.get(kAddr4, 0u));
  // Compares as IPAddr, not as raw numbers, and makes the list independent of the row order.
  std::sort(v.begin(), v.end(), [](unsigned a, unsigned b) { return IPAddr{a} < IPAddr{b}; });
  inst.addressesChanged(v);
}

void VrrpService::readAddresses6(Instance& inst) {
  vector<IPAddr6> v;
  IPAddr6 source{};
  bool haveSource = false;
  // The link-local address formed from the virtual MAC always belongs to the list: it is added
  // below unless a row already has it.
  IPAddr6 own = linkLocalOf(inst.mac());
  bool haveOwn = false;
  for (const zl::message& row : mAddr6.rows()) {
    const IPAddr6* a = row.find(kAddr6);
    if (!a) continue;
    unsigned o = owner(row, kOwner6, kOwner6Old);
    if (o == inst.entry().id) {
      v.push_back(*a);
      haveOwn = haveOwn || *a == own;
    } else if (o == inst.entry().parent && !haveSource && a->b[0] == 0xfe && (a->b[1] & 0xc0) == 0x80) {
      // The first link-local address (fe80::/10) of the parent becomes the source. The mask keeps
      // the top two bits: 0x9a gives 0x80 and passes, 0xc0 stays 0xc0 and fails. Without a match
      // the source stays empty.
      source = *a;
      haveSource = true;
    }
  }
  if (!haveOwn) v.push_back(own);
  std::sort(v.begin(), v.end(), [](const IPAddr6& a, const IPAddr6& b) { return memcmp(a.b, b.b, 16) < 0; });
  inst.addresses6Changed(v, source);
}

zl::message VrrpService::status(const Slot& s) const {
  const Instance& inst = *s.inst;
  const vrrp::Entry& e = inst.entry();
  // Includes the group test, so a member whose group is out of order is reported as invalid with
  // state 0, whatever its own state.
  bool ready = inst.ready(true);
  zl::message m;
  m.set(STD_ID, e.id);
  m.set(STD_DISABLED, e.disabled);
  m.set(STD_INVALID, !ready);
  m.set(kIfType, 3u);
  m.set(kStatusType, 0x223u);
  m.set(kMac, vector<unsigned char>(inst.mac().b, inst.mac().b + 6));
  zl::message stored = toMessage(e);
  if (!e.disabled) stored.set(STD_INVALID, !ready);
  stored.set(kMac, vector<unsigned char>(inst.mac().b, inst.mac().b + 6));
  stored.set(kState, ready ? inst.state() : 0u);
  if (e.groupAuthority != 0) stored.set(kGroupRole, inst.isAuthority() ? 2u : 1u);
  m.set(kEntry, stored);
  vector<string> notes;
  if (!e.disabled) {
    // The group note takes precedence over a missing address, which is mentioned only while the
    // parent is valid and up. For IPv6 the source alone is tested, since readAddresses6 never
    // gives an empty list.
    if (inst.isMember() && !inst.groupInOrder()) {
      notes.push_back(string("VRRP Group is not ready!"));
    } else if (inst.parentValid() && inst.parentUp()) {
      if (!inst.ipv6() && (!inst.primary() || inst.vaddrs().empty())) notes.push_back(string("No IPv4 address!"));
      if (inst.ipv6() && inst.source6().empty()) notes.push_back(string("No IPv6 address!"));
    }
    if (e.syncConntrack && !mConntrackActive) notes.push_back(string("Connection tracking inactive!"));
  }
  if (!inst.warning().empty()) notes.push_back(inst.warning());
  if (!notes.empty()) m.set(STD_NOTES, notes);
  m.set(kDefaults, toMessage(vrrp::Entry()));
  // With a kernel device, the parent up and interfaceMode 2 the result is 0x41 | 0x100 | 0x4 =
  // 0x145; mode 3 gives 0x945. A disabled entry gets at most 0x41.
  unsigned flags = 0;
  if (inst.devIndex() >= 0) {
    m.set(kIfKname, inst.devName());
    m.set(kIfIndex, unsigned(inst.devIndex()));
    flags = 0x41;
  }
  if (!e.disabled) {
    if (e.reportRunning || inst.parentUp()) flags |= 0x100;
    if (e.interfaceMode == 3) flags |= 0x800 | 0x4;
    else if (e.interfaceMode != 1) flags |= 0x4;
  }
  m.set(kIfFlags, flags);
  return m;
}

// Sends without waiting for a reply; an instance that has to know when the report was answered
// uses postStatus.
void VrrpService::sendStatus(Slot& s) {
  zl::message st = status(s);
  st.set(SYS_TO, vector<unsigned>{20, 0});
  st.set(SYS_CMD, CMD_DEV_STATUS);
  sendMessage(st);
}

void VrrpService::entered(Instance& inst, unsigned state) {
  const vrrp::Entry& e = inst.entry();
  zl::message m = to(48, 2, 1);
  // Any state other than master and backup selects the fail script.
  m.set(kScript, state == MASTER ? e.onMaster : state == BACKUP ? e.onBackup : e.onFail);
  // For an entry named lan1 the label is "vrrp:lan1-on-" followed by the state's name.
  string label("vrrp:");
  label.append(e.name);
  label.append("-on-");
  label.append(stateName(state));
  m.set(SYS_ORIGIN, vector<string>{label});
  sendMessage(m);
}

}  // namespace vrrp
