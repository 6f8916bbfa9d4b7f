/*
 * Drives each requested speed test as a chain of timers and turns the measurements into display
 * text. begin() starts the pings and the first phase timer; nextPhase() then arms the following
 * one, has the root handler start a test, and schedules poll() and endPhase() for it. Replies land
 * in onPing() and onStats(), which only accumulate, while summary() does the averaging when a
 * client asks. Requests posted to the root handler share the single rootPost_ slot, so at most one
 * awaits its answer.
 */
#include "services/qorvel/speedtest.h"

#include <math.h>
#include <stdio.h>
#include <time.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/qorvel/client.h"
#include "services/qorvel/log.h"

namespace qorvel {

namespace {
const unsigned CMD_RESULT = 1, CMD_START_TEST = 2, CMD_STOP_TEST = 3;
const uint32_t PING_CMD = 0x70001;
// Both tables are indexed by phase_ - 1. Phase 1 takes 1 and 256, TCP and receive, which
// PHASE_NAME, indexed by phase_ itself, calls tcp download.
const uint32_t PHASE_PROTO[4] = {1, 1, 0, 0};
const uint32_t PHASE_DIR[4] = {256, 512, 256, 512};
const char* const PHASE_NAME[6] = {"ping", "tcp download", "tcp upload", "udp download", "udp upload", "done"};

uint32_t wallSeconds() { return uint32_t(time(nullptr)); }
}  // namespace

// Scales by thousands until the value lies between 1 and 1000 or the prefixes run out, so
// 941234567 with precision 0 becomes 941.2M and 0.0012 becomes 1.2m. Zero and negative values
// match neither branch and print without a prefix.
string num2unit(double v, int precision) {
  static const char* big[] = {"", "k", "M", "G", "T"};
  static const char* small[] = {"", "m", "u", "n"};
  int u = 0;
  const char* unit = "";
  if (v >= 1000) {
    while (v >= 1000 && u < 4) {
      v /= 1000;
      u++;
    }
    unit = big[u];
  } else if (v > 0 && v < 1) {
    while (v < 1 && u < 3) {
      v *= 1000;
      u++;
    }
    unit = small[u];
  }
  char buf[64];
  if (precision > 0) snprintf(buf, sizeof buf, "%.*g%s", precision, v, unit);
  else snprintf(buf, sizeof buf, "%.4g%s", v, unit);
  return string(buf);
}

SpeedTest::SpeedTest(SpeedTestHandler& owner, uint32_t id, const zl::message& req) : owner_(owner), id_(id) {
  server4_ = req.get(zl::be32_id(30), 0u);
  // An IPv4 server wins: the IPv6 address is read only when field 30 is absent or zero.
  if (!server4_)
    if (const IPAddr6* a = req.find(zl::addr6_id(46))) server6_ = *a;
  iface_ = req.get(zl::u32_id(47), 0u);
  user_ = req.get(zl::string_id(33), req.get(SYS_USER, string()));
  password_ = req.get(zl::string_id(34), string());
  duration_ = req.get(zl::u32_id(38), 10u);
  connections_ = req.get(zl::u32_id(45), 0u);
  start_ = wallSeconds();
  prefix_ = zl::str("SpeedTest%p-%u: ", static_cast<void*>(this), id);
}

SpeedTest::~SpeedTest() {
  // Done first, because the timer and reply callbacks capture this and must not run once the
  // members are gone.
  cancelAll();
  if (rootTest_ >= 0) {
    zl::message m = root(CMD_STOP_TEST);
    m.set(STD_ID, uint32_t(rootTest_));
    owner_.sendMessage(m);
  }
  if (!password_.empty()) memset(const_cast<char*>(password_.data()), 0, password_.size());
  infoLog() << prefix_ << "destr" << endl;
}

void SpeedTest::cancelAll() {
  zl::ThinRunner* r = zl::getRunner();
  for (unsigned t : {pingTimer_, phaseTimer_, pollTimer_, endTimer_})
    if (t) r->removeTimer(t);
  pingTimer_ = phaseTimer_ = pollTimer_ = endTimer_ = 0;
  for (unsigned p : pingPosts_) owner_.cancelPost(p);
  pingPosts_.clear();
  if (rootPost_) owner_.cancelPost(rootPost_);
  rootPost_ = 0;
}

zl::message SpeedTest::root(uint32_t cmd) {
  zl::message m;
  vector<uint32_t> to;
  to.push_back(29);
  m.set(SYS_TO, to);
  m.set(SYS_CMD, cmd);
  return m;
}

void SpeedTest::begin() {
  infoLog() << prefix_ << "start" << endl;
  sendPing();
  phaseTimer_ = zl::getRunner()->addTimer((duration_ + 1) * 100, [this] {
    phaseTimer_ = 0;
    nextPhase();
  });
}

void SpeedTest::sendPing() {
  pingTimer_ = 0;
  zl::message m;
  vector<uint32_t> to;
  to.push_back(22);
  m.set(SYS_TO, to);
  m.set(SYS_CMD, PING_CMD);
  if (server4_) m.set(zl::be32_id(1), server4_);
  else m.set(zl::addr6_id(14), server6_);
  if (iface_) m.set(zl::u32_id(10), iface_);
  m.set(zl::u32_id(3), 64u);
  m.set(zl::u32_id(5), 255u);
  m.set(zl::u32_id(2), 1000u);
  pingsSent_++;
  unsigned id = owner_.postMessage(m, 6000, [this](const zl::message& rep) { onPing(0, rep); });
  pingPosts_.push_back(id);
  infoLog() << prefix_ << "sendPing " << pingsSent_ << " reqID:" << id << endl;
  // With a duration of 10 this makes 200 pings 5 ticks apart, about 1000 ticks, which fits in the
  // 1100 ticks that begin() gives the ping phase.
  if (pingsSent_ < duration_ * 20) pingTimer_ = zl::getRunner()->addTimer(5, [this] { sendPing(); });
}

void SpeedTest::onPing(unsigned, const zl::message& rep) {
  // Prunes posts that are no longer pending, so cancelAll() need not handle finished ones. Going
  // backwards keeps the indexes still to be visited valid after an erase.
  for (size_t i = pingPosts_.size(); i-- > 0;)
    if (!owner_.postPending(pingPosts_[i])) pingPosts_.erase(pingPosts_.begin() + i);
  if (zl::isError(rep)) return;
  string st = rep.get(zl::string_id(14), string());
  if (!(st.empty() || st == "echo reply")) return;
  uint32_t t = rep.get(zl::u32_id(7), 0u);
  replies_++;
  infoLog() << prefix_ << "onPing time:" << t << endl;
  if (t < pingMin_) pingMin_ = t;
  if (t > pingMax_) pingMax_ = t;
  pingSum_ += t;
  // Jitter is the absolute difference between two successive replies, so times of 900 and 1200 add
  // 300. The first reply has no predecessor, marked by -1, and therefore n replies give n - 1
  // samples.
  if (prevPing_ >= 0) {
    uint32_t j = uint32_t(prevPing_ > int64_t(t) ? prevPing_ - int64_t(t) : int64_t(t) - prevPing_);
    if (j < jitMin_) jitMin_ = j;
    if (j > jitMax_) jitMax_ = j;
    jitSum_ += j;
  }
  prevPing_ = t;
}

void SpeedTest::nextPhase() {
  phase_++;
  infoLog() << prefix_ << "nextTest " << phase_ << endl;
  // Phases 1 to 4 run tests; the fifth call only marks the end and arms no timer, so the sequence
  // stops here.
  if (phase_ >= 5) return;
  phaseTimer_ = zl::getRunner()->addTimer((duration_ + 1) * 100, [this] {
    phaseTimer_ = 0;
    nextPhase();
  });
  // Replies are booked under the current phase_, which has just moved on, so an answer still owed
  // to the previous phase has to be dropped.
  if (rootPost_) owner_.cancelPost(rootPost_);
  rootPost_ = 0;
  infoLog() << prefix_ << "startQorvel " << (phase_ - 1) << endl;
  zl::message m = root(CMD_START_TEST);
  if (server4_) m.set(zl::be32_id(30), server4_);
  else m.set(zl::addr6_id(46), server6_);
  if (iface_) m.set(zl::u32_id(47), iface_);
  m.set(zl::string_id(33), user_);
  m.set(zl::string_id(34), password_);
  m.set(zl::u32_id(38), duration_);
  if (connections_) m.set(zl::u32_id(45), connections_);
  m.set(zl::u32_id(31), PHASE_PROTO[phase_ - 1]);
  m.set(zl::u32_id(32), PHASE_DIR[phase_ - 1]);
  rootTest_ = -1;
  rootPost_ = owner_.postMessage(m, 6000, [this](const zl::message& rep) {
    rootPost_ = 0;
    if (zl::isError(rep)) {
      results_[phase_ - 1].error = zl::getError(rep);
      return;
    }
    rootTest_ = int(rep.get(STD_ID, 0u));
    infoLog() << prefix_ << "qorvel started " << rootTest_ << endl;
  });
  if (pollTimer_) zl::getRunner()->removeTimer(pollTimer_);
  pollTimer_ = zl::getRunner()->addTimer(100, [this] { poll(); });
  if (endTimer_) zl::getRunner()->removeTimer(endTimer_);
  // Ends the test 100 ticks before the phase timer fires, which leaves room for the last poll's
  // answer and the stop.
  endTimer_ = zl::getRunner()->addTimer(duration_ * 100, [this] {
    endTimer_ = 0;
    endPhase();
  });
}

void SpeedTest::poll() {
  pollTimer_ = 0;
  if (rootPost_) return;  // the last request is still unanswered: this phase's polling ends
  // Still -1 when the start was refused; returning without a new timer ends the polling for this
  // phase.
  if (rootTest_ < 0) return;
  zl::message m = root(CMD_RESULT);
  m.set(STD_ID, uint32_t(rootTest_));
  rootPost_ = owner_.postMessage(m, 6000, [this](const zl::message& rep) {
    rootPost_ = 0;
    onStats(rep);
  });
  pollTimer_ = zl::getRunner()->addTimer(100, [this] { poll(); });
}

void SpeedTest::onStats(const zl::message& rep) {
  if (zl::isError(rep) || phase_ < 1 || phase_ > 4) return;
  PhaseResult& r = results_[phase_ - 1];
  uint32_t status = rep.get(zl::u32_id(20), 0u);
  infoLog() << prefix_ << "onQorvelStats " << status << endl;
  if (status == 7) r.error = "authentication failed";
  // TestHelper::result() puts the average since the start in field 53 when sending and in 63 when
  // receiving, and a phase uses one direction. Each poll overwrites the rate, so the last one
  // stands for the whole phase.
  if (rep.has(zl::u64_id(53))) {
    r.rate = rep.get(zl::u64_id(53), uint64_t(0));
    r.hasRate = true;
  } else if (rep.has(zl::u64_id(63))) {
    r.rate = rep.get(zl::u64_id(63), uint64_t(0));
    r.hasRate = true;
  }
  if (rep.has(zl::u32_id(80))) {
    uint32_t c = rep.get(zl::u32_id(80), 0u);
    infoLog() << prefix_ << "local cpu sample " << c << endl;
    r.localN++;
    r.localSum += c;
  }
  if (rep.has(zl::u32_id(81))) {
    r.remoteN++;
    r.remoteSum += rep.get(zl::u32_id(81), 0u);
  }
  if (const vector<string>* n = rep.find(STD_NOTES)) notes_ = *n;
}

void SpeedTest::endPhase() {
  infoLog() << prefix_ << "endQorvel" << endl;
  if (pollTimer_) zl::getRunner()->removeTimer(pollTimer_);
  pollTimer_ = 0;
  if (rootTest_ >= 0) {
    // The last poll: answered before the stop below is handled.
    if (!rootPost_) {
      zl::message m = root(CMD_RESULT);
      m.set(STD_ID, uint32_t(rootTest_));
      rootPost_ = owner_.postMessage(m, 6000, [this](const zl::message& rep) {
        rootPost_ = 0;
        onStats(rep);
      });
    }
    zl::message s = root(CMD_STOP_TEST);
    s.set(STD_ID, uint32_t(rootTest_));
    owner_.sendMessage(s);
    rootTest_ = -1;
  }
}

zl::message SpeedTest::summary() {
  lastRead_ = zl::getUptime();
  zl::message m;
  m.set(zl::string_id(70), string(PHASE_NAME[phase_ > 5 ? 5 : phase_]));
  bool done = phase_ >= 5;
  // Five phases of duration_ + 1 seconds each: a duration of 10 starts at 55. Signed arithmetic
  // lets an overdue test go below zero, which is then reported as 0.
  int64_t left = int64_t(duration_) * 5 + int64_t(start_) - int64_t(wallSeconds()) + 5;
  m.set(zl::u32_id(78), done || left < 0 ? 0u : uint32_t(left));
  if (done) m.set(STD_FINAL, true);
  if (replies_) {
    // Times are kept in microseconds: 1200 / 1e6 is 0.0012, which num2unit() turns into 1.2m and
    // the format completes to 1.2ms.
    m.set(zl::string_id(71), zl::str("%ss / %ss / %ss", num2unit(pingMin_ / 1e6, 0).c_str(),
                                   num2unit(double(pingSum_) / replies_ / 1e6, 6).c_str(),
                                   num2unit(pingMax_ / 1e6, 0).c_str()));
  }
  if (replies_ >= 2) {
    m.set(zl::string_id(72), zl::str("%ss / %ss / %ss", num2unit(jitMin_ / 1e6, 0).c_str(),
                                   num2unit(double(jitSum_) / (replies_ - 1) / 1e6, 6).c_str(),
                                   num2unit(jitMax_ / 1e6, 0).c_str()));
  }
  if (pingsSent_) {
    // Pings still in flight count as lost until their replies arrive. 200 sent and 197 answered
    // give 1.5% (3/200).
    unsigned lost = pingsSent_ > replies_ ? pingsSent_ - replies_ : 0;
    m.set(zl::string_id(73), zl::str("%.3G%% (%u/%u)", 100.0 * lost / pingsSent_, lost, pingsSent_));
  }
  for (int i = 0; i < 4; i++) {
    const PhaseResult& r = results_[i];
    // An error hides any rate measured in the same phase. Ids 74 to 77 stand for the four phases
    // in order, and a phase with neither is left out.
    if (!r.error.empty()) {
      m.set(zl::string_id(74 + i), r.error);
    } else if (r.hasRate) {
      string t = num2unit(double(r.rate), 0) + "bps";
      if (r.localN) t += zl::str(" local-cpu-load:%u%%", r.localSum / r.localN);
      if (r.remoteN) t += zl::str(" remote-cpu-load:%u%%", r.remoteSum / r.remoteN);
      m.set(zl::string_id(74 + i), t);
    }
  }
  if (!notes_.empty()) m.set(STD_NOTES, notes_);
  return m;
}

SpeedTestHandler::SpeedTestHandler() : ids_(1, 100) {
  set_policy(CMD_RESULT, 0x40);
  set_policy(CMD_START_TEST, 0x200);
  set_policy(CMD_STOP_TEST, 0x200);
  sweepTimer_ = zl::getRunner()->addTimer(1000, [this] { sweep(); });
}

SpeedTestHandler::~SpeedTestHandler() {
  zl::getRunner()->removeTimer(sweepTimer_);
  // Deleting a test calls back into this handler to cancel posts and send a stop, so it is done
  // here, while the base class still exists.
  for (SpeedTest* t : tests_) delete t;
}

void SpeedTestHandler::remove(uint32_t id) {
  for (size_t i = 0; i < tests_.size(); i++)
    if (tests_[i]->id() == id) {
      SpeedTest* t = tests_[i];
      tests_.erase(tests_.begin() + i);
      ids_.free(id);
      delete t;
      return;
    }
}

void SpeedTestHandler::sweep() {
  sweepTimer_ = zl::getRunner()->addTimer(1000, [this] { sweep(); });
  uint32_t now = zl::getUptime();
  vector<uint32_t> old;
  for (SpeedTest* t : tests_)
    if (now - t->lastRead() >= 10) old.push_back(t->id());
  for (uint32_t id : old) {
    infoLog() << "SpeedTest " << id << ": timeouted" << endl;
    remove(id);
  }
}

zl::message SpeedTestHandler::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == CMD_START_TEST) {
    zl::message refused = modeRefusal();
    if (zl::isError(refused)) return refused;
    uint32_t id = ids_.alloc();
    if (id == zl::Allocator::NONE) return zl::failedMsg("maximal test count reached");
    SpeedTest* t = new SpeedTest(*this, id, req);
    tests_.push_back(t);
    t->begin();
    zl::message rep;
    rep.set(STD_ID, id);
    return rep;
  }
  uint32_t id = req.get(STD_ID, 0u);
  SpeedTest* t = nullptr;
  for (SpeedTest* s : tests_)
    if (s->id() == id) t = s;
  if (cmd == CMD_RESULT) {
    if (!t) return zl::failedMsg("no such test");
    return t->summary();
  }
  if (cmd == CMD_STOP_TEST) {
    if (t) infoLog() << "SpeedTest " << id << ": stop" << endl;
    // remove() ignores an id it does not find, so stopping a test twice or after its timeout also
    // gets an empty reply.
    remove(id);
    return zl::message();
  }
  return zl::Handler::cmdUnknown(req, cmd);
}

}  // namespace qorvel
