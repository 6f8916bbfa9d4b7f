/*
 * Takes and gives back a serial port by waiting exchanges with the port manager. acquirePort
 * returns the reply for the caller to check; releasePort drops it, so a failed release is not
 * reported.
 */
#include "services/ups/lease.h"

#include "platform/qmsg/keys.h"

namespace ups {

namespace {
const uint32_t CMD_ACQUIRE = 1;
const uint32_t CMD_RELEASE = 2;
const vector<uint32_t> kPortTable{52, 1};
}  // namespace

zl::message acquirePort(zl::Handler& bus, uint32_t port) {
  zl::message req;
  req.set(SYS_TO, kPortTable);
  req.set(SYS_CMD, CMD_ACQUIRE);
  req.set(STD_ID, port);
  req.set(zl::string_id(2), "UPS");
  return bus.exchangeMessage(req, 6000);
}

void releasePort(zl::Handler& bus, uint32_t port) {
  zl::message req;
  req.set(SYS_TO, kPortTable);
  req.set(SYS_CMD, CMD_RELEASE);
  req.set(STD_ID, port);
  bus.exchangeMessage(req, 6000);
}

}  // namespace ups
