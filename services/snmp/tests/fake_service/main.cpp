// snmp_fake_service: stands in for the services whose records and tables
// the SNMP agent reads. Run with ZL_SERVICE=<number>; handlers 0 to 159 each
// hold one record and one table: CMD_GET answers the record, CMD_SET merges
// the request's fields into it (system keys left out), and the table (ids
// from 0, in memory) answers the platform's table commands itself (add,
// set, remove, paged get-all), so a test fills both with zcon before use and
// reads back what the agent wrote. Each CMD_GET reply also carries, in field
// 0xfff0, how many CMD_GETs the handler has answered (this one included),
// and in 0xfff3 how many subscriptions the handler holds. Commands of other
// numbers sent to the program's looper ([service]) are kept in handler 0's
// record: 0xfff4 the command, and the request's fields.
//
// Command 0x10001 answers the table object STD_ID names (as CMD_GETOBJ:
// the interface status request of the network service). Two commands of its
// own:
// - 0x7f01 sends the request's fields (system keys and 0xfff1 left out) as a
//   notice with code u32 0xfff1 to the handler's subscribers;
// - 0x7f02 adds u32 0xfff2 objects made of the request's fields (system
//   keys and 0xfff2 left out) to the table, so a large table takes one
//   request; with u32 0xfff5 = n, the IPv4 field n (inside the message
//   field u32 0xfff6 when given) of object i is that address plus i.
// The CMD_GET reply also carries how many get-all requests the handler's
// table answered (0xfff7) and how many objects they held (0xfff8).
#include <arpa/inet.h>

#include "platform/qbox/amap.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

const zl::u32_id F_NOTICE_CODE(0xfff1);
const zl::u32_id F_FILL_COUNT(0xfff2);
const zl::u32_id F_FILL_STEP(0xfff5);
const zl::u32_id F_FILL_STEP_IN(0xfff6);

// `m` with its IPv4 field `field` (in message field `in` when not 0) plus i.
zl::message stepped(const zl::message& m, uint32_t field, uint32_t in, uint32_t i) {
  zl::message out = m;
  zl::message* where = &out;
  if (in) where = &out.ref(zl::message_id(in));
  zl::be32_id f(field);
  where->set(f, htonl(ntohl(where->get(f, 0u)) + i));
  return out;
}

class Holder : public AMap {
 public:
  Holder() : AMap(nullptr, 0, 0xfffffffeu) {}
  zl::message cmdGet(const zl::message&) override {
    zl::message reply = record_;
    reply.set(zl::u32_id(0xfff0), ++gets_);
    reply.set(zl::u32_id(0xfff3), uint32_t(subscriptions().size()));
    reply.set(zl::u32_id(0xfff7), getAlls_);
    reply.set(zl::u32_id(0xfff8), objectsSent_);
    return reply;
  }
  zl::message cmdGetAll(const zl::message& req) override {
    zl::message reply = AMap::cmdGetAll(req);
    ++getAlls_;
    if (const vector<zl::message>* list = reply.find(STD_LIST)) objectsSent_ += uint32_t(list->size());
    return reply;
  }
  // Keeps a command sent to the looper.
  void note(const zl::message& req, unsigned cmd) {
    zl::message fields = req;
    zl::cleanSys(fields);
    record_.merge(fields);
    record_.set(zl::u32_id(0xfff4), cmd);
  }
  zl::message cmdSet(const zl::message& req) override {
    zl::message fields = req;
    zl::cleanSys(fields);
    record_.merge(fields);
    return zl::message();
  }
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    zl::message fields = req;
    zl::cleanSys(fields);
    if (cmd == 0x7f01) {
      fields.remove(F_NOTICE_CODE);
      fields.set(SYS_CMD, req.get(F_NOTICE_CODE, 0u));
      sendNotify(fields);
      return zl::message();
    }
    if (cmd == 0x10001) return cmdGetObj(req);
    if (cmd == 0x7f02) {
      fields.remove(F_FILL_COUNT);
      fields.remove(F_FILL_STEP);
      fields.remove(F_FILL_STEP_IN);
      uint32_t step = req.get(F_FILL_STEP, 0u), in = req.get(F_FILL_STEP_IN, 0u);
      for (uint32_t i = 0, n = req.get(F_FILL_COUNT, 0u); i < n; ++i) {
        zl::message r = cmdAddObj(step ? stepped(fields, step, in, i) : fields);
        if (zl::isError(r)) return r;
      }
      return zl::message();
    }
    return AMap::cmdUnknown(req, cmd);
  }

 private:
  zl::message record_;
  uint32_t gets_ = 0;
  uint32_t getAlls_ = 0;
  uint32_t objectsSent_ = 0;
};

const unsigned kHandlers = 160;
Holder* holders[kHandlers];

class FakeLooper : public zl::Looper {
 public:
  FakeLooper() : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    holders[0]->note(req, cmd);
    return zl::message();
  }
};

}  // namespace

int main() {
  zl::Looper* loop = new FakeLooper;
  for (unsigned i = 0; i < kHandlers; ++i) {
    holders[i] = new Holder;
    holders[i]->init();
    loop->addHandler(i, holders[i]);
  }
  loop->run();
  for (unsigned i = 0; i < kHandlers; ++i) delete holders[i];
  delete loop;
  return 0;
}
