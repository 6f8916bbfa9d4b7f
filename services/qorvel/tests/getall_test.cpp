// The server's connection table read page by page over the bus: 30 open
// control connections give a first page of 20 objects (whatever limit above
// 20 is asked, and for limit 0) with the next id as cookie, then the last
// 10 without one; a smaller limit is kept; a cookie naming a connection that
// is gone gives an empty list. Each page is one bus request of this process
// (zcon would follow the pages itself).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/qorvel/tests/qorvel_env.h"

using namespace qvtest;

namespace {

const unsigned kConns = 30;

struct Page {
  bool error = true;
  std::vector<uint32_t> ids;
  bool hasCookie = false;
  uint32_t cookie = 0;
};

class QorvelGetAll : public QorvelEnv {
 protected:
  void SetUp() override {
    QorvelEnv::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server_->qorvel(0));
    ASSERT_TRUE(server_->zcon({"29,1", "set", "bool:2=false"}).ok());
    setenv("OMBRELIX_ROOT", server_->root().c_str(), 1);
    setenv("ZL_SERVICE", "", 1);
    loop_ = new zl::Looper;
  }
  void TearDown() override {
    closeAll();
    delete loop_;
    loop_ = nullptr;
    unsetenv("ZL_SERVICE");
    unsetenv("OMBRELIX_ROOT");
    QorvelEnv::TearDown();
  }

  // One CMD_GETALL to [29,1]; limit and cookie only when given (>= 0).
  Page page(long long limit, long long cookie = -1) {
    zl::message req;
    req.set(SYS_TO, vector<uint32_t>{29, 1});
    if (limit >= 0) req.set(STD_LIMIT, uint32_t(limit));
    if (cookie >= 0) req.set(STD_COOKIE, uint32_t(cookie));
    zl::message r = loop_->exchangeCmd(req, CMD_GETALL, 10000);
    Page p;
    if (zl::isError(r)) return p;
    p.error = false;
    if (const vector<zl::message>* list = r.find(STD_LIST))
      for (const zl::message& o : *list) p.ids.push_back(o.get(STD_ID, 0u));
    if (const uint32_t* c = r.find(STD_COOKIE)) {
      p.hasCookie = *c != 0xffffffffu;
      p.cookie = *c;
    }
    return p;
  }

  // Opens `n` control connections and waits for each one's hello, so the
  // server holds a connection object for every one.
  bool openConns(unsigned n) {
    for (unsigned i = 0; i < n; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(2000);
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return false;
      }
      fds_.push_back(fd);
      unsigned char hello[4];
      size_t have = 0;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (have < sizeof hello && std::chrono::steady_clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t r = recv(fd, hello + have, sizeof hello - have, 0);
        if (r <= 0) return false;
        have += size_t(r);
      }
      if (have != sizeof hello) return false;
    }
    return true;
  }
  void closeAll() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

  zl::Looper* loop_ = nullptr;
  std::vector<int> fds_;
};

bool ascending(const std::vector<uint32_t>& v) {
  for (size_t i = 1; i < v.size(); i++)
    if (v[i - 1] >= v[i]) return false;
  return true;
}

TEST_F(QorvelGetAll, PagesHoldAtMostTwentyConnections) {
  // A connection that does not negotiate is dropped after 10 s; a round
  // whose pages took longer than that (a slow machine) is done again with
  // fresh connections.
  bool checked = false;
  for (int round = 0; round < 4 && !checked; round++) {
    closeAll();
    ASSERT_TRUE(waitUntil([&] {
      Page p = page(-1);
      return !p.error && p.ids.empty();
    }));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(openConns(kConns)) << slurp(server_->log());

    Page first = page(50);
    Page rest = page(50, first.hasCookie ? (long long)first.cookie : 0);
    Page noLimit = page(-1);
    Page zero = page(0);
    Page seven = page(7);
    auto took = std::chrono::steady_clock::now() - start;
    if (took > std::chrono::seconds(8)) continue;
    checked = true;

    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.ids.size(), 20u);
    EXPECT_TRUE(ascending(first.ids));
    ASSERT_TRUE(first.hasCookie);
    ASSERT_FALSE(rest.error);
    EXPECT_EQ(rest.ids.size(), kConns - 20);
    EXPECT_FALSE(rest.hasCookie);
    ASSERT_FALSE(rest.ids.empty());
    // The cookie is the first id of the next page, and the two pages hold
    // every connection once, in id order.
    EXPECT_EQ(first.cookie, rest.ids[0]);
    std::vector<uint32_t> all = first.ids;
    all.insert(all.end(), rest.ids.begin(), rest.ids.end());
    EXPECT_TRUE(ascending(all));
    EXPECT_EQ(all.size(), size_t(kConns));

    EXPECT_EQ(noLimit.ids, first.ids);
    EXPECT_EQ(noLimit.cookie, first.cookie);
    EXPECT_EQ(zero.ids, first.ids);
    EXPECT_EQ(zero.cookie, first.cookie);
    ASSERT_EQ(seven.ids.size(), 7u);
    EXPECT_EQ(seven.ids, std::vector<uint32_t>(first.ids.begin(), first.ids.begin() + 7));
    ASSERT_TRUE(seven.hasCookie);
    EXPECT_EQ(seven.cookie, first.ids[7]);

    // Once the connections are closed their ids are gone: a page from one
    // of them is empty.
    closeAll();
    ASSERT_TRUE(waitUntil([&] {
      Page p = page(-1);
      return !p.error && p.ids.empty();
    })) << slurp(server_->log());
    Page gone = page(50, first.cookie);
    ASSERT_FALSE(gone.error);
    EXPECT_TRUE(gone.ids.empty());
    EXPECT_FALSE(gone.hasCookie);
  }
  EXPECT_TRUE(checked) << "every round took longer than the negotiation time";
}

}  // namespace
