// Handler 105: the port mappings of the set-up page. Each mapping forwards
// one TCP or UDP port arriving through the WAN interface list to an inside
// address and port; it is one destination-NAT rule of the NAT table [20,5]
// in a fixed shape, and its id is the rule's id. Rules of another shape are
// not shown.
//
// Mapping fields: u32 1 protocol (6 or 17), u32 2 port, be32 3 inside
// address, u32 4 inside port, STD_COMMENT. An add or set is refused (and
// nothing written) for another protocol, a port outside 1-65535 or an
// inside address that is not a unicast host of a LAN network (an enabled
// address of an interface outside the WAN list). Fields absent from a
// request count as 0 / empty; a set is not merged with the stored mapping.
//
// The NAT and address tables are followed while somebody subscribes, and
// for one second after any other request.
#pragma once

#include <stdint.h>

#include <map>

#include "core/function.h"
#include "platform/qmsg/handler.h"
#include "services/brisconf/mirror/objmap.h"

namespace brisconf {

class PortMap : public zl::Handler {
 public:
  enum : unsigned { NUMBER = 105, PAGE_BYTES = 0x4000, MAX_LIMIT = 1000, IDLE_TICKS = 100 };
  // The WAN interface-list id of the active set-up mode, -1 without one.
  using WanList = function<uint32_t()>;

  PortMap(ObjMap* nat, ObjMap* addresses, ObjMap* ifaces, WanList wanList);
  ~PortMap() override;

  zl::message cmdGetObj(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;
  zl::message getObject(unsigned id) override;
  void subscriptionAdded(const zl::Subscription& sub) override;
  void subscriptionRemoved(const zl::Subscription& sub) override;

  const std::map<uint32_t, zl::message>& mappings() const { return mappings_; }

 private:
  void follow();
  void stopFollowing();
  // A request without subscribers follows the tables for one more second.
  void touch();
  void refresh();
  static void onTables(void* self);
  // Checks the request's fields; an error reply, or an empty message.
  zl::message check(const zl::message& req) const;
  bool lanHost(uint32_t addr) const;
  zl::message write(const zl::message& req, uint32_t id);

  ObjMap* nat_;
  ObjMap* addresses_;
  ObjMap* ifaces_;
  WanList wanList_;
  std::map<uint32_t, zl::message> mappings_;
  unsigned subscribers_ = 0;
  bool following_ = false;
  unsigned idleTimer_ = 0;
};

// The mapping a NAT rule stands for; false when the rule has another shape.
bool mappingOf(const zl::message& rule, zl::message& mapping);
// The NAT rule of a mapping through the WAN interface list `wanList`.
zl::message ruleOf(const zl::message& mapping, uint32_t wanList);

}  // namespace brisconf
