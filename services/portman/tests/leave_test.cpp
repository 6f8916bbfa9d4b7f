// When the real portman leaves by itself (idle leaving on): with at most 4
// ports, no port marked in use and no owned /dev/ttyUSB port it leaves after
// 20 s without requests; otherwise, and for good once a device was slow to
// open, it stays. Managers that should stay run beside a control manager
// with 3 idle ports started after them: once the control has left, each of
// them has been idle at least as long.
#include <time.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/portman/tests/portman_env.h"

namespace {

using pmtest::Env;
using pmtest::field;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::vector<std::string> names(const char* stem, unsigned n) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

// A manager on its own root with idle leaving on; with `seam` its ports go
// through the tty stand-in (open delays).
bool startLeaving(Env& env, const std::vector<std::string>& ports, bool seam = false) {
  if (!env.setUp(ports)) return false;
  env.extraEnv.push_back("ZL_NOLEAVE=0");
  if (seam) {
    std::string list;
    for (const std::string& p : ports) list += env.dev(p) + " ";
    env.extraEnv.push_back("OMB_KSTUB_TTY=" + list);
  }
  return env.startPortman();
}

// Waits for the manager to leave by itself; the seconds it took from `since`
// (negative when it is still running).
double leftAfter(Env& env, double since, int ms = 120000) {
  if (!pmtest::waitFor([&] { return !env.running(); }, ms)) return -1;
  return now() - since;
}

const double kLeaveSeconds = 20;  // setupLeave(2000): 2000 ticks of 10 ms
// The earliest accepted leave: a shorter delay than 20 s is a fault.
const double kEarliest = kLeaveSeconds - 3;
// How much later than the control a manager that had armed leaving too would
// be seen to have left (scheduling on a loaded machine).
const unsigned kMarginMs = 6000;

TEST(Leave, ThreeIdlePortsLeaveAfterTwentySecondsFiveNeverArm) {
  Env five, three;
  ASSERT_TRUE(startLeaving(five, names("ttyS", 5))) << five.why;
  ASSERT_EQ(field(five.zcon({"52,1", "getcount"}), "STD_COUNT u32"), "5");
  ASSERT_TRUE(startLeaving(three, names("ttyS", 3))) << three.why;
  double t0 = now();
  double took = leftAfter(three, t0);
  ASSERT_GT(took, 0) << "3 idle ports: the manager did not leave\n" << three.log();
  EXPECT_GE(took, kEarliest) << "left too early";
  EXPECT_NE(three.log().find("exit\n"), std::string::npos) << three.log();
  usleep(kMarginMs * 1000);
  EXPECT_TRUE(five.running()) << "5 ports: the manager left\n" << five.log();
}

// This process as bus service 24 on `env`'s root, holding channels of the
// manager there with the in-use mark.
class Holder : public zl::Handler {
 public:
  explicit Holder(Env& env) {
    setenv("OMBRELIX_ROOT", env.root.c_str(), 1);
    setenv("ZL_SERVICE", "24", 1);
    loop_ = new zl::Looper();
    unsetenv("ZL_SERVICE");
    loop_->addHandler(1, this);
  }
  ~Holder() override {
    loop_->removeHandler(1);
    delete loop_;
    unsetenv("OMBRELIX_ROOT");
  }
  // Command 1 (acquire, marked in use, as "holder") or 2 (release) of port `id`.
  zl::message toPort(unsigned cmd, uint32_t id) {
    zl::message m;
    vector<uint32_t> to;
    to.push_back(52);
    to.push_back(1);
    m.set(SYS_TO, to);
    m.set(STD_ID, id);
    if (cmd == 1) {
      m.set(zl::string_id(2), "holder");
      m.set(zl::bool_id(26), true);
    }
    return exchangeCmd(m, cmd, 6000);
  }

 private:
  zl::Looper* loop_ = nullptr;
};

TEST(Leave, InUseOwnedUsbPortAndSlowDeviceKeepTheManager) {
  Env inUse, usb, slow, control;
  ASSERT_TRUE(startLeaving(inUse, names("ttyS", 3))) << inUse.why;
  ASSERT_TRUE(startLeaving(usb, {"ttyUSB0", "ttyS1"})) << usb.why;
  ASSERT_TRUE(startLeaving(slow, {"ttyS0"}, true)) << slow.why;

  // An owner of a /dev/ttyUSB port without the in-use mark keeps its channel
  // after its zcon run has gone.
  int rc = -1;
  usb.zcon({"52,1", "1", "u32:STD_ID=1", "str:2=ppp"}, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(field(usb.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "0x2 str"), "\"ppp\"");

  // A device that takes 2.5 s to open, seen once.
  std::string state = slow.root + "/ram/kstub/tty" + slow.dev("ttyS0");
  pmtest::writeText(state, "open_delay_ms 2500\n");
  slow.zcon({"52,1", "setobj", "u32:STD_ID=1", "u32:3=19200"});

  // This process holds a channel of inUse with the in-use mark, connected
  // to that manager as service 24 for the whole test.
  Holder* h = new Holder(inUse);
  EXPECT_FALSE(zl::isError(h->toPort(1, 2)));
  EXPECT_EQ(field(inUse.zcon({"52,1", "getobj", "u32:STD_ID=2"}), "0x2 str"), "\"holder\"");

  ASSERT_TRUE(startLeaving(control, names("ttyS", 3))) << control.why;
  double took = leftAfter(control, now());
  ASSERT_GT(took, 0) << "control did not leave\n" << control.log();
  usleep(kMarginMs * 1000);
  EXPECT_NE(slow.log().find("slow device, responded after 2"), std::string::npos) << slow.log();
  EXPECT_TRUE(inUse.running()) << "a port marked in use: the manager left\n" << inUse.log();
  EXPECT_TRUE(usb.running()) << "an owned ttyUSB port: the manager left\n" << usb.log();
  EXPECT_TRUE(slow.running()) << "after a slow device: the manager left\n" << slow.log();

  delete h;
}

TEST(Leave, ReleaseOrDisconnectOfTheInUseHolderArmsLeavingAgain) {
  Env released, disconnected;
  ASSERT_TRUE(startLeaving(released, names("ttyS", 2))) << released.why;
  ASSERT_TRUE(startLeaving(disconnected, names("ttyS", 2))) << disconnected.why;
  int rc = -1;
  // Acquired in use by a zcon run, which then goes: its disconnection frees
  // the channel.
  disconnected.zcon({"52,1", "1", "u32:STD_ID=1", "str:2=remote-access", "bool:26=true"}, &rc);
  ASSERT_EQ(rc, 0);
  double tDisc = 0;
  EXPECT_TRUE(pmtest::waitFor(
      [&] { return field(disconnected.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "0x2 str") == "\"\""; }, 10000));
  tDisc = now();

  // Acquired in use and released by this process as service 24.
  Holder* h = new Holder(released);
  EXPECT_FALSE(zl::isError(h->toPort(1, 1)));
  EXPECT_FALSE(zl::isError(h->toPort(2, 1)));
  double tRel = now();

  double took = leftAfter(released, tRel);
  EXPECT_GT(took, 0) << "released: the manager did not leave\n" << released.log();
  if (took > 0) {
    EXPECT_GE(took, kEarliest);
  }
  took = leftAfter(disconnected, tDisc);
  EXPECT_GT(took, 0) << "disconnected: the manager did not leave\n" << disconnected.log();

  delete h;
}

}  // namespace
