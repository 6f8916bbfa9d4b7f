// VRRP entries: defaults, the bus fields read and written, and the checks
// in their order.
#include <gtest/gtest.h>

#include <string>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/vrrp/entry.h"

using namespace vrrp;

// The first overlay gets an empty message, so the values checked after it are the ones an entry
// has when no key is present. The second part keeps using the same e and m: keys set earlier stay
// in m, so the order of the steps matters.
TEST(Entry, DefaultsAndOverlay) {
  Entry e;
  overlay(e, zl::message());
  EXPECT_EQ(e.version, 3u);
  EXPECT_EQ(e.vrid, 1u);
  EXPECT_EQ(e.priority, 100u);
  // Hundredths of a second: the version 3 limit of 4096 is reported as 40.96, so 100 is one
  // second.
  EXPECT_EQ(e.interval, 100u);
  EXPECT_TRUE(e.preempt);
  EXPECT_EQ(e.interfaceMode, 1u);
  EXPECT_EQ(e.carried, 1500u);

  zl::message m;
  m.set(STD_ID, 5u);
  m.set(zl::u32_id(3), 9u);
  // Key 18 is read as the authority here because key 21 is not in the message yet.
  m.set(zl::u32_id(18), 7u);
  overlay(e, m);
  EXPECT_EQ(e.vrid, 9u);
  EXPECT_EQ(e.groupAuthority, 7u);
  m.set(zl::u32_id(21), 8u);  // the newer key wins
  overlay(e, m);
  EXPECT_EQ(e.groupAuthority, 8u);
  // The message still carries STD_ID 5, so 5 under key 21 names the entry itself, and overlay
  // stores kGroupSelf instead of the number.
  m.set(zl::u32_id(21), 5u);  // its own id: it is the authority
  overlay(e, m);
  EXPECT_EQ(e.groupAuthority, kGroupSelf);
}

TEST(Entry, WrittenWithoutPassword) {
  Entry e;
  e.id = 4;
  // Authentication with the default version 3 would fail checkEntry, but this test covers only the
  // conversion and the comparison.
  e.auth = 1;
  e.password = "abc";
  e.groupAuthority = 6;
  zl::message m = toMessage(e);
  EXPECT_FALSE(m.has(zl::string_id(9)));
  EXPECT_EQ(m.get(zl::u32_id(21), 0u), 6u);
  // The authority is written under key 21 alone; key 18 is still read but not written.
  EXPECT_FALSE(m.has(zl::u32_id(18)));
  Entry back;
  overlay(back, m);
  // The message has no password, so it must be put back by hand before the entries can compare
  // equal. The later change to "abd" shows that sameFields looks at the password too.
  back.password = "abc";
  EXPECT_TRUE(sameFields(e, back));
  back.password = "abd";
  EXPECT_FALSE(sameFields(e, back));
}

// A case edits a default entry and context, which pass by themselves, so the error comes from the
// edit. Limits are tested on both sides, such as 25500 and 25501 in version 2. "duplicate first"
// breaks two rules at once, and ERR_EXISTS shows which check runs earlier.
TEST(Entry, ChecksInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture and work only through their two
    // arguments.
    void (*edit)(Entry&, CheckContext&);
    unsigned code;  // 0: passes
    const char* text;
  } cases[] = {
      {"defaults", [](Entry&, CheckContext&) {}, 0, ""},
      {"duplicate first", [](Entry& e, CheckContext& c) { c.duplicate = true, e.version = 7; }, ERR_EXISTS,
       "vrrp with such interface and vrid already exists"},
      {"version", [](Entry& e, CheckContext&) { e.version = 4; }, ERR_FAILED, "version must be 2 or 3"},
      {"family", [](Entry& e, CheckContext&) { e.family = 0; }, ERR_FAILED, "family must be 1 (IPv4) or 2 (IPv6)"},
      {"vrid 0", [](Entry& e, CheckContext&) { e.vrid = 0; }, ERR_FAILED, "vrid must be 1 to 255"},
      {"vrid 256", [](Entry& e, CheckContext&) { e.vrid = 256; }, ERR_FAILED, "vrid must be 1 to 255"},
      {"priority 256", [](Entry& e, CheckContext&) { e.priority = 256; }, ERR_FAILED, "priority must be 1 to 255"},
      {"priority 0", [](Entry& e, CheckContext&) { e.priority = 0; }, ERR_FAILED, "priority must be 1 to 255"},
      {"v2 interval 25501", [](Entry& e, CheckContext&) { e.version = 2, e.interval = 25501; }, ERR_FAILED,
       "interval must be 1 to 25500 in v2"},
      {"v2 interval 25500", [](Entry& e, CheckContext&) { e.version = 2, e.interval = 25500; }, 0, ""},
      {"simple password 9", [](Entry& e, CheckContext&) { e.version = 2, e.auth = 1, e.password = "123456789"; },
       ERR_FAILED, "simple password longer than 8"},
      {"simple password 8", [](Entry& e, CheckContext&) { e.version = 2, e.auth = 1, e.password = "12345678"; }, 0,
       ""},
      {"ah password 17",
       [](Entry& e, CheckContext&) { e.version = 2, e.auth = 2, e.password = "12345678901234567"; }, ERR_FAILED,
       "ah password longer than 16"},
      {"v3 authentication", [](Entry& e, CheckContext&) { e.auth = 1; }, ERR_FAILED,
       "authentication not supported in v3"},
      {"v3 interval 4096", [](Entry& e, CheckContext&) { e.interval = 4096; }, 0, ""},
      {"v3 interval 4097", [](Entry& e, CheckContext&) { e.interval = 4097; }, ERR_FAILED,
       "v3 supports interval up to 40.96"},
      {"on a VRRP interface", [](Entry&, CheckContext& c) { c.parentType = 3; }, ERR_FAILED,
       "cannot add vrrp on vrrp"},
      {"sync on a member", [](Entry& e, CheckContext&) { e.id = 2, e.syncConntrack = true, e.groupAuthority = 9; },
       ERR_FAILED, "Only the Group Authority can enable sync-connection-tracking"},
      {"sync on the authority",
       [](Entry& e, CheckContext&) { e.id = 2, e.syncConntrack = true, e.groupAuthority = kGroupSelf; }, 0, ""},
      {"sync over IPv6", [](Entry& e, CheckContext&) { e.syncConntrack = true, e.family = 2; }, ERR_FAILED,
       "sync-connection-tracking requires IPv4 link. Set remote-address to sync IPv6 connection tracking over IPv4"},
      {"sync over IPv6 with a remote address",
       [](Entry& e, CheckContext&) { e.syncConntrack = true, e.family = 2, e.remoteAddress = 0x0100000a; }, 0, ""},
  };
  for (const Case& c : cases) {
    // Built anew in every round, so an edit cannot leak into the next case.
    Entry e;
    CheckContext ctx;
    c.edit(e, ctx);
    zl::message r = checkEntry(e, ctx);
    // Success is an empty reply, so its size is checked and the text of the case is not used.
    if (!c.code) {
      EXPECT_EQ(r.size(), 0u) << c.name;
      continue;
    }
    EXPECT_EQ(zl::getErrno(r), c.code) << c.name;
    EXPECT_EQ(std::string(zl::getError(r).c_str()), c.text) << c.name;
  }
}
