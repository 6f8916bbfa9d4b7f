// zl::DeviceMirror against a stand-in of the network service's device table
// in another process: device notices (full and partial), fetches of one
// device, the listing, the filter, the two callbacks and the index maps.
#include "platform/qmsg/devmirror.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tree.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "tests/support/bus_service.h"

namespace {

// The tests drive a DeviceMirror in this process, service 215, against a Devices table run by
// runNetwork as service 216. The fixture's client_ sends control commands that fill the table or
// make it send notices. The mirror sits on the same Looper as handler 100, so its callbacks run
// while a test pumps loop_, and they record what they hear in seen_, lastName_ and moves_. A test
// therefore causes a change, pumps until the record shows it, and then checks the mirror's maps.
const unsigned kSelf = 215, kNet = 216;
const unsigned CTL_PUT = 0x601, CTL_NOTIFY = 0x602, CTL_SUBS = 0x603;
const zl::u32_id kFlags(0x10003), kIndex(0x10004);
const zl::string_id kName(0x10006);
const zl::message_id kDev(1);

// The stand-in of [kNet, 0]: devices by id. CTL_PUT {1: device} stores
// (merges) a device quietly; CTL_NOTIFY {1: fields, 2: code} sends the
// fields as a notice of that code; CTL_SUBS -> {1: subscriptions}.
class Devices : public zl::Handler {
 public:
  // Answers a fetch of one device. The not-found error is what updateAsync(42) gets back in the
  // fetch test.
  zl::message cmdGetObj(const zl::message& req) override {
    auto it = devs_.find(req.get(STD_ID, 0u));
    if (it == devs_.end()) return zl::errorMsg(ERR_NOTFOUND, "no such device");
    return it->second;
  }
  zl::message cmdGetAll(const zl::message&) override {
    zl::message page;
    for (auto& it : devs_) page.append(STD_LIST, it.second);
    // The whole table goes out as one page, marked final so the lister has no next page to ask
    // for.
    page.set(STD_FINAL, true);
    return page;
  }
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    zl::message r;
    if (cmd == CTL_PUT) {
      zl::message d = req.get(kDev, zl::message());
      // An id not yet in the table starts as an empty message, so the merge stores d whole; for a
      // known id, fields absent from d keep their values.
      devs_[d.get(STD_ID, 0u)].merge(d);
    } else if (cmd == CTL_NOTIFY) {
      zl::message n = req.get(kDev, zl::message());
      // The code takes the place of the command in the notice, which is how one control command
      // can send both state and rename notices.
      n.set(SYS_CMD, req.get(zl::u32_id(2), 0u));
      sendNotify(n);
    } else if (cmd == CTL_SUBS) {
      r.set(zl::u32_id(1), unsigned(subscriptions().size()));
    } else {
      return Handler::cmdUnknown(req, cmd);
    }
    return r;
  }

 private:
  map<unsigned, zl::message> devs_;
};

[[noreturn]] void runNetwork() {
  // Ends this process after 30 s even if the test process dies before it can stop it.
  alarm(30);
  setenv("ZL_SERVICE", std::to_string(kNet).c_str(), 1);
  zl::Looper loop;
  Devices d;
  loop.addHandler(0, &d);
  loop.run();
  // Leaves without running the exit handlers and static destructors copied from the test process.
  _exit(0);
}

// A zero index, null name or zero flags leaves that field out, which is how partial notices are
// built. Flags default to 0x500, so a notice without flags must pass 0 explicitly.
zl::message device(unsigned id, unsigned index, const char* name, unsigned flags = 0x500) {
  zl::message m;
  m.set(STD_ID, id);
  if (index) m.set(kIndex, index);
  if (name) m.set(kName, name);
  if (flags) m.set(kFlags, flags);
  return m;
}

class DevMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the service does not start, SetUp returns here with loop_ and mirror_ still null;
    // TearDown still runs, and its deletes then do nothing.
    ASSERT_NO_FATAL_FAILURE(
        testsupport::startBusService("/tmp/qmsg-devm-XXXXXX", kNet, kSelf, runNetwork, 5000, root_, pid_));
    loop_ = new zl::Looper();
    loop_->addHandler(9, &client_);
    mirror_ = new zl::DeviceMirror(vector<unsigned>{kNet, 0});
    mirror_->setOnDeviceChange([this](const zl::message& d) {
      seen_.push_back(d.get(STD_ID, 0u));
      lastName_ = d.get(kName, string()).c_str();
    });
    mirror_->setOnInterfaceChange([this](unsigned id, unsigned index, const zl::message&) {
      moves_.push_back({id, index});
    });
    loop_->addHandler(100, mirror_);
  }
  void TearDown() override {
    // The mirror goes before the loop it was added to. client_ is a member and outlives both.
    delete mirror_;
    delete loop_;
    testsupport::stopBusService(pid_, root_);
  }
  template <class F>
  bool pumpUntil(F cond, int ms = 3000) {
    return testsupport::pumpUntil(*loop_, cond, ms);
  }
  // The message is taken by value, so setting the destination does not touch the caller's copy.
  zl::message ask(unsigned cmd, zl::message m = zl::message()) {
    m.set(SYS_TO, vector<unsigned>{kNet, 0});
    return client_.exchangeCmd(m, cmd, 3000);
  }
  void put(const zl::message& d) {
    zl::message m;
    m.set(kDev, d);
    ASSERT_FALSE(zl::isError(ask(CTL_PUT, m)));
  }
  void notice(const zl::message& d, unsigned code = zl::DeviceMirror::CODE_STATE) {
    zl::message m;
    m.set(kDev, d);
    m.set(zl::u32_id(2), code);
    ASSERT_FALSE(zl::isError(ask(CTL_NOTIFY, m)));
  }
  // The default 99 keeps a failed query from passing for 0 or 2 subscriptions, the counts the
  // tests wait for.
  unsigned subs() { return ask(CTL_SUBS).get(zl::u32_id(1), 99u); }

  std::string root_;
  pid_t pid_ = -1;
  zl::Looper* loop_ = nullptr;
  zl::Handler client_;
  zl::DeviceMirror* mirror_ = nullptr;
  std::vector<unsigned> seen_;
  std::string lastName_;
  std::vector<std::pair<unsigned, unsigned>> moves_;
};

TEST_F(DevMirrorTest, FollowsStateAndRenameNotices) {
  mirror_->subscribe();
  // Waits for the subscriptions to reach the service first, since a notice sent earlier would have
  // no subscriber.
  ASSERT_TRUE(pumpUntil([&] { return subs() == 2; })) << "both notice codes";

  notice(device(4, 7, "ether1"));
  ASSERT_TRUE(pumpUntil([&] { return seen_.size() == 1; }));
  EXPECT_EQ(mirror_->devid2ifindex(4), 7u);
  EXPECT_EQ(mirror_->ifindex2devid(7), 4u);
  ASSERT_EQ(moves_.size(), 1u);
  EXPECT_EQ(moves_[0], std::make_pair(4u, 7u));

  // A rename carries the name only: the index and flags stay, and no
  // interface change is reported.
  notice(device(4, 0, "wan", 0), zl::DeviceMirror::CODE_RENAME);
  ASSERT_TRUE(pumpUntil([&] { return seen_.size() == 2; }));
  EXPECT_EQ(lastName_, "wan");
  ASSERT_NE(mirror_->devid2msg(4), nullptr);
  EXPECT_EQ(mirror_->devid2msg(4)->get(kFlags, 0u), 0x500u);
  EXPECT_EQ(moves_.size(), 1u);

  // A new index moves the maps.
  notice(device(4, 9, nullptr, 0));
  ASSERT_TRUE(pumpUntil([&] { return moves_.size() == 2; }));
  EXPECT_EQ(moves_[1], std::make_pair(4u, 9u));
  // The old index must be released as well as the new one entered: after the move from 7 to 9,
  // looking up 7 finds no device.
  EXPECT_EQ(mirror_->ifindex2devid(7), unsigned(zl::DeviceMirror::NO_DEVICE));
  EXPECT_EQ(mirror_->ifindex2devid(9), 4u);

  // Removal drops it; the interface callback hears index 0.
  zl::message gone;
  gone.set(STD_ID, 4u);
  gone.set(STD_REMOVED, 1u);
  notice(gone);
  ASSERT_TRUE(pumpUntil([&] { return moves_.size() == 3; }));
  EXPECT_EQ(moves_[2], std::make_pair(4u, 0u));
  EXPECT_EQ(mirror_->devid2msg(4), nullptr);

  // Notices from anyone else are ignored.
  zl::message forged = device(5, 3, "forged");
  // Sent straight to the mirror's own address by client_, so it has the right code and fields but
  // does not come from the network service.
  forged.set(SYS_TO, vector<unsigned>{kSelf, 100});
  client_.sendCmd(forged, zl::DeviceMirror::CODE_STATE);
  // The condition is never true, so this pumps the full 100 ms, giving the message time to arrive
  // before its absence is checked.
  pumpUntil([] { return false; }, 100);
  EXPECT_EQ(mirror_->devid2msg(5), nullptr);

  mirror_->cleanup();
  ASSERT_TRUE(pumpUntil([&] { return subs() == 0; }));
}

TEST_F(DevMirrorTest, FetchesListsAndFilters) {
  put(device(1, 11, "lan"));
  put(device(2, 12, "wan"));
  put(device(3, 13, "other"));
  mirror_->setFilter([](const zl::message& d) { return d.get(STD_ID, 0u) != 3; });

  // This test never subscribes, and put stores quietly, so what reaches the mirror comes from its
  // own fetches.
  mirror_->updateAsync(2);
  mirror_->updateAsync(42);  // not listed: the copy stays as it is
  // Both fetches must finish, the refused one too; an error reply that left its request pending
  // would time out here.
  ASSERT_TRUE(pumpUntil([&] { return !mirror_->pending(); }));
  EXPECT_EQ(seen_, std::vector<unsigned>{2});
  EXPECT_EQ(mirror_->size(), 1u);

  mirror_->refreshAsync();
  ASSERT_TRUE(pumpUntil([&] { return !mirror_->pending(); }));
  EXPECT_EQ(mirror_->size(), 2u) << "the filter keeps device 3 out";
  EXPECT_EQ(mirror_->devid2ifindex(1), 11u);
  // An absent device gives index 0 in one direction and NO_DEVICE in the other.
  EXPECT_EQ(mirror_->devid2ifindex(3), 0u);
  EXPECT_EQ(mirror_->ifindex2devid(13), unsigned(zl::DeviceMirror::NO_DEVICE));

  // A fetch still in flight at cleanup never lands.
  mirror_->updateAsync(1);
  // Called before the loop is pumped again, so the reply to updateAsync(1) cannot have been
  // handled yet. Cleanup also empties the mirror, as the final size shows.
  mirror_->cleanup();
  size_t before = seen_.size();
  pumpUntil([] { return false; }, 200);
  EXPECT_EQ(seen_.size(), before);
  EXPECT_EQ(mirror_->size(), 0u);
}

}  // namespace
