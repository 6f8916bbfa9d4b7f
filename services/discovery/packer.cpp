/*
 * Counts how many enabled entries use the pack and unpack modules, and sends the network service
 * the neighbours that an interface may pack for. The check hooks come first: they test the
 * interface where it is new and take or release module uses. The after hooks then tick the
 * interface and send its list through apply(). A set that changes the interface keeps the old one
 * in movedFrom_ between checkSet() and afterSet(), so that both get their tick.
 */
#include "services/discovery/packer.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/discovery/neighbours.h"

namespace {

const char* const UNPACK_MODULE = "net/sched/proto_agr.ko";
const char* const PACK_MODULE = "net/sched/sch_agr.ko";
constexpr unsigned PACKING_CMD = 5;

PackerEntry* asPacker(zl::ASecMap::Entry* e) { return static_cast<PackerEntry*>(e); }

bool zeroMac(const MacAddr& m) {
  for (unsigned char c : m.b)
    if (c) return false;
  return true;
}

void unload(const char* module) {
  if (rmmod(string(module)) != 0) cout << "PACKER: could not unload " << module << endl;
}

}  // namespace

// The disabled flag is written only when set. load() keeps a field's present value when its key is
// absent, so a fresh entry reads back as enabled.
void PackerEntry::save(zl::message& msg, unsigned) const {
  if (disabled) msg.set(STD_DISABLED, true);
  msg.set(zl::u32_id(4), ifId);
  msg.set(zl::u32_id(1), pack);
  msg.set(zl::u32_id(2), unpack);
  msg.set(zl::u32_id(3), maxSize);
}

void PackerEntry::load(const zl::message& msg, unsigned) {
  disabled = msg.get(STD_DISABLED, disabled);
  ifId = msg.get(zl::u32_id(4), ifId);
  pack = msg.get(zl::u32_id(1), pack);
  unpack = msg.get(zl::u32_id(2), unpack);
  maxSize = msg.get(zl::u32_id(3), maxSize);
}

PackerTable::PackerTable() : zl::ASecMap("/zelu/store/ppacker", 1, 0xFFFFFFFD) {}

PackerEntry* PackerTable::entryFor(uint32_t ifId) const {
  for (Entry* e = first(); e; e = next(e))
    if (asPacker(e)->ifId == ifId) return asPacker(e);
  return nullptr;
}

// A disabled entry sends nothing here, whereas apply() called directly on one sends a command
// without a list.
void PackerTable::reapply(uint32_t ifId) {
  PackerEntry* e = entryFor(ifId);
  if (e && !e->disabled) apply(*e, false);
}

void PackerTable::apply(const PackerEntry& e, bool clear) {
  zl::message cmd;
  cmd.set(SYS_TO, vector<uint32_t>{20, 0});
  cmd.set(STD_ID, e.ifId);
  IfaceEntry* ie = findEntry ? findEntry(e.ifId) : nullptr;
  // When this fails, or no neighbour qualifies, the command still goes out with the interface id
  // alone. That is how an earlier list is cleared.
  if (!e.disabled && !clear && ie) {
    vector<vector<unsigned char>> macs;
    vector<uint32_t> caps, sizes;
    for (const Neighbour* n : ie->neighbours) {
      // Keeps the bits both sides share: unpack 3 with pack 1 gives 1, and unpack 2 with pack 1
      // gives 0, which skips the neighbour.
      uint32_t masked = n->unpack & e.pack;
      if (zeroMac(n->mac) || !masked) continue;
      // The three arrays run in parallel, so a neighbour must add to all of them or to none.
      macs.push_back(vector<unsigned char>(n->mac.b, n->mac.b + 6));
      caps.push_back(masked);
      // The smaller limit wins: an agrSize of 1400 under a maxSize of 1000 is sent as 1000.
      sizes.push_back(n->agrSize < e.maxSize ? n->agrSize : e.maxSize);
    }
    if (!macs.empty()) {
      cmd.set(zl::raw_array_id(1), macs);
      cmd.set(zl::u32_array_id(2), caps);
      cmd.set(zl::u32_array_id(3), sizes);
    }
  }
  sendCmd(cmd, PACKING_CMD);
}

bool PackerTable::take(const PackerEntry& e) {
  if (e.disabled) return true;
  bool unpackLoaded = false;
  if (e.unpack) {
    // Only the first user loads the module; later ones just raise the count.
    if (unpackUsers_ == 0) {
      if (insmod(string(UNPACK_MODULE), string()) != 0) return false;
      unpackLoaded = true;
    }
    unpackUsers_++;
  }
  if (e.pack) {
    if (packUsers_ == 0 && insmod(string(PACK_MODULE), string()) != 0) {
      // Undoes the unpack half, so a refusal leaves both counts unchanged. The module is unloaded
      // only if this call loaded it: with two earlier users the count goes from 3 back to 2 and it
      // stays.
      if (e.unpack) {
        unpackUsers_--;
        if (unpackLoaded) unload(UNPACK_MODULE);
      }
      return false;
    }
    packUsers_++;
  }
  return true;
}

void PackerTable::release(const PackerEntry& e) {
  if (e.disabled) return;
  // The test for zero before the decrement keeps the unsigned count from wrapping.
  if (e.unpack && unpackUsers_ && --unpackUsers_ == 0) unload(UNPACK_MODULE);
  if (e.pack && packUsers_ && --packUsers_ == 0) unload(PACK_MODULE);
}

bool PackerTable::usable(uint32_t ifId) const {
  const NetDev* d = findDev ? findDev(ifId) : nullptr;
  return d && (d->flags & IF_ETHERNET);
}

bool PackerTable::taken(uint32_t ifId, const Entry* except) const {
  for (Entry* e = first(); e; e = next(e))
    if (e != except && asPacker(e)->ifId == ifId) return true;
  return false;
}

zl::message PackerTable::checkRestore(Entry* e) {
  PackerEntry* p = asPacker(e);
  cout << "PACKER: addFromStore: " << p->ifId << endl;
  if (!take(*p)) cout << "PACKER: could not load packing module" << endl;
  return zl::message();
}

zl::message PackerTable::checkAdd(Entry* e) {
  PackerEntry* p = asPacker(e);
  cout << "PACKER: add: " << p->ifId << endl;
  if (!usable(p->ifId)) return zl::failedMsg("packing for this interface is not possible");
  if (taken(p->ifId, e)) return zl::failedMsg("packing for this interface already exists");
  // Comes last because it changes the counts; the refusals above then have nothing to undo.
  if (!take(*p)) return zl::failedMsg("could not load packing module");
  return zl::message();
}

zl::message PackerTable::checkSet(Entry* e, Entry* old) {
  PackerEntry* p = asPacker(e);
  PackerEntry* o = asPacker(old);
  cout << "PACKER: set" << endl;
  // A set that keeps its interface skips both checks, so it passes even if the device is gone.
  if (p->ifId != o->ifId) {
    if (!usable(p->ifId)) return zl::failedMsg("packing for this type of interface is not possible");
    if (taken(p->ifId, e)) return zl::failedMsg("packing for this interface already exists");
  }
  // The new values' modules first: a refusal leaves the old ones in use.
  if (!take(*p)) return zl::failedMsg("could not load packing module");
  // With the same modules in both versions a count goes 1, 2, 1 and nothing is unloaded in
  // between.
  release(*o);
  movedFrom_ = p->ifId != o->ifId ? o->ifId : NO_IF;
  if (movedFrom_ != NO_IF) {
    PackerEntry cleared;
    cleared.ifId = o->ifId;
    apply(cleared, true);
  }
  return zl::message();
}

zl::message PackerTable::checkRemove(Entry* e) {
  cout << "PACKER: remove" << endl;
  release(*asPacker(e));
  return zl::message();
}

void PackerTable::afterAdd(Entry* e) {
  if (runTick) runTick(asPacker(e)->ifId);
  apply(*asPacker(e), false);
}

void PackerTable::afterSet(Entry* e) {
  if (movedFrom_ != NO_IF && runTick) runTick(movedFrom_);
  movedFrom_ = NO_IF;
  if (runTick) runTick(asPacker(e)->ifId);
  apply(*asPacker(e), false);
}

void PackerTable::afterRemove(Entry* e) {
  if (runTick) runTick(asPacker(e)->ifId);
  // The removed entry may still be marked enabled, so the clear flag is what keeps its neighbours
  // out of the command.
  apply(*asPacker(e), true);
}
