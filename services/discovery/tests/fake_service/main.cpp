// disc_fake_service: stands in for the services the discovery program asks
// (the network service 20, the system service 24, the identity service 65).
// Run with ZL_SERVICE=<number>; handlers 0 to 63 each hold one record and
// one table, both filled by the test with zcon:
//   - CMD_GET answers the record ([service] is handler 0's); CMD_SET merges the request's fields into it
//     and notifies the CMD_NOTIFY subscribers with the record. Control
//     fields in the record script the answers: u32 0xfff1 = CMD_GETs left
//     unanswered, u32 0xfff2 = CMD_GETs answered with an error (each
//     counting down). u32 0xfff0 counts the CMD_GETs received.
//   - The table (ids from 0) answers the table commands; every change is
//     also sent, as the bare object, to the subscribers of code 0x10004.
//   - Command 1011 (power request): u32 0xfff3 counts them, u32 0xfff4 keeps
//     the last key 1161; bool 0xfff5 true denies them.
//   - Command 5 (packing list): u32 0xfff6 counts them, message 0xfff7
//     keeps the last one, message array 0xfff8 all of them.
#include "platform/qbox/amap.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

constexpr unsigned OBJECT_NOTICE = 0x10004;
const zl::u32_id GETS(0xfff0), DROP_GETS(0xfff1), FAIL_GETS(0xfff2);
const zl::u32_id POWER_REQS(0xfff3), POWER_LAST(0xfff4);
const zl::bool_id POWER_DENY(0xfff5);
const zl::u32_id PACKINGS(0xfff6);
const zl::message_id PACKING_LAST(0xfff7);
const zl::message_array_id PACKING_ALL(0xfff8);

class Scripted : public AMap {
 public:
  Scripted() : AMap(nullptr, 0, 0xfffffffeu) {}

  zl::message cmdGet(const zl::message&) override {
    record_.set(GETS, record_.get(GETS, 0u) + 1);
    if (countDown(DROP_GETS)) return noReply();
    if (countDown(FAIL_GETS)) return zl::errorMsg(ERR_FAILED, "scripted failure");
    return record_;
  }
  zl::message cmdSet(const zl::message& req) override {
    zl::message fields = req;
    zl::cleanSys(fields);
    record_.merge(fields);
    zl::message n;
    n.set(SYS_CMD, uint32_t(CMD_NOTIFY));
    n.append(STD_LIST, record_);
    sendNotify(n);
    return zl::message();
  }
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == 1011) {
      record_.set(POWER_REQS, record_.get(POWER_REQS, 0u) + 1);
      record_.set(POWER_LAST, req.get(zl::u32_id(1161), 0u));
      if (record_.get(POWER_DENY, false)) return zl::errorMsg(ERR_DENIED, "no power");
      return zl::message();
    }
    if (cmd == 5) {
      zl::message m = req;
      zl::cleanSys(m);
      record_.set(PACKINGS, record_.get(PACKINGS, 0u) + 1);
      record_.set(PACKING_LAST, m);
      record_.append(PACKING_ALL, m);
      return zl::message();
    }
    return AMap::cmdUnknown(req, cmd);
  }
  void afterAdd(Object* o) override { objectNotice(o->id()); }
  void afterSet(Object* o) override { objectNotice(o->id()); }

 private:
  bool countDown(zl::u32_id key) {
    uint32_t left = record_.get(key, 0u);
    if (!left) return false;
    record_.set(key, left - 1);
    return true;
  }
  void objectNotice(unsigned id) {
    zl::message m = getObject(id);
    m.set(SYS_CMD, uint32_t(OBJECT_NOTICE));
    sendNotify(m);
  }

  zl::message record_;
};

// The service's own path [service] reaches the looper: its record commands
// go to handler 0.
class Loop : public zl::Looper {
 public:
  Loop() : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
  zl::message cmdGet(const zl::message& req) override { return getHandler(0)->cmdGet(req); }
  zl::message cmdSet(const zl::message& req) override { return getHandler(0)->cmdSet(req); }
};

}  // namespace

int main() {
  zl::Looper* loop = new Loop;
  Scripted* handlers[64];
  for (unsigned i = 0; i < 64; ++i) {
    handlers[i] = new Scripted;
    handlers[i]->init();
    loop->addHandler(i, handlers[i]);
  }
  loop->run();
  for (unsigned i = 0; i < 64; ++i) {
    loop->removeHandler(i);
    delete handlers[i];
  }
  delete loop;
  return 0;
}
