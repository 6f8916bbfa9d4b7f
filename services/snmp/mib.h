// The MIB tree: every object the agent answers, registered at start-up under
// its OID and never changed afterwards.
//
// A node answers the OID space below its registration OID. Registrations
// carry access bits (Oid::ACC_*): the operations the node answers (get, set,
// walk) and the rights a requester needs to get it (read, write). The map
// orders registrations by sub-identifiers and then by their operation bits,
// so two registrations of one OID for different operations are two entries
// and every lookup is well defined.
//
// Errors are SNMPv2 error statuses (mib::*); the request processing maps
// them to SNMPv1 where it must.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/tree.h"
#include "services/snmp/value.h"

namespace mib {
enum : unsigned {
  NO_ERROR = 0,
  TOO_BIG = 1,
  NO_SUCH_NAME = 2,
  BAD_VALUE = 3,
  READ_ONLY = 4,
  GEN_ERR = 5,
  NO_ACCESS = 6,
  WRONG_TYPE = 7,
  WRONG_LENGTH = 8,
  WRONG_ENCODING = 9,
  WRONG_VALUE = 10,
  NO_CREATION = 11,
  INCONSISTENT_VALUE = 12,
  RESOURCE_UNAVAILABLE = 13,
  COMMIT_FAILED = 14,
  UNDO_FAILED = 15,
  AUTHORIZATION_ERROR = 16,
  NOT_WRITABLE = 17,
  INCONSISTENT_NAME = 18,
};
// "no error", "too big", ... for 0 to 18, else "unknown error %x".
string errorName(unsigned status);
}  // namespace mib

class MibNode {
 public:
  explicit MibNode(const Oid& oid) : oid_(oid) {}
  virtual ~MibNode() {}
  const Oid& oid() const { return oid_; }

  // The instance `suffix` below the node: true with its value, false when
  // there is no such instance.
  virtual bool get(const Oid& suffix, SnmpValue& out) = 0;
  // The first instance after `suffix` (an empty suffix: the first of all):
  // true with its suffix and value, false when the node has none left.
  virtual bool getNext(const Oid& suffix, Oid& instance, SnmpValue& out) = 0;
  // SET, first checked for every variable of a request, then applied in
  // order. Both return an error status (0 = fine).
  virtual unsigned checkSet(const Oid& suffix, const SnmpValue& v) { return mib::NOT_WRITABLE; }
  virtual unsigned set(const Oid& suffix, const SnmpValue& v) { return mib::NOT_WRITABLE; }

 private:
  Oid oid_;
};

// One value at the node's OID plus ".0". The getter may fail (no value at
// the moment: no instance); without a setter the object cannot be written.
class ScalarNode : public MibNode {
 public:
  typedef function<bool(SnmpValue&)> Getter;
  typedef function<unsigned(const SnmpValue&)> Setter;

  ScalarNode(const Oid& oid, unsigned char tag, Getter get, Setter set = Setter())
      : MibNode(oid), tag_(tag), get_(get), set_(set) {}

  bool get(const Oid& suffix, SnmpValue& out) override;
  bool getNext(const Oid& suffix, Oid& instance, SnmpValue& out) override;
  unsigned checkSet(const Oid& suffix, const SnmpValue& v) override;
  unsigned set(const Oid& suffix, const SnmpValue& v) override;

 private:
  unsigned char tag_;
  Getter get_;
  Setter set_;
};

// The outcome of one lookup for one variable.
struct MibAnswer {
  Oid oid;          // the instance answered (get-next: the next one)
  SnmpValue value;  // or an exception: noSuchObject, noSuchInstance, endOfMibView
};

class MibTree {
 public:
  ~MibTree();

  // Takes the node. The registration OID's access bits say what it answers;
  // an OID registered twice for a common operation keeps the first node and
  // answers false.
  bool add(MibNode* node);
  // Shorthands for the common scalars (access bits from `oid`).
  bool addScalar(const Oid& oid, unsigned char tag, ScalarNode::Getter get, ScalarNode::Setter set = ScalarNode::Setter());
  bool addConstString(const Oid& oid, const string& text);
  bool addConstInteger(const Oid& oid, int32_t v);
  bool addConstOid(const Oid& oid, const Oid& v);

  // `rights`: Oid::ACC_READ and/or Oid::ACC_WRITE of the requester.
  // get: the value, noSuchObject (no node) or noSuchInstance.
  void get(const Oid& req, unsigned rights, MibAnswer& a);
  // getNext: the next instance after `req` in OID order, or endOfMibView.
  void getNext(const Oid& req, unsigned rights, MibAnswer& a);
  // The node answering SET for `req`, with the suffix below it; null when
  // none (the error to answer in *error).
  MibNode* findForSet(const Oid& req, unsigned rights, Oid& suffix, unsigned* error);

  unsigned size() const { return unsigned(map_.size()); }

 private:
  struct Key {
    Oid oid;
    bool operator<(const Key& o) const {
      int c = compareIds(oid, o.oid);
      if (c != 0) return c < 0;
      return (oid.access & Oid::ACC_OPS) < (o.oid.access & Oid::ACC_OPS);
    }
  };
  typedef map<Key, MibNode*> Map;
  // The registration with operation bit `op` whose OID is the longest
  // prefix of req, or end.
  Map::iterator findPrefix(const Oid& req, unsigned op);
  static bool allowed(const MibNode* n, unsigned op, unsigned rights);

  // The last registration findPrefix found for an operation, and the first
  // registration after its OID: a request that starts with that OID and
  // sorts before the next one has no longer prefix in the map, so the
  // requests of a walk through one node skip the search.
  struct PrefixHint {
    Map::iterator at;
    Map::iterator next;
    bool valid = false;
  };
  PrefixHint hints_[3];  // get, set, get-next
  static unsigned hintSlot(unsigned op) { return op == Oid::ACC_GET ? 0 : op == Oid::ACC_SET ? 1 : 2; }

  Map map_;
  // Bit n: some registration has n sub-identifiers (n < 64; longer ones
  // set bit 63), so a prefix lookup tries only those lengths.
  uint64_t lengths_ = 0;
  // Room a get-next reuses for the suffix below a node and the instance it
  // answers (not while a get-next runs inside another one).
  Oid suffix_, instance_;
  unsigned nextDepth_ = 0;
};
