// The kernel log end to end: records injected through the channel stand-in
// reach the real logservice's memory buffer; interface lines get their names
// from a network service played by the test.
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/kstub/kchan.h"
#include "platform/qmsg/runner.h"
#include "services/logservice/tests/service_helpers.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// One kernel-log record: ten topic slots, the text length, the text.
void addRecord(Bytes& d, std::initializer_list<uint32_t> topics, const std::string& text) {
  size_t at = d.size();
  d.resize(at + 44 + text.size());
  unsigned i = 0;
  for (uint32_t t : topics) memcpy(&d[at + 4 * i++], &t, 4);
  uint32_t n = uint32_t(text.size());
  memcpy(&d[at + 40], &n, 4);
  memcpy(&d[at + 44], text.data(), text.size());
}

// [20,0] of the network service: the interface table the logging service
// reads names from.
class FakeInterfaces : public zl::Handler {
 public:
  std::vector<zl::message> objects;
  zl::message cmdGetAll(const zl::message&) override {
    zl::message r;
    for (const zl::message& o : objects) r.append(STD_LIST, o);
    return r;
  }
  static zl::message iface(unsigned id, unsigned index, const char* name) {
    zl::message o;
    o.set(STD_ID, id);
    o.set(zl::u32_id(0x10004), index);
    o.set(zl::string_id(0x10006), name);
    return o;
  }
};

class KernelLogTest : public lstest::ServiceFixture {
 protected:
  void TearDown() override {
    unsetenv("OMB_KSTUB");
    ServiceFixture::TearDown();
  }
  void inject(const Bytes& d) { ASSERT_TRUE(kstub::inject(kstub::KERNEL_LOG, d.data(), d.size())) << strerror(errno); }
  bool hasLine(const std::string& text) {
    std::vector<std::string> l = lines();
    return std::find(l.begin(), l.end(), text) != l.end();
  }
  // Serves this process's bus (the fake network service) until cond holds.
  bool pump(const std::function<bool()>& cond, int ms = 5000) { return lstest::pumpUntil(*zl::getRunner(), cond, ms); }
};

TEST_F(KernelLogTest, InjectedRecordsReachTheMemoryBuffer) {
  setenv("OMB_KSTUB", "inject", 1);
  start();
  Bytes d;
  addRecord(d, {1}, "eth0: link becomes ready");
  addRecord(d, {3, 0, 77}, "usb 1-1: device descriptor read error");  // 0 ends the list: [3]
  addRecord(d, {9, 9, 9, 9, 9, 9, 9, 9, 9, 1}, "ten topics");
  addRecord(d, {1}, "");
  Bytes cut;
  addRecord(cut, {1}, "cut short");
  d.insert(d.end(), cut.begin(), cut.end() - 3);  // an incomplete last record is dropped
  inject(d);
  ASSERT_TRUE(lstest::waitFor([&] { return hasLine("ten topics"); })) << output();
  std::vector<std::string> l = lines();
  std::vector<std::string> want = {"eth0: link becomes ready", "usb 1-1: device descriptor read error",
                                   "ten topics", ""};
  std::vector<std::string> got;
  for (const std::string& s : l)
    if (std::find(want.begin(), want.end(), s) != want.end() || s == "cut short") got.push_back(s);
  EXPECT_EQ(got, want);
  // Topics went with the lines: [3] is an error line.
  for (const zl::message& m : getAll(4)) {
    if (m.get(zl::string_id(3)) != "usb 1-1: device descriptor read error") continue;
    vector<uint32_t> topics = m.get(zl::u32_array_id(4));
    EXPECT_EQ(std::vector<uint32_t>(topics.begin(), topics.end()), std::vector<uint32_t>{3});
  }
  EXPECT_NE(output().find("kernel log2: eth0: link becomes ready"), std::string::npos);

  // Records that are not from the kernel's format at all do no harm.
  inject(Bytes(7, 0xff));
  Bytes huge;
  addRecord(huge, {1}, "x");
  uint32_t lie = 5000;
  memcpy(&huge[40], &lie, 4);
  inject(huge);
  Bytes after;
  addRecord(after, {1}, "still running");
  inject(after);
  EXPECT_TRUE(lstest::waitFor([&] { return hasLine("still running"); })) << output();
}

TEST_F(KernelLogTest, InterfaceLinesGetNames) {
  setenv("OMB_KSTUB", "inject", 1);
  setenv("ZL_SERVICE", "20", 1);
  loop_ = new zl::Looper();
  unsetenv("ZL_SERVICE");
  FakeInterfaces* ifs = new FakeInterfaces;
  ifs->objects.push_back(FakeInterfaces::iface(7, 10, "ether1"));
  loop_->addHandler(0, ifs);
  start();

  Bytes d;
  addRecord(d, {9, 1}, "*0000000a link up");
  inject(d);
  // The first interface line starts the table: the service subscribes and reads it.
  ASSERT_TRUE(pump([&] { return ifs->subscriptions().size() >= 2; })) << output();
  ASSERT_TRUE(pump([&] { return hasLine("ether1 link up"); }, 5000)) << output();

  // An index not known yet waits until a notice names it.
  Bytes late;
  addRecord(late, {9, 1}, "*0000000Bcarrier lost");
  addRecord(late, {9, 1}, "*short");  // no eight digits: routed unchanged
  inject(late);
  ASSERT_TRUE(pump([&] { return hasLine("*short"); })) << output();
  EXPECT_FALSE(hasLine("carrier lost"));
  zl::message notice = FakeInterfaces::iface(8, 11, "ether2");
  notice.set(SYS_CMD, uint32_t(0x10004));
  ifs->sendNotify(notice);
  EXPECT_TRUE(pump([&] { return hasLine("ether2carrier lost"); })) << output();

  // A renamed interface: later lines take the new name.
  notice = FakeInterfaces::iface(7, 10, "wan");
  notice.set(SYS_CMD, uint32_t(0x10003));
  ifs->sendNotify(notice);
  pump([] { return false; }, 200);
  Bytes again;
  addRecord(again, {9, 1}, "*0000000a: down");
  inject(again);
  EXPECT_TRUE(pump([&] { return hasLine("wan: down"); })) << output();
  loop_->removeHandler(0);
  delete ifs;
}

TEST_F(KernelLogTest, ChannelsThatAreNotSetUpDoNotStopTheService) {
  // No stand-in configured on a kernel without the channels: warnings, and
  // the log socket still works.
  unsetenv("OMB_KSTUB");
  start();
  write({1, 0}, {"from a service"});
  EXPECT_TRUE(lstest::waitFor([&] { return hasLine("from a service"); })) << output();
  EXPECT_NE(output().find("running without the packet log"), std::string::npos) << output();
  EXPECT_NE(output().find("running without the kernel log"), std::string::npos) << output();
  EXPECT_FALSE(kstub::inject(kstub::KERNEL_LOG, "x", 1));
}

}  // namespace
