// The interface manager's links between records: ports that arrive before
// their bridge, ports that move, removed records and the name path.
#include <gtest/gtest.h>

#include <vector>

#include "platform/qmsg/keys.h"
#include "services/discovery/ifmgr.h"

namespace {

zl::message netdev(uint32_t id, const char* name, uint32_t master = NO_IF, uint32_t flags = 0x40) {
  zl::message m;
  m.set(STD_ID, id);
  m.set(zl::string_id(0x10006), name);
  m.set(zl::u32_id(0x10003), flags);
  if (master != NO_IF) m.set(zl::u32_id(0x1001e), master);
  return m;
}

std::vector<uint32_t> membersOf(InterfaceManager& m, uint32_t id) {
  NetDev* d = m.find(id);
  return d ? std::vector<uint32_t>(d->members.begin(), d->members.end()) : std::vector<uint32_t>{99};
}

TEST(InterfaceManager, PortsBeforeTheirBridgeAndPortsThatMove) {
  InterfaceManager m;
  m.onNetMsg(netdev(2, "ether2", 10));
  m.onNetMsg(netdev(3, "ether3", 10));
  m.onNetMsg(netdev(10, "bridge1"));
  EXPECT_EQ(membersOf(m, 10), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(std::string(m.namePath(m.find(2)).c_str()), "bridge1/ether2");
  m.onNetMsg(netdev(11, "bridge2"));
  m.onNetMsg(netdev(3, "ether3", 11));
  EXPECT_EQ(membersOf(m, 10), (std::vector<uint32_t>{2}));
  EXPECT_EQ(membersOf(m, 11), (std::vector<uint32_t>{3}));
  EXPECT_EQ(m.outermost(m.find(3))->id, 11u);
  // A removed port leaves its bridge and the manager.
  m.onNetMsg(netdev(2, "ether2", 10, 0x80));
  EXPECT_EQ(m.find(2), nullptr);
  EXPECT_TRUE(membersOf(m, 10).empty());
  // Records without an id, or naming themselves as master, change nothing
  // else.
  zl::message noId = netdev(5, "x");
  noId.remove(STD_ID);
  m.onNetMsg(noId);
  EXPECT_EQ(m.all().size(), 3u);
  m.onNetMsg(netdev(12, "loop", 12));
  EXPECT_EQ(m.master(m.find(12)), nullptr);
  // Masters that point at each other end the name path.
  m.onNetMsg(netdev(20, "a", 21));
  m.onNetMsg(netdev(21, "b", 20));
  EXPECT_FALSE(m.namePath(m.find(20)).empty());
  EXPECT_NE(m.outermost(m.find(20)), nullptr);
}

TEST(InterfaceManager, FieldsTakenAsSent) {
  InterfaceManager m;
  zl::message d = netdev(7, "ether7");
  d.set(zl::raw_id(1001), vector<unsigned char>{1, 2, 3, 4, 5});  // not 6 bytes: zero
  d.set(zl::u32_array_id(0x1003c), vector<uint32_t>{0, 1u << 3});
  m.onNetMsg(d);
  NetDev* n = m.find(7);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->mac.v64(), 0u);
  EXPECT_EQ(n->kindex, NO_IF);
  EXPECT_TRUE(n->inList(35));
  EXPECT_FALSE(n->inList(3));
  EXPECT_FALSE(n->inList(200)) << "past the array: clear";
}

}  // namespace
