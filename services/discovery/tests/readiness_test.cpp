// The program's handlers on a loop in this process, with the interface
// records handed to the interface manager directly: sending under a bond
// waits for the bond to name the interface an active member, and frames
// for an interface under a mesh interface go to the mesh driver. Neither
// driver exists here; both are reached through the device ioctl's test hook.
#include <gtest/gtest.h>

#include <net/if.h>

#include <future>
#include <string>
#include <vector>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/kernel_if.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/discovery/main_handler.h"
#include "services/discovery/tests/disc_env.h"

namespace {

using namespace disctest;

// What the fake drivers answer and saw.
struct Drivers {
  std::vector<std::string> members;  // the bond's members by index
  uint8_t state = 0;                 // byte 22 of the member record
  bool bondFails = false;
  std::vector<std::vector<uint8_t>> meshRecords;
  std::string meshDevice;
} drivers;

bool fakeDrivers(const char* name, void* data, unsigned long request) {
  uint8_t* rec = static_cast<uint8_t*>(data);
  if (request == 0x8993) {
    uint32_t index;
    memcpy(&index, rec, 4);
    if (drivers.bondFails || index >= drivers.members.size()) return false;
    memset(rec + 4, 0, 24);
    memcpy(rec + 4, drivers.members[index].c_str(), drivers.members[index].size());
    rec[22] = drivers.state;
    return true;
  }
  if (request == 0x89F7) {
    drivers.meshDevice = name;
    drivers.meshRecords.push_back(std::vector<uint8_t>(rec, rec + 532));
    return true;
  }
  return false;
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
    char tmpl[] = "/tmp/discovery-inproc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("OMBRELIX_ROOT", dir_.c_str(), 1);
    setenv("ZL_SERVICE", "10", 1);
    drivers = Drivers();
    zl::setIfreqDataHook(fakeDrivers);
    loop_ = new zl::Looper;
    ifm_ = new InterfaceManager;
    loop_->addHandler(5000, ifm_);
    table_ = new NeighbourTable;
    packer_ = new PackerTable;
    main_ = new MainHandler(loop_->runner(), *ifm_, *table_, *packer_);
    loop_->addHandler(0, main_);
    loop_->addHandler(1, table_);
    loop_->addHandler(2, packer_);
    Discovery& d = main_->discovery();
    d.id.identity = "inproc";
    d.id.haveIdentity = d.id.haveBoard = d.id.haveSystemId = true;
    DiscSettings s;
    s.protocols = 2;  // LLDP only
    s.voiceVlan = 0xffffffffu;
    d.settings = s;
    d.applySettings(s, true);
  }
  void TearDown() override {
    if (loop_) {
      loop_->removeHandler(0);
      delete main_;
      loop_->removeHandler(2);
      delete packer_;
      loop_->removeHandler(1);
      delete table_;
      loop_->removeHandler(5000);
      delete ifm_;
      delete loop_;
    }
    zl::setIfreqDataHook(nullptr);
    unsetenv("ZL_SERVICE");
    if (!dir_.empty()) netns::runWait({"/bin/rm", "-rf", dir_});
  }

  // An interface record as the network service sends it.
  void netdev(uint32_t id, uint32_t kind, const char* kname, uint32_t master, uint32_t kindex = 0xffffffffu) {
    zl::message m;
    m.set(STD_ID, id);
    m.set(zl::u32_id(0x10001), kind);
    m.set(zl::u32_id(0x10003), 0x80440u);
    m.set(zl::string_id(0x10006), kname);
    m.set(zl::string_id(0x10005), kname);
    m.set(zl::u32_id(0x10004), kindex);
    std::vector<uint8_t> mac = macOf("dnsv0");
    if (kindex != 0xffffffffu) m.set(zl::raw_id(1001), vector<unsigned char>(mac.data(), mac.data() + 6));
    m.set(zl::u32_id(0x1001e), master);
    m.set(zl::u32_array_id(0x1003c), vector<uint32_t>{1, 0, 0, 0, 0, 0, 0, 0});
    ifm_->onNetMsg(m);
  }
  void run(int ms) {
    for (int t = 0; t < ms; t += 20) loop_->runner().runOnce(20);
  }
  // ether (id 2, dnsv0) under a master of `kind` (id 1); the chassis MAC fixed.
  void underMaster(uint32_t kind, const char* masterName) {
    netdev(1, kind, masterName, 0xffffffffu);
    netdev(2, 1, "dnsv0", 1, if_nametoindex("dnsv0"));
    ASSERT_NE(main_->discovery().entry(2), nullptr);
    EXPECT_EQ(main_->discovery().entry(1), nullptr) << "a master with members gets no entry";
    run(2300);
  }
  // LLDPDUs of ours reaching the peer while the interface's tick runs.
  size_t lldpdusOnTick() {
    auto seen = std::async(std::launch::async, [this] { return capture(peer_.holder(), "dnsv1", 0x88cc, 1200, 4); });
    usleep(300000);
    main_->discovery().tickOne(2);
    run(100);
    return seen.get().size();
  }

  netns::PeerNetns peer_;
  std::string dir_;
  zl::Looper* loop_ = nullptr;
  InterfaceManager* ifm_ = nullptr;
  NeighbourTable* table_ = nullptr;
  PackerTable* packer_ = nullptr;
  MainHandler* main_ = nullptr;
};

TEST_F(InProcess, SendingUnderABondWaitsForAnActiveMember) {
  underMaster(40, "bond0");
  struct Case {
    std::vector<std::string> members;
    uint8_t state;
    bool fails;
    bool sent;
  } cases[] = {
      {{"dnsv0"}, 0, false, true},
      {{"eth9", "dnsv0"}, 0, false, true},  // found at index 1
      {{"dnsv0"}, 1, false, false},         // a backup member
      {{"eth9"}, 0, false, false},          // not a member
      {{"dnsv0"}, 0, true, false},          // the query fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members.back() + " state " + std::to_string(c.state) + (c.fails ? " failing" : ""));
    drivers.members = c.members;
    drivers.state = c.state;
    drivers.bondFails = c.fails;
    EXPECT_EQ(lldpdusOnTick() > 0, c.sent);
    EXPECT_NE(main_->discovery().entry(2), nullptr) << "the entry stays";
  }
}

TEST_F(InProcess, FramesUnderAMeshGoToTheDriverWhole) {
  underMaster(46, "mesh0");
  main_->discovery().tickOne(2);
  ASSERT_FALSE(drivers.meshRecords.empty());
  EXPECT_EQ(drivers.meshDevice, "mesh0");
  const std::vector<uint8_t>& rec = drivers.meshRecords.back();
  uint32_t code, kindex, len, total;
  memcpy(&code, &rec[0], 4);
  memcpy(&kindex, &rec[4], 4);
  memcpy(&len, &rec[8], 4);
  memcpy(&total, &rec[520], 4);
  EXPECT_EQ(code, 16u);
  EXPECT_EQ(kindex, if_nametoindex("dnsv0"));
  EXPECT_EQ(total, len + 4);
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 12, rec.begin() + 18),
            (std::vector<uint8_t>{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}));
  EXPECT_EQ(rec[12 + len - 2], 0);  // the End TLV closes the frame
  EXPECT_EQ(rec[12 + len - 1], 0);
  // A frame that the record cannot hold is not sent, not cut.
  zl::message big;
  big.set(zl::u32_id(2), 2u);
  std::vector<unsigned char> one = {0x0a, 0xff};  // System Name, 255 bytes, twice
  one.insert(one.end(), 255, 'n');
  std::vector<unsigned char> two = one;
  two.insert(two.end(), one.begin(), one.end());
  big.set(zl::raw_id(4), vector<unsigned char>(two.data(), two.data() + two.size()));
  ASSERT_FALSE(zl::isError(main_->discovery().setInterfaceOptions(big)));
  size_t before = drivers.meshRecords.size();
  main_->discovery().tickOne(2);
  EXPECT_EQ(drivers.meshRecords.size(), before);
}

}  // namespace
