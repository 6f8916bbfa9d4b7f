// snmp_fake_service: stands in for the services whose records the SNMP agent
// reads. Run with ZL_SERVICE=<number>; handlers 0 to 31 each hold one
// record: CMD_GET answers it, CMD_SET merges the request's fields into it
// (system keys left out), so a test fills a record with zcon before use and
// reads it back to see what the agent wrote.
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

class Holder : public zl::Handler {
 public:
  zl::message cmdGet(const zl::message&) override { return record_; }
  zl::message cmdSet(const zl::message& req) override {
    zl::message fields = req;
    zl::cleanSys(fields);
    record_.merge(fields);
    return zl::message();
  }

 private:
  zl::message record_;
};

}  // namespace

int main() {
  zl::Looper* loop = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  Holder* holders[32];
  for (unsigned i = 0; i < 32; ++i) {
    holders[i] = new Holder;
    loop->addHandler(i, holders[i]);
  }
  loop->run();
  for (unsigned i = 0; i < 32; ++i) delete holders[i];
  delete loop;
  return 0;
}
