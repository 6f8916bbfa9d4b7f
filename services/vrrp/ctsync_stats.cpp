/*
 * Keeps one process-wide list of attached sync roles and builds the counters reply from it on
 * request. The list holds pointers to the roles' data, not copies, so the values are read when the
 * reply is built, and a role must detach before that data goes away.
 */
#include "services/vrrp/ctsync_stats.h"

#include <vector>

#include "platform/qmsg/keys.h"

namespace vrrp {

namespace {

struct Attached {
  const void* owner;
  CtsyncRoleView view;
};

// The list is allocated once and not freed, so a detach during process exit still finds it.
std::vector<Attached>& attached() {
  static std::vector<Attached>* list = new std::vector<Attached>;
  return *list;
}

}  // namespace

// Detaching first keeps at most one entry per owner.
void ctsyncAttach(const void* owner, const CtsyncRoleView& v) {
  ctsyncDetach(owner);
  attached().push_back(Attached{owner, v});
}

void ctsyncDetach(const void* owner) {
  std::vector<Attached>& list = attached();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].owner == owner) {
      list.erase(list.begin() + long(i));
      return;
    }
  }
}

zl::message ctsyncCounters() {
  zl::message reply;
  reply.set(STD_LIST, ::vector<zl::message>());
  for (const Attached& a : attached()) {
    const CtsyncRoleView& v = a.view;
    const CtsyncCounters& c = *v.counters;
    zl::message m;
    m.set(zl::string_id(1), v.name->c_str());
    m.set(zl::u32_id(2), v.role);
    m.set(zl::u32_id(3), *v.state);
    m.set(zl::be32_id(4), IPAddr{*v.peer4});
    const uint64_t values[] = {c.bytesSent, c.recordsSent, c.bytesRecv,   c.recordsRecv, c.created,
                               c.updated,   c.deleted,     c.nlMessages,  c.nlOverflows, c.lost,
                               c.outOfOrder, c.sendFailures, c.badRecords, c.rttTotal,  c.oversize};
    // Position sets the key: bytesSent gets 10, oversize at index 14 gets 24.
    for (unsigned i = 0; i < sizeof values / sizeof values[0]; ++i) m.set(zl::u64_id(10 + i), values[i]);
    for (const auto& e : c.kernelErrors) {
      m.append(zl::u32_array_id(30), unsigned(e.first));
      m.append(zl::u64_array_id(31), e.second);
    }
    reply.append(STD_LIST, m);
  }
  return reply;
}

}  // namespace vrrp
