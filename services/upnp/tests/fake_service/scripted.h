// The scripted table of upnp_fake_service: one record and one table, both
// filled by the test with zcon.
//   - CMD_GET answers the record; CMD_SET merges the request's fields into
//     it and notifies the CMD_NOTIFY subscribers with the record.
//     u32 0xfff0 counts the CMD_GETs; u32 0xfff1 = CMD_GETs left unanswered.
//   - The table (ids from 1) answers the table commands and announces its
//     changes to CMD_NOTIFY subscribers (STD_LIST); every added or changed
//     object also goes, as the bare object, to the subscribers of code
//     0x10004 (the network service's device notices).
//   - CMD_GETOBJ with STD_FLAGS = 2 (a statistics request): u32 0xfff2
//     counts them; u32 0xfff3 = requests left that answer an error.
//   - CMD_SETOBJ: u32 0xfff4 counts them; u32 0xfff5 = requests left that
//     answer an error.
#pragma once

#include "platform/qbox/amap.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace upnpfake {

constexpr unsigned DEVICE_NOTICE = 0x10004;
const zl::u32_id GETS(0xfff0), DROP_GETS(0xfff1);
const zl::u32_id STATS_REQS(0xfff2), FAIL_STATS(0xfff3);
const zl::u32_id SETOBJS(0xfff4), FAIL_SETOBJS(0xfff5);

class Scripted : public AMap {
 public:
  Scripted() : AMap(nullptr, 1, 0xfffffffeu) {}

  zl::message cmdGet(const zl::message&) override {
    record_.set(GETS, record_.get(GETS, 0u) + 1);
    if (countDown(DROP_GETS)) return noReply();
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
  zl::message cmdGetObj(const zl::message& req) override {
    if (req.get(STD_FLAGS, 5u) == 2) {
      record_.set(STATS_REQS, record_.get(STATS_REQS, 0u) + 1);
      if (countDown(FAIL_STATS)) return zl::errorMsg(ERR_FAILED, "scripted statistics failure");
    }
    return AMap::cmdGetObj(req);
  }
  zl::message cmdSetObj(const zl::message& req) override {
    record_.set(SETOBJS, record_.get(SETOBJS, 0u) + 1);
    if (countDown(FAIL_SETOBJS)) return zl::errorMsg(ERR_FAILED, "scripted set failure");
    return AMap::cmdSetObj(req);
  }
  void afterAdd(Object* o) override { deviceNotice(o->id()); }
  void afterSet(Object* o) override { deviceNotice(o->id()); }

  zl::message& record() { return record_; }

 protected:
  bool countDown(zl::u32_id key) {
    uint32_t left = record_.get(key, 0u);
    if (!left) return false;
    record_.set(key, left - 1);
    return true;
  }
  void deviceNotice(unsigned id) {
    zl::message m = getObject(id);
    m.set(SYS_CMD, uint32_t(DEVICE_NOTICE));
    sendNotify(m);
  }

  zl::message record_;
};

// Handler 5 of the network service stand-in (the firewall's NAT rules).
zl::Handler* makeNatHandler();

}  // namespace upnpfake
