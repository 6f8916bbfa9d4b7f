#include "services/discovery/main_handler.h"

zl::message MainHandler::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != 1) return zl::Handler::cmdUnknown(req, cmd);
  // Without wireless or bridge interface data: a router that can bridge.
  zl::message reply;
  reply.set(zl::u32_id(1), CAP_ROUTER | CAP_BRIDGE);
  reply.set(zl::u32_id(2), unsigned(CAP_ROUTER));
  return reply;
}
