/*
 * Holds access rules that tie a client address prefix to a target and say whether its data is
 * stored on disk. RuleObject converts a rule to and from messages, and RuleTable answers queries
 * by walking all its rules and skipping disabled ones. IPv4 and IPv6 share one 128-bit prefix,
 * where an IPv4 rule has a length of 96 plus its mask bits. For a change, check must run before
 * afterSet, since it makes the copy of the old rule that the hook receives.
 */
#include "services/graphing/rules.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace graphing {

namespace {

const zl::be32_id K_ADDR4(1), K_MASK4(2);
const zl::addr6_id K_ADDR6(5);
const zl::u32_id K_LEN6(6);
const zl::bool_id K_STORE(3);
const zl::u32_id K_TARGET(4);
const zl::bool_id K_ALLOW_TARGET(10);

unsigned maskBits(uint32_t maskNet) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&maskNet);
  unsigned n = 0;
  for (int i = 0; i < 4; ++i)
    for (int k = 7; k >= 0; --k) {
      if (!(b[i] >> k & 1)) return n;
      ++n;
    }
  return n;
}

// The reverse of maskBits, also in network order: 20 gives 255.255.240.0.
uint32_t maskOf(unsigned bits) {
  uint32_t m = 0;
  unsigned char* b = reinterpret_cast<unsigned char*>(&m);
  for (unsigned i = 0; i < bits && i < 32; ++i) b[i / 8] |= uint8_t(0x80 >> (i % 8));
  return m;
}

}  // namespace

// Compares the first len bits, from the top bit of each byte. Length 0 holds for every client, and
// the cap of 128 keeps the index within the 16 address bytes.
bool Prefix::holds(const IPAddr6& client) const {
  if (len == 0) return true;
  unsigned n = len > 128 ? 128 : len;
  for (unsigned i = 0; i < n; ++i) {
    unsigned byte = i / 8, bit = 7 - i % 8;
    if (((addr.b[byte] >> bit) & 1) != ((client.b[byte] >> bit) & 1)) return false;
  }
  return true;
}

void RuleObject::save(zl::message& msg, unsigned) const {
  // A rule for every address is written as IPv4 address 0 with mask 0, which load turns back into
  // an empty prefix.
  if (allow.len == 0 || (allow.addr.isIPv4() && allow.len >= 96)) {
    IPAddr a{0};
    if (allow.len) memcpy(&a.addr, allow.addr.b + 12, 4);
    msg.set(K_ADDR4, a);
    msg.set(K_MASK4, IPAddr{allow.len ? maskOf(allow.len - 96) : 0});
  } else {
    msg.set(K_ADDR6, allow.addr);
    msg.set(K_LEN6, allow.len);
  }
  msg.set(K_STORE, storeOnDisk);
  msg.set(STD_DISABLED, disabled);
  if (kind_ == RuleKind::Queue || kind_ == RuleKind::Iface) msg.set(K_TARGET, target);
  if (kind_ == RuleKind::Queue) msg.set(K_ALLOW_TARGET, allowTarget);
}

// Scalar fields missing from the message keep their present value, and so does the prefix when
// none of its four keys is there, so a message may change just part of a rule.
void RuleObject::load(const zl::message& msg, unsigned) {
  if (msg.has(K_ADDR4) || msg.has(K_MASK4)) {
    IPAddr a = msg.getIPAddr(K_ADDR4, 0);
    IPAddr m = msg.getIPAddr(K_MASK4, 0);
    if (a.addr == 0) {
      allow = Prefix();  // an IPv4 address of 0 means every address
    } else {
      allow.addr.setIPv4(a.addr);
      allow.len = 96 + maskBits(m.addr);
      allow.addr.mask(allow.len);
    }
  } else if (msg.has(K_ADDR6) || msg.has(K_LEN6)) {
    allow.addr = msg.get(K_ADDR6, allow.addr);
    // An IPv6 address without a length means that single address.
    allow.len = msg.get(K_LEN6, 128u);
    if (allow.len > 128) allow.len = 128;
    allow.addr.mask(allow.len);
  }
  storeOnDisk = msg.get(K_STORE, storeOnDisk);
  disabled = msg.get(STD_DISABLED, disabled);
  target = msg.get(K_TARGET, target);
  allowTarget = msg.get(K_ALLOW_TARGET, allowTarget);
}

RuleTable::RuleTable(RuleKind kind, const char* storePath, const char* initLine)
    : AMap(storePath, 1, 0xfffffffeu), kind_(kind), initLine_(initLine) {}

void RuleTable::init() {
  cout << initLine_ << endl;
  AMap::init();
}

zl::message RuleTable::check(Object* before, Object* after) {
  // Frees a copy left over from an earlier set that did not reach afterSet.
  delete pendingOld_;
  pendingOld_ = nullptr;
  if (before && after) {
    // A set: keep the previous version for the hook after the change.
    pendingOld_ = new RuleObject(kind_);
    copyObject(pendingOld_, before);
  }
  return zl::message();
}

// The hook tells the changes apart by its arguments: no old rule is an add, no new rule a removal,
// and both a set.
void RuleTable::afterAdd(Object* obj) {
  if (hook_) hook_(nullptr, rule(obj));
}

void RuleTable::afterSet(Object* obj) {
  // The field is cleared before the hook runs, so a check made from inside the hook cannot delete
  // the copy in use. The hook may use the old rule only during the call.
  RuleObject* old = pendingOld_;
  pendingOld_ = nullptr;
  if (hook_) hook_(old, rule(obj));
  delete old;
}

void RuleTable::afterRemove(Object* obj) {
  if (hook_) hook_(rule(obj), nullptr);
}

zl::message RuleTable::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (command_) return command_(req, cmd);
  return AMap::cmdUnknown(req, cmd);
}

unsigned RuleTable::enabledCount(bool storedOnly) const {
  unsigned n = 0;
  for (Object* o : objects()) {
    RuleObject* r = rule(o);
    if (r->enabled() && (!storedOnly || r->storeOnDisk)) ++n;
  }
  return n;
}

// Counts enabled rules without a target of their own, which apply to all targets, by whether they
// store on disk.
unsigned RuleTable::allCount(bool stored) const {
  unsigned n = 0;
  for (Object* o : objects()) {
    RuleObject* r = rule(o);
    if (r->enabled() && r->target == 0 && r->storeOnDisk == stored) ++n;
  }
  return n;
}

// Returns 1 when a rule for this very id stores on disk, 2 when only a rule for all targets does,
// 0 when the id is covered but not stored, and -1 when no enabled rule covers it. A rule for the
// id that does not store does not override a storing one for all: together they give 2.
int RuleTable::wanted(unsigned id) const {
  bool named = false, namedStored = false, allStored = false, all = false;
  for (Object* o : objects()) {
    RuleObject* r = rule(o);
    if (!r->enabled()) continue;
    if (r->target != 0 && r->target == id) {
      named = true;
      namedStored |= r->storeOnDisk;
    } else if (r->target == 0) {
      all = true;
      allStored |= r->storeOnDisk;
    }
  }
  if (named) return namedStored ? 1 : (allStored ? 2 : 0);
  if (allStored) return 2;
  if (all) return 0;
  return -1;
}

// One enabled rule that holds the client is enough, so order does not matter and an empty table
// allows nobody. Id 0 asks whether the client has access to anything, so a rule for any target
// will do.
bool RuleTable::allows(const IPAddr6& client, unsigned id) const {
  for (Object* o : objects()) {
    RuleObject* r = rule(o);
    if (!r->enabled() || !r->allow.holds(client)) continue;
    if (id == 0 || r->target == 0 || r->target == id) return true;
  }
  return false;
}

}  // namespace graphing
