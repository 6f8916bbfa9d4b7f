// graph_fake_service: stands in for the services the graphing program asks.
// Run with ZL_SERVICE=20 (network service: interfaces at handler 0, queues
// at handler 9) or ZL_SERVICE=24 (system service: usage at handler 2,
// health sensors at handler 14). Every handler 0..15 is a table with one
// record:
//   - The table answers the table commands (get-all pages, getobj, add, set,
//     remove; the library's CMD_NOTIFY notices follow every change).
//     An object with u32 0xfff3 = n has byte counters that grow by n bytes a
//     second of the (test) clock: u64 0x100fc/0x100fd (interfaces) and 300/200
//     (queues), Out at half the rate of In. A getobj that carries the
//     requester's uptime (u32 102) gets the counters of that second.
//   - CMD_GET answers the record; CMD_SET merges the request into it. Record
//     fields script the answers: u32 0xfff1 = requests (get-all, getobj; get of 24)
//     left unanswered, u32 0xfff2 = requests answered with an error, each
//     counting down; u32 0xfff0 counts them; u32 0xfff6 = getobj requests
//     left unanswered. u32 0xfff4 = n in a CMD_SET to
//     [20,0] adds n interfaces "ether<id>" (flags 1, counters growing by
//     100 x id bytes a second).
//   - [24,2] CMD_GET answers from /proc and statfs unless bool 0xfff5 is
//     false: u32 6 CPU load (percent), 2 and 3 memory total and free (KiB),
//     10 and 11 disk total and free (KiB); record fields override them.
//   - Commands 0x10003 and 0x10004 to [20,0] from a test: the request (its
//     STD_ID and fields) is merged into that interface (0x10004 with u32
//     0x10003 bit 0x80 removes it) and sent as that notice to the subscribers.
//   - Command 0xfff7 to any handler: the nested message 0xfff8 is sent from
//     that handler (a notice that seems to come from [service, handler]);
//     the reply is the answer it got.
#include <stdio.h>
#include <sys/statvfs.h>

#include "platform/qbox/amap.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/services.h"
#include "platform/qmsg/util.h"

namespace {

const zl::u32_id REQS(0xfff0), DROP(0xfff1), FAIL(0xfff2), AUTO(0xfff3), MAKE(0xfff4);
const zl::bool_id FROM_PROC(0xfff5);
const zl::u32_id DROP_OBJ(0xfff6);
const zl::u32_id IF_FLAGS(0x10003);
const zl::string_id IF_NAME(0x10006);
const zl::u64_id IF_IN(0x100fc), IF_OUT(0x100fd), Q_IN(300), Q_OUT(200);
// The requester's uptime (seconds) in a counter request: the moment its
// sample is stamped with.
const zl::u32_id REQ_TIME(102);
const unsigned RENAME = 0x10003, STATE = 0x10004;
const unsigned RELAY = 0xfff7;
const zl::message_id RELAY_MSG(0xfff8);

unsigned serviceNo = 0;

uint64_t secondsNow() { return zl::getJiffies() / 100; }

// CPU load in percent over the time since the previous reading.
uint32_t cpuLoad() {
  static uint64_t lastBusy = 0, lastAll = 0;
  FILE* f = fopen("/proc/stat", "r");
  if (!f) return 0;
  unsigned long long v[8] = {0};
  int n = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                 &v[6], &v[7]);
  fclose(f);
  if (n < 4) return 0;
  uint64_t all = 0;
  for (unsigned long long x : v) all += x;
  uint64_t busy = all - v[3] - v[4];
  uint64_t dAll = all - lastAll, dBusy = busy - lastBusy;
  lastAll = all;
  lastBusy = busy;
  return dAll ? uint32_t(dBusy * 100 / dAll) : 0;
}

void fromProc(zl::message& m) {
  m.set(zl::u32_id(6), cpuLoad());
  m.set(zl::u32_id(2), uint32_t(zl::getTotalMemory()));
  m.set(zl::u32_id(3), zl::getFreeMemory());
  struct statvfs st;
  string root = zl::rootPath("/");
  if (statvfs(root.c_str(), &st) == 0) {
    m.set(zl::u32_id(10), uint32_t(uint64_t(st.f_blocks) * st.f_frsize / 1024));
    m.set(zl::u32_id(11), uint32_t(uint64_t(st.f_bavail) * st.f_frsize / 1024));
  }
}

class Scripted : public AMap {
 public:
  explicit Scripted(unsigned handler) : AMap(nullptr, 1, 0xfffffffeu), handler_(handler) {}

  zl::message cmdGet(const zl::message&) override {
    // The network service's records are the tests' view: not scripted.
    zl::message r;
    if (serviceNo != 20 && scripted(r)) return r;
    zl::message out;
    if (serviceNo == 24 && handler_ == 2 && record_.get(FROM_PROC, true)) fromProc(out);
    out.merge(record_);
    return out;
  }
  zl::message cmdSet(const zl::message& req) override {
    zl::message fields = req;
    zl::cleanSys(fields);
    unsigned make = fields.get(MAKE, 0u);
    fields.remove(MAKE);
    record_.merge(fields);
    for (unsigned i = 0; i < make; ++i) {
      PlainObject* o = new PlainObject;
      add(o, false);
      o->fields().set(IF_NAME, string("ether") + to_string(o->id()));
      o->fields().set(IF_FLAGS, 1u);
      o->fields().set(AUTO, 100u * o->id());
    }
    return zl::message();
  }
  zl::message cmdGetAll(const zl::message& req) override {
    zl::message r;
    if (scripted(r)) return r;
    // Only the page's objects (at most 100 from the cookie) need fresh counters.
    unsigned cookie = req.get(STD_COOKIE, 0u);
    const vector<Object*>& all = objects();
    size_t lo = 0, hi = all.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (all[mid]->id() < cookie) lo = mid + 1; else hi = mid;
    }
    for (size_t i = lo; i < all.size() && i < lo + 100; ++i) grow(static_cast<PlainObject*>(all[i]), secondsNow());
    return AMap::cmdGetAll(req);
  }
  zl::message cmdGetObj(const zl::message& req) override {
    zl::message r;
    if (scripted(r)) return r;
    if (countDown(DROP_OBJ)) return noReply();
    // Counters as they stood at the moment the requester stamps its sample
    // with, so that the time the request spent on the way (long on a busy
    // machine) does not show as a rate off by a second's worth of bytes.
    uint64_t at = req.has(REQ_TIME) ? req.get(REQ_TIME, 0u) : secondsNow();
    if (Object* o = find(req.get(STD_ID, 0u))) grow(static_cast<PlainObject*>(o), at);
    return AMap::cmdGetObj(req);
  }
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == RELAY) {
      const zl::message* out = req.find(RELAY_MSG);
      if (!out) return zl::errorMsg(ERR_INVALID, "no message to relay");
      return exchangeMessage(*out, 5000);
    }
    if (serviceNo == 20 && handler_ == 0 && (cmd == RENAME || cmd == STATE)) {
      unsigned id = req.get(STD_ID, 0u);
      zl::message fields = req;
      zl::cleanSys(fields);
      PlainObject* o = static_cast<PlainObject*>(find(id));
      if (o) {
        o->fields().merge(fields);
        o->fields().remove(STD_ID);
        if (cmd == STATE && (fields.get(IF_FLAGS, 0u) & 0x80)) remove(o);
      }
      zl::message n = fields;
      n.set(SYS_CMD, uint32_t(cmd));
      sendNotify(n);
      return zl::message();
    }
    return AMap::cmdUnknown(req, cmd);
  }

 private:
  // Counts the request and applies the scripted drop or failure.
  bool scripted(zl::message& reply) {
    record_.set(REQS, record_.get(REQS, 0u) + 1);
    if (countDown(DROP)) {
      reply = noReply();
      return true;
    }
    if (countDown(FAIL)) {
      reply = zl::errorMsg(ERR_FAILED, "scripted failure");
      return true;
    }
    return false;
  }
  bool countDown(zl::u32_id key) {
    uint32_t left = record_.get(key, 0u);
    if (!left) return false;
    record_.set(key, left - 1);
    return true;
  }
  void grow(PlainObject* o, uint64_t seconds) {
    uint32_t rate = o->fields().get(AUTO, 0u);
    if (!rate) return;
    uint64_t in = uint64_t(rate) * seconds;
    bool queue = handler_ == 9;
    o->fields().set(queue ? Q_IN : IF_IN, in);
    o->fields().set(queue ? Q_OUT : IF_OUT, in / 2);
  }

  unsigned handler_;
  zl::message record_;
};

class Loop : public zl::Looper {
 public:
  Loop() : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
  zl::message cmdGet(const zl::message& req) override { return getHandler(0)->cmdGet(req); }
  zl::message cmdSet(const zl::message& req) override { return getHandler(0)->cmdSet(req); }
};

}  // namespace

int main() {
  zl::Looper* loop = new Loop;
  serviceNo = loop->service();
  const unsigned N = 16;
  Scripted* handlers[N];
  for (unsigned i = 0; i < N; ++i) {
    handlers[i] = new Scripted(i);
    handlers[i]->init();
    loop->addHandler(i, handlers[i]);
  }
  loop->run();
  for (unsigned i = 0; i < N; ++i) {
    loop->removeHandler(i);
    delete handlers[i];
  }
  delete loop;
  return 0;
}
