/*
 * Answers the result, start and stop commands and owns the client tests behind them. A start
 * request passes the mode gate, is checked and copied into a ClientRequest, then gets an id and a
 * ClientTest in tests_, which negotiates by itself through runner callbacks. Later commands find
 * it by that id. A stop command or the periodic sweep moves it to graveyard_, and a timer deletes
 * it from there, so a test sits in one of the two lists at a time.
 */
#include "services/qorvel/client.h"

#include "core/iostream.h"
#include "platform/qmsg/devmode.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/qorvel/log.h"
#include "services/qorvel/path_mtu.h"

namespace qorvel {

namespace {
const unsigned CMD_RESULT = 1, CMD_START_TEST = 2, CMD_STOP_TEST = 3;
const unsigned SWEEP_TICKS = 1000;  // 10 s
}  // namespace

// The first check wins: with m[1] set the reply is taintedMsg, whatever m[8] holds. An empty
// message means the start may go on.
zl::message modeRefusal() {
  zl::OMXMode m = zl::omxMode();
  if (m[1]) return zl::taintedMsg();
  // Switch 18 of the device mode permits the bandwidth test.
  if (m[8] == 0) return zl::badmodeMsg();
  return zl::message();
}

RootHandler::RootHandler() : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ids_(1, 100) {
  set_policy(CMD_RESULT, 0x40);
  set_policy(CMD_START_TEST, 0x200);
  set_policy(CMD_STOP_TEST, 0x200);
  sweepTimer_ = runner().addTimer(SWEEP_TICKS, [this] { sweep(); });
}

// The timers go first because their callbacks capture this.
RootHandler::~RootHandler() {
  runner().removeTimer(sweepTimer_);
  if (buryTimer_) runner().removeTimer(buryTimer_);
  for (ClientTest* t : tests_) delete t;
  for (ClientTest* t : graveyard_) delete t;
}

ClientTest* RootHandler::find(uint32_t id) {
  for (ClientTest* t : tests_)
    if (t->id() == id) return t;
  return nullptr;
}

// Stops the test at once but deletes it from a zero-delay timer, so code further up the stack that
// still uses the test does not touch freed memory. The id is free immediately, and find() no
// longer sees the test. Several removals before the timer fires share one timer. An unknown id
// changes nothing.
void RootHandler::removeTest(uint32_t id) {
  for (size_t i = 0; i < tests_.size(); i++)
    if (tests_[i]->id() == id) {
      ClientTest* t = tests_[i];
      tests_.erase(tests_.begin() + i);
      ids_.free(id);
      t->test().stop();
      graveyard_.push_back(t);
      if (!buryTimer_)
        buryTimer_ = runner().addTimer(0, [this] {
          buryTimer_ = 0;
          vector<ClientTest*> g;
          g.swap(graveyard_);
          for (ClientTest* c : g) delete c;
        });
      return;
    }
}

void RootHandler::sweep() {
  sweepTimer_ = runner().addTimer(SWEEP_TICKS, [this] { sweep(); });
  uint32_t now = zl::getUptime();
  // Ids are gathered first because removeTest() erases from tests_, which would upset a loop over
  // it.
  vector<uint32_t> old;
  for (ClientTest* t : tests_)
    if (now - t->test().lastPoll() >= 10) old.push_back(t->id());
  for (uint32_t id : old) {
    infoLog() << "timeouted test with id: " << id << endl;
    removeTest(id);
  }
}

zl::message RootHandler::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == CMD_RESULT) {
    ClientTest* t = find(req.get(STD_ID, 0u));
    if (!t) return zl::failedMsg("no such test");
    return t->test().result();
  }
  if (cmd == CMD_START_TEST) return startTest(req);
  if (cmd == CMD_STOP_TEST) {
    removeTest(req.get(STD_ID, 0u));
    return zl::message();
  }
  return zl::Looper::cmdUnknown(req, cmd);
}

zl::message RootHandler::startTest(const zl::message& req) {
  zl::message refused = modeRefusal();
  if (zl::isError(refused)) return refused;
  if (ids_.count() >= 100) return zl::failedMsg("maximal connection count reached");
  ClientRequest r;
  uint32_t a4 = req.get(zl::be32_id(30), 0u);
  if (a4) {
    r.server4 = a4;
    // server6 is filled for IPv4 too, since the control connection is made from it alone.
    r.server6.setIPv4(a4);
  } else if (const IPAddr6* a6 = req.find(zl::addr6_id(46))) {
    r.server6 = *a6;
    if (a6->isIPv4()) memcpy(&r.server4, a6->b + 12, 4);
  } else {
    return zl::errorMsg(ERR_BADARG, "no server address");
  }
  uint32_t iface = req.get(zl::u32_id(47), 0u);
  if (iface) {
    zl::message q;
    vector<uint32_t> to;
    to.push_back(20);
    to.push_back(0);
    q.set(SYS_TO, to);
    q.set(STD_ID, iface);
    zl::message rep = exchangeCmd(q, CMD_GETOBJ, 6000);
    if (zl::isError(rep)) return rep;
    r.ifindex = rep.get(zl::u32_id(0x10004), 0u);
    infoLog() << "iface " << rep.get(zl::string_id(0x10006), string()) << " = " << r.ifindex << endl;
  }
  r.tcp = req.get(zl::u32_id(31), 0u) == 1;
  r.direction = req.get(zl::u32_id(32), uint32_t(DIR_RECV));
  if (r.direction != DIR_RECV && r.direction != DIR_SEND && r.direction != DIR_BOTH)
    return zl::errorMsg(ERR_INVALID, "bad direction");
  r.user = req.get(zl::string_id(33), req.get(SYS_USER, string()));
  r.password = req.get(zl::string_id(34), string());
  r.localSpeed = req.get(zl::u64_id(36), uint64_t(0));
  r.remoteSpeed = req.get(zl::u64_id(37), uint64_t(0));
  r.duration = req.get(zl::u32_id(38), 0u);
  r.random = req.get(zl::bool_id(40), false);
  // A missing size takes the path MTU. The mask keeps 16 bits, so 65536 becomes 0 and is refused.
  // Each pair may come in either order: 1500 and 100 give minimum 100, maximum 1500.
  if (!r.tcp) {
    unsigned mtu = pathMtu(r.server6);
    unsigned v[4];
    const zl::u32_id keys[4] = {zl::u32_id(41), zl::u32_id(42), zl::u32_id(43), zl::u32_id(44)};
    for (int i = 0; i < 4; i++) {
      v[i] = req.get(keys[i], mtu) & 0xffff;
      if (v[i] < MIN_PACKET) return zl::failedMsg("size too small");
    }
    r.localMin = uint16_t(v[0] < v[1] ? v[0] : v[1]);
    r.localMax = uint16_t(v[0] < v[1] ? v[1] : v[0]);
    r.remoteMin = uint16_t(v[2] < v[3] ? v[2] : v[3]);
    r.remoteMax = uint16_t(v[2] < v[3] ? v[3] : v[2]);
  }
  uint32_t n = req.get(zl::u32_id(45), 0u);
  // With no count given, one connection is enough if each requested direction has a speed from 1
  // to 9999999. Otherwise it is the CPU count, at least 20: 4 CPUs give 20, 32 give 32.
  if (n == 0) {
    bool limited = true;
    if (r.direction & DIR_SEND) limited = limited && r.localSpeed >= 1 && r.localSpeed <= 9999999;
    if (r.direction & DIR_RECV) limited = limited && r.remoteSpeed >= 1 && r.remoteSpeed <= 9999999;
    unsigned cpus = zl::getCpuCount();
    n = limited ? 1 : (cpus > 20 ? cpus : 20);
  }
  if (n > 255) n = 255;  // eight bits on the wire
  r.connections = n;
  uint32_t id = ids_.alloc();
  if (id == zl::Allocator::NONE) return zl::failedMsg("maximal connection count reached");
  ClientTest* t = new ClientTest(*this, id, r);
  tests_.push_back(t);
  infoLog() << "new test id: " << id << endl;
  // The result is not needed here: a failed begin() leaves its status in the test, and the caller
  // still gets the id.
  t->begin();
  zl::message rep;
  rep.set(STD_ID, id);
  return rep;
}

}  // namespace qorvel
