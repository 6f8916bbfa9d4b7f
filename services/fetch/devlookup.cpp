/*
 * Asks the network service for one interface entry and hands its device index to a callback, with
 * every outcome reported as a pair of index and error text.
 */
#include "services/fetch/devlookup.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "services/fetch/task.h"

namespace fetch {

// The network service's interface table and the device index of an entry.
static const unsigned kNetService = 20, kDeviceTable = 0;
static const zl::u32_id kDeviceIndex(0x10004);

unsigned lookupDevice(zl::Handler* owner, unsigned id, function<void(unsigned, const string&)> cb) {
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{kNetService, kDeviceTable});
  req.set(SYS_CMD, CMD_GETOBJ);
  req.set(STD_ID, id);
  return owner->postMessage(req, kBusTimeoutMs, [cb](const zl::message& r) {
    if (zl::isError(r)) {
      cb(0, zl::getError(r));
      return;
    }
    unsigned dev = r.get(kDeviceIndex, 0);
    // A reply without the field reads as 0 and is reported like an unknown interface, so an empty
    // error text comes only with a nonzero index.
    cb(dev, dev == 0 ? string("internal error, unknown interface") : string());
  });
}

}  // namespace fetch
