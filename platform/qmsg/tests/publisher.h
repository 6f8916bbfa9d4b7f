// Test fixture of the client helpers: a publisher process (forked, service
// kPub) that holds a stored zl::ASecMap as handler 1, and this process as
// service kSelf with its own looper.
//
// Handler 2 of the publisher is a control handler:
//   CTL_FILL {1: count, 2: name length}  adds rows {kName, kValue = index}
//   CTL_DELAY {1: ms}                     delays the get-all and add replies
//                                         of handler 1 (made at once, sent late)
//   CTL_RELOAD                            sends a notice without STD_LIST
//   CTL_STATS -> {1: CMD_STOPGETALL count, 2: its last cookie,
//                 3: subscriptions of handler 1, 4: get-all pages served}
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/qmsg/asecmap.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "tests/support/bus_service.h"

namespace pubtest {

const unsigned kSelf = 210, kPub = 211;
const unsigned CTL_FILL = 0x501, CTL_DELAY = 0x502, CTL_RELOAD = 0x503, CTL_STATS = 0x504;
const zl::string_id kName(1);
const zl::u32_id kValue(2);
const zl::u32_id A1(1), A2(2), A3(3), A4(4);

inline vector<unsigned> table() { return vector<unsigned>{kPub, 1}; }
inline vector<unsigned> control() { return vector<unsigned>{kPub, 2}; }

// The publisher's table: replies of its commands may be held back.
class PubTable : public zl::ASecMap {
 public:
  PubTable() : ASecMap("/zelu/store/pub", 1, 100000) {}
  void handleCmd(const zl::message& msg, unsigned cmd) override {
    if (cmd == CMD_STOPGETALL) {
      ++stops;
      lastStop = msg.get(STD_COOKIE, 0xffffffffu);
    }
    if (cmd == CMD_GETALL) ++pages;
    if (!delayMs || cmd == CMD_DISCONNECTED) {
      ASecMap::handleCmd(msg, cmd);
      return;
    }
    // Answer now, deliver the reply later.
    zl::message reply;
    switch (cmd) {
      case CMD_GETALL: reply = cmdGetAll(msg); break;
      case CMD_ADDOBJ: reply = cmdAddObj(msg); break;
      default: ASecMap::handleCmd(msg, cmd); return;
    }
    zl::message req(msg);
    zl::getRunner()->addTimer((delayMs + 9) / 10, [this, req, reply]() { replyMessage(req, reply); });
  }
  unsigned delayMs = 0, stops = 0, lastStop = 0xffffffffu, pages = 0;
};

class Control : public zl::Handler {
 public:
  explicit Control(PubTable& t) : t_(t) {}
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    zl::message r;
    switch (cmd) {
      case CTL_FILL: {
        std::string name(req.get(A2, 1u), 'n');
        t_.setAutoStore(false);  // one store write for the lot
        for (unsigned i = 0, n = req.get(A1, 0u); i < n; ++i) {
          zl::PlainSecEntry* e = new zl::PlainSecEntry;
          e->fields().set(kName, name.c_str());
          e->fields().set(kValue, i);
          t_.add(e);
        }
        t_.setAutoStore(true);
        break;
      }
      case CTL_DELAY: t_.delayMs = req.get(A1, 0u); break;
      case CTL_RELOAD: {
        zl::message n;
        n.set(SYS_CMD, uint32_t(CMD_NOTIFY));
        t_.sendNotify(n);
        break;
      }
      case CTL_STATS:
        r.set(A1, t_.stops);
        r.set(A2, t_.lastStop);
        r.set(A3, unsigned(t_.subscriptions().size()));
        r.set(A4, t_.pages);
        break;
      default: return Handler::cmdUnknown(req, cmd);
    }
    return r;
  }

 private:
  PubTable& t_;
};

// Runs in the forked child; never returns.
[[noreturn]] inline void runPublisher() {
  alarm(30);  // never outlive a stuck test
  setenv("ZL_SERVICE", std::to_string(kPub).c_str(), 1);
  zl::Looper loop;
  PubTable t;
  t.init();
  Control c(t);
  loop.addHandler(1, &t);
  loop.addHandler(2, &c);
  loop.run();
  _exit(0);
}

class PublisherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        testsupport::startBusService("/tmp/qmsg-pub-XXXXXX", kPub, kSelf, runPublisher, 5000, root_, pid_));
    loop_ = new zl::Looper();
    loop_->addHandler(9, &client_);
  }
  void TearDown() override {
    delete loop_;
    testsupport::stopBusService(pid_, root_);
  }

  // Runs loop passes until cond() holds or ms pass; true when it holds.
  template <class F>
  bool pumpUntil(F cond, int ms = 3000) {
    return testsupport::pumpUntil(*loop_, cond, ms);
  }
  void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
  }

  // A waiting exchange with the publisher.
  zl::message ask(const vector<unsigned>& to, unsigned cmd, zl::message m = zl::message()) {
    m.set(SYS_TO, to);
    return client_.exchangeCmd(m, cmd, 3000);
  }
  void fill(unsigned count, unsigned nameLen = 1) {
    zl::message m;
    m.set(A1, count);
    m.set(A2, nameLen);
    ASSERT_FALSE(zl::isError(ask(control(), CTL_FILL, m)));
  }
  void delay(unsigned ms) {
    zl::message m;
    m.set(A1, ms);
    ASSERT_FALSE(zl::isError(ask(control(), CTL_DELAY, m)));
  }
  zl::message stats() { return ask(control(), CTL_STATS); }
  unsigned count() { return ask(table(), CMD_GETCOUNT).get(STD_COUNT, 0xffffffffu); }
  zl::message setRow(unsigned id, unsigned value) {
    zl::message m;
    m.set(STD_ID, id);
    m.set(kValue, value);
    return ask(table(), CMD_SETOBJ, m);
  }
  zl::message removeRow(unsigned id) {
    zl::message m;
    m.set(STD_ID, id);
    return ask(table(), CMD_REMOVEOBJ, m);
  }

  std::string root_;
  pid_t pid_ = -1;
  zl::Looper* loop_ = nullptr;
  zl::Handler client_;
};

}  // namespace pubtest
