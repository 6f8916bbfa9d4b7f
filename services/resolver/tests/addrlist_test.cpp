// Address lists: AddrList against a stand-in for the network service's
// address-list tables ([20,35] IPv4, [20,48] IPv6) on a real bus, in this
// process as service 20.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/qbox/amap.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/resolver/addrlist.h"

namespace {

// The address-list table of the network service, as far as it matters here.
class FakeListTable : public AMap {
 public:
  FakeListTable() : AMap(nullptr, 1, 1000) {}
  // Does no range check, so callers test count() first. The downcast relies on the table holding
  // PlainObject rows.
  const PlainObject* at(unsigned i) const { return static_cast<const PlainObject*>(objects()[i]); }
};

// AddrList takes both families as IPAddr6, so an IPv4 address goes in through setIPv4; the steps
// below expect it in table 35 and native IPv6 in table 48.
IPAddr6 v4(const char* text) {
  IPAddr a;
  a.fromStr(text, unsigned(strlen(text)));
  IPAddr6 m;
  m.setIPv4(a.addr);
  return m;
}

IPAddr6 v6(const char* text) {
  IPAddr6 a{};
  a.fromStr(text, unsigned(strlen(text)));
  return a;
}

// Timers fire the steps on one looper, which also serves the two tables. Changes made in one step
// are checked in the tables in a later one, giving the loop time to deliver them.
TEST(AddrList, EntriesFollowHandOutsAndExpiry) {
  // Must be a writable array: mkdtemp replaces the X's in place, and the cleanup at the end uses
  // the resulting name.
  char tmpl[] = "/tmp/resolver-addrlist-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("OMBRELIX_ROOT", tmpl, 1);
  setenv("ZL_SERVICE", "20", 1);
  setenv("ZL_NOLEAVE", "1", 1);

  zl::Looper* looper = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  FakeListTable t35, t48;
  looper->addHandler(35, &t35);
  looper->addHandler(48, &t48);
  uint32_t extra = 0;
  // The callback captures extra by reference, so a step can change the extra time between two
  // removals.
  AddrList* listsOwner = new AddrList(looper, [&extra] { return extra; });
  AddrList& lists = *listsOwner;

  struct Step {
    unsigned at;  // ticks from the start
    function<void()> run;
  };
  // Collected while the loop runs and reported once it has ended.
  std::vector<std::string> failures;
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) failures.push_back(what);
  };
  Step steps[] = {
      {1,
       [&] {
         lists.add(string("l1"), v4("192.0.2.7"), 60, string("a.example."));
         lists.add(string("l1"), v4("192.0.2.7"), 60, string("a.example."));  // existing
         lists.add(string("l2"), v4("192.0.2.7"), 60, string("a.example."));  // other list
         lists.add(string("l1"), v6("2001:db8::7"), 60, string("a.example."));
         // Four adds give three entries: the second repeats both list and address, while l2 and
         // the IPv6 address each differ in one of them.
         check(lists.size() == 3, "three entries");
       }},
      {30,
       [&] {
         check(t35.count() == 2, "two IPv4 objects");
         check(t48.count() == 1, "one IPv6 object");
         if (t35.count() == 2) {
           const zl::message& f = t35.at(0)->fields();
           check(f.get(STD_NAME, string()) == "l1", "list name");
           check(f.get(STD_COMMENT, string()) == "created for a.example.", "comment");
           check(f.get(STD_DYNAMIC, false) && f.get(zl::bool_id(11), false), "dynamic and field 11");
           check(f.getIPAddr(zl::be32_id(3)).str() == "192.0.2.7" && f.getIPAddr(zl::be32_id(4)).str() == "192.0.2.7",
                 "fields 3 and 4");
         }
         if (t48.count() == 1) check(t48.at(0)->fields().get(zl::u32_id(7), 0u) == 128, "prefix length 128");
         // Expiry without extra time: withdrawn at once.
         lists.remove(string("l2"), v4("192.0.2.7"), string("a.example."));
         // This address was never added, so the size drops from 3 to 2 through the removal above
         // alone.
         lists.remove(string("l2"), v4("192.0.2.8"), string("a.example."));  // not found
         check(lists.size() == 2, "removed");
         // With extra time: scheduled, then handed out again.
         extra = 1;
         lists.remove(string("l1"), v4("192.0.2.7"), string("a.example."));
         lists.remove(string("l1"), v4("192.0.2.7"), string("a.example."));  // pending
         // Cancels the pending removal; otherwise this entry would expire like the IPv6 one and
         // the size at tick 200 would be 0, not 1.
         lists.add(string("l1"), v4("192.0.2.7"), 60, string("a.example."));  // unschedule
         lists.remove(string("l1"), v6("2001:db8::7"), string("a.example."));
       }},
      {60,
       [&] {
         check(t35.count() == 1, "l2 object withdrawn");
         // With extra at 1, the removal requested at tick 30 is still waiting at 60 and has run by
         // 200.
         check(lists.size() == 2, "both l1 entries still there");
       }},
      {200,
       [&] {
         check(lists.size() == 1, "the scheduled IPv6 removal ran");
         check(t48.count() == 0, "IPv6 object withdrawn");
         check(t35.count() == 1, "the unscheduled IPv4 entry stays");
         looper->leave();
       }},
  };
  std::vector<zl::Timer*> timers;
  for (Step& s : steps) {
    zl::Timer* t = new zl::Timer(s.run);
    t->start(s.at);
    timers.push_back(t);
  }
  // Ends the loop at tick 1000 if the last step has not done so.
  zl::Timer guard([&] { looper->leave(); });
  guard.start(1000);
  looper->run();
  for (zl::Timer* t : timers) delete t;
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // Goes before the looper it was given. The tables are locals, so they are unhooked from the
  // looper, not deleted.
  delete listsOwner;
  looper->removeHandler(35);
  looper->removeHandler(48);
  delete looper;
  unsetenv("ZL_SERVICE");
  std::string rm = std::string("rm -rf ") + tmpl;
  EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
