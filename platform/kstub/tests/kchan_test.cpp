// Channel stand-in: configuration, the injector and the kernel-sender rule.
#include "platform/kstub/kchan.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/qmsg/runner.h"

namespace {

class KchanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kstub-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    unsetenv("OMB_KSTUB");
  }
  void TearDown() override {
    unsetenv("OMB_KSTUB");
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Runs loop passes until the channel has a datagram (2 s at most).
  ssize_t receive(int fd, unsigned char* buf, size_t len) {
    for (int i = 0; i < 200; ++i) {
      zl::getRunner()->runOnce(10);
      ssize_t n = kstub::recvKernel(fd, buf, len);
      if (n != 0) return n;
    }
    return 0;
  }
  std::string root_;
};

TEST_F(KchanTest, NotConfiguredIsAbsent) {
  for (int proto : {kstub::KERNEL_LOG, kstub::PACKET_LOG}) {
    kstub::Opened o = kstub::openChannel(proto);
    EXPECT_EQ(o.status, kstub::Opened::ABSENT) << proto;
    EXPECT_EQ(o.fd, -1);
  }
  // A word for the other channel only leaves this one absent.
  setenv("OMB_KSTUB", "nflog=3", 1);
  EXPECT_EQ(kstub::openChannel(kstub::KERNEL_LOG).status, kstub::Opened::ABSENT);
}

TEST_F(KchanTest, InjectedDatagramsPassUnchanged) {
  // The configuration file under the root; the environment is unset.
  std::string dir = root_ + "/zelu/etc";
  ASSERT_EQ(system(("mkdir -p " + dir + " && echo inject > " + dir + "/kstub").c_str()), 0);
  for (int proto : {kstub::KERNEL_LOG, kstub::PACKET_LOG}) {
    kstub::Opened o = kstub::openChannel(proto);
    ASSERT_EQ(o.status, kstub::Opened::STANDIN) << proto;
    unsigned max = proto == kstub::KERNEL_LOG ? kstub::KERNEL_LOG_MAX : kstub::PACKET_LOG_MAX;
    std::string big(max + 1, 'x'), full(max, 'y');
    ASSERT_TRUE(kstub::inject(proto, big.data(), big.size()));   // longer than the kernel sends: dropped
    ASSERT_TRUE(kstub::inject(proto, "abc", 3));
    ASSERT_TRUE(kstub::inject(proto, full.data(), full.size()));
    unsigned char buf[8192];
    ASSERT_EQ(receive(o.fd, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    ASSERT_EQ(receive(o.fd, buf, sizeof buf), ssize_t(max));
    kstub::closeChannel(o.fd);
    EXPECT_FALSE(zl::getRunner()->hasSocket(o.fd));
  }
}

TEST_F(KchanTest, FullPairHoldsDatagramsBack) {
  setenv("OMB_KSTUB", "inject", 1);
  kstub::Opened o = kstub::openChannel(kstub::KERNEL_LOG);
  ASSERT_EQ(o.status, kstub::Opened::STANDIN);
  // More than the pair holds, read only afterwards: every one arrives in order.
  const int count = 3000;
  unsigned char buf[2048];
  int got = 0;
  for (int i = 0; i < count; ++i) {
    std::string d = std::to_string(i) + std::string(900, '.');
    while (!kstub::inject(kstub::KERNEL_LOG, d.data(), d.size())) {
      // The injector's own queue is full: let the stand-in move some on.
      zl::getRunner()->runOnce(0);
    }
    zl::getRunner()->runOnce(0);
    if (i % 500 == 499) {
      for (ssize_t n; (n = kstub::recvKernel(o.fd, buf, sizeof buf)) > 0; ++got)
        ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), std::to_string(got).size()), std::to_string(got));
    }
  }
  for (int i = 0; i < 2000 && got < count; ++i) {
    zl::getRunner()->runOnce(1);
    for (ssize_t n; (n = kstub::recvKernel(o.fd, buf, sizeof buf)) > 0; ++got)
      ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), std::to_string(got).size()), std::to_string(got));
  }
  EXPECT_EQ(got, count);
  kstub::closeChannel(o.fd);
}

TEST(KernelSender, NetlinkDatagramsFromProcessesAreDropped) {
  // A user-space netlink sender on a protocol every kernel has: its message
  // must not count as the kernel's.
  int rx = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK, NETLINK_USERSOCK);
  int tx = socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  sockaddr_nl a = {};
  a.nl_family = AF_NETLINK;
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(sendto(tx, "forged", 6, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 6);
  unsigned char buf[64];
  EXPECT_EQ(kstub::recvKernel(rx, buf, sizeof buf), 0);
  EXPECT_EQ(recv(rx, buf, sizeof buf, MSG_DONTWAIT), -1);  // it was taken off the queue
  close(rx);
  close(tx);
}

}  // namespace
