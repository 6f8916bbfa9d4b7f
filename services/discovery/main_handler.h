// The main handler (handler 0): command 1 answers the system capabilities
// the router announces, as LLDP capability bit masks.
#pragma once

#include "platform/qmsg/handler.h"

constexpr unsigned CAP_BRIDGE = 0x04, CAP_ROUTER = 0x10;

class MainHandler : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
};
