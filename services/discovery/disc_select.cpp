// Which interfaces get an entry, and the process-wide values that follow
// the interfaces: the chassis MAC, the capabilities and the receivers.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "core/iostream.h"
#include "platform/qmsg/getall.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/kernel_if.h"
#include "platform/qmsg/util.h"
#include "services/discovery/cdp.h"
#include "services/discovery/cdp_filter.h"
#include "services/discovery/disc.h"
#include "services/discovery/lldp.h"
#include "services/discovery/lldp_user.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/packet_hook.h"

namespace {

constexpr unsigned ETH_P_802_2_FRAMES = 0x0004;
// Receive buffer of the CDP and LLDP receivers: a burst of LLDPDUs from a
// whole switch stack (thousands of neighbours) waits here, not dropped.
constexpr int RECEIVE_BUFFER = 8 << 20;
constexpr unsigned SIOCBONDSLAVEINFOQUERY_REQ = 0x8993;
const MacAddr lldpNearestNonTpmr = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x03}};
const vector<unsigned> ADDR4_PATH = {20, 1}, ADDR6_PATH = {20, 37};

bool zeroMac(const MacAddr& m) {
  for (unsigned char c : m.b)
    if (c) return false;
  return true;
}

// The forced option may pass the system's limit but needs CAP_NET_ADMIN. Without it the plain
// option takes as much as the limit allows.
void growReceiveBuffer(zl::PacketReceiver* r) {
  if (!r) return;
  int size = RECEIVE_BUFFER;
  if (setsockopt(r->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(r->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace

DiscSettings DiscSettings::from(const zl::message& m) {
  DiscSettings s;
  s.invert = m.get(zl::bool_id(52), false);
  s.list = m.get(zl::u32_id(53), 0u);
  s.voiceVlan = m.get(zl::u32_id(54), 0u);
  s.protocols = m.get(zl::u32_id(55), 0u);
  s.mode = m.get(zl::u32_id(56), 0u);
  return s;
}

Discovery::Discovery(zl::Handler& bus, zl::ThinRunner& runner, InterfaceManager& ifm, NeighbourTable& table,
                     PackerTable& packer)
    : bus_(bus), runner_(runner), ifm_(ifm), table_(table), packer_(packer) {
  // The highest possible MAC, so the first real one offered is lower and replaces it.
  memset(candidate_.b, 0xff, 6);
  chassisTimer_.setCallback([this] {
    // This fixes the chassis MAC: offerChassis takes no more offers once chassis_ is not zero.
    chassis_ = candidate_;
    table_.chassis = chassis_;
    cout << "Discovery: chassis mac:" << chassis_.str() << endl;
    // The entries' first LLDP step came before there was a chassis MAC to
    // announce: without this the first LLDPDU would wait for the next tick.
    startSendTimers();
  });
}

Discovery::~Discovery() {
  while (!entries_.empty()) disable(entries_.back()->id);
  // 0xffffffff stands for no getall started.
  if (getall4_ != 0xffffffffu) zl::stopAsyncGetall(getall4_);
  if (getall6_ != 0xffffffffu) zl::stopAsyncGetall(getall6_);
  dropReceivers();
}

IfaceEntry* Discovery::entry(uint32_t ifId) const {
  for (IfaceEntry* e : entries_)
    if (e->id == ifId) return e;
  return nullptr;
}

// These are the LLDP capability bits: 0x04 bridge, 0x08 wireless access point, 0x10 router. Bridge
// and router are reported in any case; once a wireless interface has been seen to start or stop
// running, the result is 0x1c.
uint16_t Discovery::sysCaps() const { return uint16_t(0x14 | (wirelessSeen_ ? 0x08 : 0)); }

// What is in use at present: one running bridge and no running wireless interface give 0x14.
uint16_t Discovery::enabledCaps() const {
  return uint16_t(0x10 | (runningBridges_ ? 0x04 : 0) | (runningWireless_ ? 0x08 : 0));
}

void Discovery::applySettings(const DiscSettings& next, bool first) {
  DiscSettings old = settings;
  if (!first && next == old) return;
  // Mode 1 stops receiving, so nothing would refresh these records any more.
  if (!first && next.mode != old.mode && next.mode == 1)
    for (IfaceEntry* e : entries_) table_.dropAll(*e);
  settings = next;
  follow();
  // Works on a copy of the list. Each interface is selected again because the list number or its
  // inversion may have changed.
  for (NetDev* d : vector<NetDev*>(ifm_.all())) select(d);
  if (first) return;
  // Needed even if no entry came or went: enable and disable update the receivers only when the
  // set of entries changes.
  if (next.protocols != old.protocols) updateReceivers();
  // Lets the neighbours hear of a new voice VLAN soon, and starts the sending again when the mode
  // leaves 2, in which ready refuses to send.
  if (next.voiceVlan != old.voiceVlan || (next.mode != old.mode && next.mode != 2)) startSendTimers();
}

// Starts or stops watching interfaces and addresses. An interface list or a single override is
// reason enough to watch, so this must run after either of them changes.
void Discovery::follow() {
  bool wanted = settings.list != NO_LIST || !overrides_.empty();
  if (wanted && !following_) {
    following_ = true;
    listener_ = ifm_.addListener([this](const NetDev* d, const NetDev* old) { onInterface(d, old); });
    // The subscription comes before the getall, so a change made between the two is not missed. An
    // address reported by both is no problem, as onAddress replaces by ID.
    bus_.subscribe(ADDR4_PATH, CMD_NOTIFY);
    bus_.subscribe(ADDR6_PATH, CMD_NOTIFY);
    zl::message r4;
    r4.set(SYS_TO, vector<uint32_t>(ADDR4_PATH));
    r4.set(SYS_CMD, uint32_t(CMD_GETALL));
    getall4_ = zl::sendAsyncGetall(r4, [this](const zl::message& o) { onAddress(o, false); }, &bus_);
    zl::message r6 = r4;
    r6.set(SYS_TO, vector<uint32_t>(ADDR6_PATH));
    getall6_ = zl::sendAsyncGetall(r6, [this](const zl::message& o) { onAddress(o, true); }, &bus_);
  } else if (!wanted && following_) {
    following_ = false;
    while (!entries_.empty()) disable(entries_.back()->id);
    ifm_.removeListener(listener_);
    bus_.unsubscribe(ADDR4_PATH, CMD_NOTIFY);
    bus_.unsubscribe(ADDR6_PATH, CMD_NOTIFY);
    zl::stopAsyncGetall(getall4_);
    zl::stopAsyncGetall(getall6_);
    getall4_ = getall6_ = 0xffffffffu;
    addr4_.clear();
    addr6_.clear();
    // Without the listener nothing keeps these up to date, so they go back to their starting
    // values.
    runningBridges_ = runningWireless_ = 0;
    wirelessSeen_ = false;
  }
}

// Handles getall objects and change notices alike: the record with the same ID is removed first
// and added again only if the address is still usable.
void Discovery::onAddress(const zl::message& obj, bool v6) {
  uint32_t id = obj.get(STD_ID, 0xffffffffu);
  if (id == 0xffffffffu) return;
  bool drop = obj.get(STD_REMOVED, 0u) != 0 || obj.get(STD_DISABLED, false);
  if (v6) {
    IPAddr6 a = obj.get(zl::addr6_id(1));
    // A first byte of 0xff marks an IPv6 multicast address, which is not one to announce.
    drop = drop || obj.get(STD_INVALID, false) || a.b[0] == 0xff;
    // After an erase the index steps back so the record that moved up is checked too. At 0 it
    // wraps and the loop's increment brings it back to 0.
    for (unsigned i = 0; i < addr6_.size(); i++)
      if (addr6_[i].id == id) addr6_.erase(addr6_.begin() + i--);
    if (drop) return;
    uint32_t ifId = obj.has(zl::u32_id(7)) ? obj.get(zl::u32_id(7), 0u) : obj.get(zl::u32_id(3), 0u);
    addr6_.push_back(Addr6{id, a, ifId});
  } else {
    for (unsigned i = 0; i < addr4_.size(); i++)
      if (addr4_[i].id == id) addr4_.erase(addr4_.begin() + i--);
    if (drop) return;
    uint32_t ifId = obj.has(zl::u32_id(5)) ? obj.get(zl::u32_id(5), 0u) : obj.get(zl::u32_id(10), 0u);
    addr4_.push_back(Addr4{id, obj.get(zl::be32_id(1), 0u), ifId});
  }
}

void Discovery::onInterface(const NetDev* d, const NetDev* old) {
  if (!d) return;
  if ((d->flags ^ old->flags) & IF_RUNNING) {
    int step = (d->flags & IF_RUNNING) ? 1 : -1;
    // The test keeps the unsigned count from falling below zero when an interface stops whose
    // start was never counted.
    if (d->kind == KIND_BRIDGE && (step > 0 || runningBridges_)) runningBridges_ += unsigned(step);
    if (d->kind == KIND_WIRELESS) {
      wirelessSeen_ = true;
      if (step > 0 || runningWireless_) runningWireless_ += unsigned(step);
    }
  }
  offerChassis(d);
  NetDev* rec = ifm_.find(d->id);
  if (!rec) return;
  select(rec);
  // The masters are selected again because select refuses an interface with members: one that
  // gains its first port loses its entry, and one that loses its last may get it back.
  for (NetDev* m = ifm_.master(rec); m; m = ifm_.master(m)) {
    select(m);
    if (m == rec) break;
  }
  // The members come next, since select also looks at the lists of the masters above an interface.
  // The copy keeps the loop apart from changes to the record.
  for (uint32_t mid : vector<uint32_t>(rec->members))
    if (NetDev* m = ifm_.find(mid)) select(m);
}

// Picks the lowest MAC, with the first three kinds ahead of the rest. The first MAC of a preferred
// kind replaces a candidate of another kind even if it is higher; after that only lower preferred
// ones count. The timer leaves time for further offers before the choice is fixed.
void Discovery::offerChassis(const NetDev* d) {
  if (!zeroMac(chassis_) || !(d->flags & IF_ETHERNET) || zeroMac(d->mac)) return;
  bool lower = memcmp(d->mac.b, candidate_.b, 6) < 0;
  if (d->kind == KIND_ETHER || d->kind == KIND_PREFERRED || d->kind == KIND_WIRELESS) {
    if (!preferred_ || lower) {
      candidate_ = d->mac;
      chassisTimer_.start(200);
    }
    preferred_ = true;
  } else if (!preferred_ && lower) {
    candidate_ = d->mac;
    chassisTimer_.start(500);
  }
}

// Null means no override, which differs from an override of false. The pointer goes into
// overrides_ and holds only until that list changes.
const bool* Discovery::overrideOf(uint32_t ifId) const {
  for (const ByIf<bool>& o : overrides_)
    if (o.ifId == ifId) return &o.value;
  return nullptr;
}

// An override decides alone. Otherwise one hit on the way from the interface up through its
// masters is enough, so a port can be selected through its bridge.
void Discovery::select(NetDev* d) {
  bool selected = false;
  if (const bool* o = overrideOf(d->id)) {
    selected = *o;
  } else {
    unsigned n = settings.list & 0xff;
    unsigned steps = 0;
    for (NetDev* r = d; r && steps <= ifm_.all().size(); r = ifm_.master(r), steps++)
      if (r->inList(n) != settings.invert) selected = true;
  }
  if (selected && (d->flags & IF_DISCOVERY) && !(d->flags & IF_REMOVED) && d->members.empty())
    enable(d);
  else
    disable(d->id);
}

// Spreads the sending over 0 to 199 timer units so that entries do not all send at once. A rand()
// of 51456 becomes 201 after the shift and gives 1.
void Discovery::startRandom(zl::Timer& t) { t.start(unsigned(rand() >> 8) % 200); }

// Does nothing for an interface that already has an entry, so select may call it as often as it
// likes.
void Discovery::enable(NetDev* d) {
  if (d->kind == KIND_SILENT || entry(d->id)) return;
  IfaceEntry* e = new IfaceEntry;
  e->id = d->id;
  e->dev = d;
  e->sendTimer.setCallback([this, e] { sendStep(*e); });
  e->lldpTimer.setCallback([this, e] { lldpStep(*e); });
  e->pollTimer.setCallback([this, e] { poll(*e); });
  cout << prefix(*e) << "enable" << endl;
  // Joins the groups on receivers that already run. One created by updateReceivers below joins for
  // the entries in the list, so this entry must be inserted before that call.
  joinGroups(*e);
  startRandom(e->sendTimer);
  startRandom(e->lldpTimer);
  unsigned at = 0;
  while (at < entries_.size() && entries_[at]->id < e->id) at++;
  entries_.insert(entries_.begin() + at, e);
  if (d->kind == KIND_ETHER) poll(*e);
  updateReceivers();
}

// The entry leaves the list first, so a lookup by ID no longer finds it while it is taken apart.
// Its socket and neighbours must go before the delete, as both calls still use it.
void Discovery::disable(uint32_t ifId) {
  IfaceEntry* e = nullptr;
  for (unsigned i = 0; i < entries_.size(); i++)
    if (entries_[i]->id == ifId) {
      e = entries_[i];
      entries_.erase(entries_.begin() + i);
      break;
    }
  if (!e) return;
  cout << prefix(*e) << "disable" << endl;
  closeSk6(*e);
  table_.dropAll(*e);
  delete e;  // cancels its posts and timers
  // When this was the last entry, the receivers go as well.
  updateReceivers();
}

void Discovery::joinGroups(IfaceEntry& e) {
  int k = int(e.dev->kindex);
  if (e.dev->kindex == NO_IF) return;
  if (cdp_ && !cdp_->addMembership(k, cdpMulticast.b))
    cout << prefix(e) << "CDP: setsockopt PACKET_ADD_MEMBERSHIP failed" << endl;
  if (lldp_) {
    bool ok = lldp_->addMembership(k, lldpMulticast.b);
    ok = lldp_->addMembership(k, lldpNearestNonTpmr.b) && ok;
    if (!ok) cout << prefix(e) << "LLDP: setsockopt PACKET_ADD_MEMBERSHIP failed" << endl;
  }
}

void Discovery::dropReceivers() {
  delete cdp_;
  delete lldp_;
  delete own_;
  cdp_ = lldp_ = own_ = nullptr;
}

// Brings the receivers in line with the protocols and the entries. It leaves those that run as
// they are, so it can be called after each change.
void Discovery::updateReceivers() {
  if (entries_.empty()) {
    dropReceivers();
    return;
  }
  if (settings.protocols & PROTO_CDP) {
    if (!cdp_) {
      cdp_ = zl::createPacketReceiver(runner_, ETH_P_802_2_FRAMES, -1,
                                      [this](const zl::PacketEvent& ev) { onCdp(ev); }, 2048);
      growReceiveBuffer(cdp_);
      if (cdp_) {
        if (!cdp_->attachFilter(cdpFilter(), CDP_FILTER_LEN))
          cout << "Discovery: CDP: setsockopt SO_ATTACH_FILTER failed: " << errno << endl;
        for (IfaceEntry* e : entries_)
          if (e->dev->kindex != NO_IF && !cdp_->addMembership(int(e->dev->kindex), cdpMulticast.b))
            cout << prefix(*e) << "CDP: setsockopt PACKET_ADD_MEMBERSHIP failed" << endl;
      }
    }
  } else {
    delete cdp_;
    cdp_ = nullptr;
  }
  // An override of true turns LLDP on for its interface whatever the protocol setting says, so the
  // receiver is needed then too.
  if ((settings.protocols & PROTO_LLDP) || !overrides_.empty()) {
    if (!lldp_) {
      lldp_ = zl::createPacketReceiver(runner_, LLDP_ETHERTYPE, -1,
                                       [this](const zl::PacketEvent& ev) { onLldp(ev); }, 2048);
      growReceiveBuffer(lldp_);
      if (lldp_)
        for (IfaceEntry* e : entries_) {
          if (e->dev->kindex == NO_IF) continue;
          bool ok = lldp_->addMembership(int(e->dev->kindex), lldpMulticast.b);
          ok = lldp_->addMembership(int(e->dev->kindex), lldpNearestNonTpmr.b) && ok;
          if (!ok) cout << prefix(*e) << "LLDP: setsockopt PACKET_ADD_MEMBERSHIP failed" << endl;
        }
    }
  } else {
    delete lldp_;
    lldp_ = nullptr;
  }
  if (settings.protocols & PROTO_OWN) {
    if (!own_) own_ = zl::createPacketHookListener(runner_, [this](const zl::PacketEvent& ev) { onOwn4(ev); }, 2);
  } else {
    delete own_;
    own_ = nullptr;
  }
}

// An override of false turns off each protocol on the interface. One of true forces only LLDP on
// and leaves the others to the settings.
bool Discovery::protocolOn(const IfaceEntry& e, uint32_t bit) const {
  if (const bool* o = overrideOf(e.id)) {
    if (!*o) return false;
    if (bit == PROTO_LLDP) return true;
  }
  return (settings.protocols & bit) != 0;
}

// Asks the bond driver for its members by index, from 0 upwards, until the name matches. A failed
// query ends the search with false.
bool Discovery::bondMemberActive(const NetDev& member, const NetDev& bond) const {
  for (uint32_t index = 0; index < 256; index++) {
    unsigned char rec[28] = {};
    memcpy(rec, &index, 4);
    if (!zl::ifreqDataIoctl(bond.kname.c_str(), rec, SIOCBONDSLAVEINFOQUERY_REQ)) return false;
    char name[17] = {};
    memcpy(name, rec + 4, 16);
    if (strncmp(name, member.kname.c_str(), 16) == 0) return rec[22] == 0;
  }
  return false;
}

// Decides whether the entry may send now. It also refreshes e.ipv4, which the composers announce,
// so the send steps call it first.
bool Discovery::ready(IfaceEntry& e) {
  if (!id.all() || settings.mode == 2) return false;
  if (!e.dev->members.empty()) return false;
  NetDev* outer = ifm_.outermost(e.dev);
  // The address is read from the outermost interface because a port below a bridge or bond
  // normally has none of its own.
  if (outer && !outer->kname.empty()) e.ipv4 = zl::kernelGetIPAddr(outer->kname.c_str());
  unsigned steps = 0;
  for (NetDev* r = e.dev; r && steps <= ifm_.all().size(); steps++) {
    NetDev* m = ifm_.master(r);
    if (!m) break;
    if (r->flags & IF_NO_SEND_BELOW) return false;
    if (m->kind == KIND_BOND && !bondMemberActive(*r, *m)) return false;
    r = m;
  }
  return true;
}

// Leaves armed timers alone, so repeated calls do not push a pending send further back.
void Discovery::startSendTimers() {
  if (!id.all()) return;
  for (IfaceEntry* e : entries_) {
    if (!e->sendTimer.armed()) startRandom(e->sendTimer);
    if (!e->lldpTimer.armed()) startRandom(e->lldpTimer);
  }
}

void Discovery::identityComplete() { startSendTimers(); }

void Discovery::tickAll() {
  for (IfaceEntry* e : vector<IfaceEntry*>(entries_)) tickOne(e->id);
}

// The entry is looked up by ID, so one that is gone by its turn in tickAll is passed over.
void Discovery::tickOne(uint32_t ifId) {
  IfaceEntry* e = entry(ifId);
  if (!e) return;
  sendStep(*e);
  lldpStep(*e);
  table_.age(*e, zl::getJiffies());
}

// Sets or removes the options of one interface. The user TLVs are checked before anything is
// changed, so an error leaves the old options in place. A field absent from the request keeps its
// value.
zl::message Discovery::setInterfaceOptions(const zl::message& req) {
  uint32_t ifId = req.get(zl::u32_id(2), NO_IF);
  bool removing = req.get(zl::bool_id(1), false);
  const vector<unsigned char>* tlvs = req.find(zl::raw_id(4));
  // The End TLV of the LLDPDU follows the user TLVs.
  if (!removing && tlvs && !userTlvsValid(tlvs->data(), unsigned(tlvs->size()), LLDPDU_MAX - 2))
    return zl::errorMsg(ERR_INVALID, "malformed user TLVs");
  auto eraseIf = [ifId](auto& v) {
    bool had = false;
    for (unsigned i = 0; i < v.size(); i++)
      if (v[i].ifId == ifId) {
        v.erase(v.begin() + i--);
        had = true;
      }
    return had;
  };
  bool reselect = false;
  if (removing) {
    eraseIf(userTlvs_);
    eraseIf(lldpDst_);
    reselect = eraseIf(overrides_);
  } else {
    if (tlvs) {
      eraseIf(userTlvs_);
      userTlvs_.push_back(ByIf<vector<unsigned char>>{ifId, *tlvs});
    }
    if (const vector<unsigned char>* dst = req.find(zl::raw_id(3))) {
      // A destination that is not 6 bytes long is stored as the zero MAC.
      MacAddr m{};
      if (dst->size() == 6) memcpy(m.b, dst->data(), 6);
      eraseIf(lldpDst_);
      lldpDst_.push_back(ByIf<MacAddr>{ifId, m});
    }
    if (req.has(zl::bool_id(4))) {
      eraseIf(overrides_);
      overrides_.push_back(ByIf<bool>{ifId, req.get(zl::bool_id(4), false)});
      reselect = true;
    }
  }
  // Must follow the change to overrides_: the first override starts the watching and removing the
  // last may end it.
  follow();
  if (reselect)
    if (NetDev* d = ifm_.find(ifId)) select(d);
  // Called here as well because an override can require or release the LLDP receiver without
  // adding or removing an entry.
  updateReceivers();
  // Sends at once, so the new options are announced without waiting for the next tick.
  tickOne(ifId);
  return zl::message();
}
