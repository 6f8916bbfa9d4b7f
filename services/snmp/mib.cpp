/*
 * Keeps the agent's objects in a map ordered by OID and resolves get, get-next and set requests
 * against it. findPrefix picks the longest registered OID that begins the request and serves the
 * operation, and the node is handed only the suffix left after it. Get-next moves on through later
 * nodes until one yields a value. The last match is remembered as a hint per operation slot, which
 * add has to invalidate.
 */
#include "services/snmp/mib.h"

#include <stdio.h>

#include "core/iostream.h"

// The status is the index, so the order of names must follow the SNMP error numbers 0 to 18.
// Anything above is shown in hex: 19 gives "unknown error 13".
string mib::errorName(unsigned status) {
  static const char* const names[] = {
      "no error",       "too big",     "no such name",   "bad value",          "read only",
      "gen err",        "no access",   "wrong type",     "wrong length",       "wrong encoding",
      "wrong value",    "no creation", "inconsistent value", "resource unavailable", "commmit failed",
      "undo failed",    "auth err",    "not writable",   "inconsistent name",
  };
  if (status < sizeof names / sizeof names[0]) return string(names[status]);
  char buf[32];
  snprintf(buf, sizeof buf, "unknown error %x", status);
  return string(buf);
}

// --- ScalarNode ---------------------------------------------------------------

static bool isInstanceZero(const Oid& suffix) { return suffix.size() == 1 && suffix[0] == 0; }

bool ScalarNode::get(const Oid& suffix, SnmpValue& out) {
  if (!isInstanceZero(suffix)) return false;
  return get_(out);
}

// Only the bare object OID has a successor here, instance 0. If the getter fails, the tree goes on
// to the next node.
bool ScalarNode::getNext(const Oid& suffix, Oid& instance, SnmpValue& out) {
  if (!suffix.empty()) return false;  // at or past the one instance
  if (!get_(out)) return false;
  instance = Oid{0};
  return true;
}

// Writability is tested first, so a scalar without a setter answers NOT_WRITABLE whatever the
// suffix or type. Nothing is changed here.
unsigned ScalarNode::checkSet(const Oid& suffix, const SnmpValue& v) {
  if (!set_) return mib::NOT_WRITABLE;
  if (!isInstanceZero(suffix)) return mib::NO_CREATION;
  if (v.tag != tag_) return mib::WRONG_TYPE;
  return mib::NO_ERROR;
}

// Repeats the check, so the setter is not reached with a wrong instance or type even if the caller
// did not check first.
unsigned ScalarNode::set(const Oid& suffix, const SnmpValue& v) {
  unsigned e = checkSet(suffix, v);
  if (e != mib::NO_ERROR) return e;
  return set_(v);
}

// --- MibTree --------------------------------------------------------------------

MibTree::~MibTree() {
  for (Map::iterator it = map_.begin(); it != map_.end(); ++it) delete it->second;
}

// Takes ownership in either case: a refused node is deleted, so the caller must not use it after
// false. Nodes may share an OID as long as their operations do not overlap, for example one for
// get and another for set.
bool MibTree::add(MibNode* node) {
  Key k{node->oid()};
  Key low{node->oid()};
  // Access 0 makes the search begin at the first entry with these ids, whatever its access bits.
  low.oid.access = 0;
  for (Map::iterator it = map_.lower_bound(low); it != map_.end() && sameIds(it->first.oid, k.oid); ++it) {
    if (it->first.oid.access & k.oid.access & Oid::ACC_OPS) {
      cout << "replacing branch (dup): " << k.oid.text() << " refused" << endl;
      delete node;
      return false;
    }
  }
  map_.insert(pair<Key, MibNode*>(k, node));
  // The new entry may be a longer match than a remembered one, or lie between it and its
  // successor.
  for (PrefixHint& h : hints_) h.valid = false;
  // Bit n records that some OID of n ids exists; lengths of 63 and more share bit 63.
  lengths_ |= uint64_t(1) << (k.oid.size() < 63 ? k.oid.size() : 63);
  return true;
}

bool MibTree::addScalar(const Oid& oid, unsigned char tag, ScalarNode::Getter get, ScalarNode::Setter set) {
  return add(new ScalarNode(oid, tag, get, set));
}

bool MibTree::addConstString(const Oid& oid, const string& text) {
  SnmpValue v = SnmpValue::octets(text);
  return addScalar(oid, ber::OCTETS, [v](SnmpValue& out) {
    out = v;
    return true;
  });
}

bool MibTree::addConstInteger(const Oid& oid, int32_t n) {
  SnmpValue v = SnmpValue::integer(n);
  return addScalar(oid, ber::INTEGER, [v](SnmpValue& out) {
    out = v;
    return true;
  });
}

bool MibTree::addConstOid(const Oid& oid, const Oid& o) {
  SnmpValue v = SnmpValue::objectId(o);
  return addScalar(oid, ber::OBJECT_ID, [v](SnmpValue& out) {
    out = v;
    return true;
  });
}

bool MibTree::allowed(const MibNode* n, unsigned op, unsigned rights) {
  unsigned acc = n->oid().access;
  if (!(acc & op)) return false;
  // Every read or write bit the node carries must be in the caller's rights, whichever operation
  // is asked. A node with both bits is therefore refused to a read-only caller even for a get.
  return (acc & (Oid::ACC_READ | Oid::ACC_WRITE) & ~rights) == 0;
}

MibTree::Map::iterator MibTree::findPrefix(const Oid& req, unsigned op) {
  PrefixHint& hint = hints_[hintSlot(op)];
  // A registration longer than the hint's and a prefix of req would sort
  // after the hint's OID and not after req.
  if (hint.valid && req.startsWith(hint.at->first.oid) &&
      (hint.next == map_.end() || compareIds(hint.next->first.oid, req) > 0))
    return hint.at;
  Key k{req};
  // Tries the longest prefix first. With registrations of 9 and 11 ids, a request of 12 skips 12,
  // searches 11, skips 10 and then searches 9.
  for (unsigned len = req.size(); len > 0; --len) {
    if (len < 63 && !(lengths_ & (uint64_t(1) << len))) continue;  // no registration that long
    k.oid.ids.erase(k.oid.ids.begin() + len, k.oid.ids.end());
    k.oid.access = 0;
    for (Map::iterator it = map_.lower_bound(k); it != map_.end() && sameIds(it->first.oid, k.oid); ++it) {
      // An entry with the right ids may serve other operations only; a shorter prefix can still
      // match.
      if (!(it->first.oid.access & op)) continue;
      k.oid.access = Oid::ACC_OPS;
      hint.at = it;
      hint.next = map_.upper_bound(k);
      hint.valid = true;
      return it;
    }
  }
  return map_.end();
}

// No usable node, or too few rights, gives noSuchObject; a node without that instance gives
// noSuchInstance, as when a scalar is asked for .1.
void MibTree::get(const Oid& req, unsigned rights, MibAnswer& a) {
  a.oid = req;
  Map::iterator it = findPrefix(req, Oid::ACC_GET);
  if (it == map_.end() || !allowed(it->second, Oid::ACC_GET, rights)) {
    a.value = SnmpValue::exception(ber::NO_SUCH_OBJECT);
    return;
  }
  Oid suffix = Oid::tail(req, it->first.oid.size());
  if (!it->second->get(suffix, a.value)) a.value = SnmpValue::exception(ber::NO_SUCH_INSTANCE);
}

void MibTree::getNext(const Oid& req, unsigned rights, MibAnswer& a) {
  Oid ownInstance, ownSuffix;
  // The outermost call reuses the member buffers. A call nested inside a node's getNext uses its
  // own, or it would overwrite the suffix and instance still in use.
  bool outer = nextDepth_ == 0;
  Oid& instance = outer ? instance_ : ownInstance;
  Oid& suffix = outer ? suffix_ : ownSuffix;
  ++nextDepth_;
  struct Leave {
    unsigned& depth;
    ~Leave() { --depth; }
  } leave{nextDepth_};
  // A node that holds the requested OID goes on from it.
  Map::iterator it = findPrefix(req, Oid::ACC_NEXT);
  if (it != map_.end() && allowed(it->second, Oid::ACC_NEXT, rights)) {
    unsigned n = it->first.oid.size();
    suffix.ids.clear();
    if (n < req.size()) suffix.ids.insert(suffix.ids.end(), req.ids.begin() + n, req.ids.end());
    instance.ids.clear();
    // Asked for what follows a scalar's .0, the node returns false and the scan below takes over.
    if (it->second->getNext(suffix, instance, a.value)) {
      a.oid.assignJoined(it->first.oid, instance);
      a.oid.access = Oid::ACC_DEFAULT;
      return;
    }
  }
  // Then every node after it, from its first instance.
  Key k{req};
  k.oid.access = Oid::ACC_OPS;
  for (it = map_.upper_bound(k); it != map_.end(); ++it) {
    if (!allowed(it->second, Oid::ACC_NEXT, rights)) continue;
    instance.ids.clear();
    // An empty suffix asks for the first instance; nodes that have none to give are passed over.
    if (it->second->getNext(Oid(), instance, a.value)) {
      a.oid.assignJoined(it->first.oid, instance);
      a.oid.access = Oid::ACC_DEFAULT;
      return;
    }
  }
  a.oid = req;
  a.value = SnmpValue::exception(ber::END_OF_MIB_VIEW);
}

// On failure it returns null and sets the error; on success the error is left untouched and the
// tree still owns the returned node.
MibNode* MibTree::findForSet(const Oid& req, unsigned rights, Oid& suffix, unsigned* error) {
  Map::iterator it = findPrefix(req, Oid::ACC_SET);
  if (it == map_.end() || !allowed(it->second, Oid::ACC_SET, rights)) {
    // An object that exists but cannot be written, or one that cannot be made.
    *error = findPrefix(req, Oid::ACC_GET) != map_.end() ? mib::NOT_WRITABLE : mib::NO_CREATION;
    return nullptr;
  }
  suffix = req;
  suffix.dropFront(it->first.oid.size());
  return it->second;
}
