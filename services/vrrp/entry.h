// The configuration of one VRRP interface as the network service sends it:
// its fields with their defaults, reading and writing them as bus fields,
// and the checks an entry must pass before it is applied.
#pragma once

#include "core/string.h"
#include "platform/qmsg/message.h"

namespace vrrp {

constexpr unsigned kGroupSelf = 0xffffffffu;  // group-authority: this interface is the authority

struct Entry {
  unsigned id = 0;
  bool disabled = false;
  unsigned carried = 1500;  // key 0x10064, reported back unchanged
  bool reportRunning = false;
  unsigned interfaceMode = 1;
  string name;
  unsigned parent = 0;
  unsigned version = 3;
  unsigned family = 1;
  unsigned vrid = 1;
  unsigned priority = 100;
  unsigned interval = 100;  // hundredths of a second
  bool preempt = true;
  unsigned auth = 0;
  string password;
  string onBackup, onMaster, onFail;
  bool syncConntrack = false;
  unsigned remoteAddress = 0;  // network order, 0 = learn it
  unsigned groupAuthority = 0;

  bool ipv6() const { return version == 3 && family == 2; }
};

// Lays the fields that msg holds over e (group-authority: key 18, then 21).
void overlay(Entry& e, const zl::message& msg);

// The entry as bus fields, group-authority in key 21. The password is left
// out: it never leaves the process.
zl::message toMessage(const Entry& e);

// True when both entries have the same fields (the id aside).
bool sameFields(const Entry& a, const Entry& b);

// What the checks need besides the entry.
struct CheckContext {
  bool duplicate = false;    // another instance has the same parent and vrid
  unsigned parentType = 0;   // key 0x10001 of the parent object, 0 when none
};

// The error reply of the first check the entry fails, or an empty message.
zl::message checkEntry(const Entry& e, const CheckContext& c);

}  // namespace vrrp
