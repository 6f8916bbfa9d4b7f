// The hotspot's side of the proxy: handler 2 takes the hotspot's two ports
// and its servlet number; requests on the hotspot HTTP port are handed to
// the hotspot's login servlet, sent to a redirect address, or let through,
// as the kernel's client record and the walled garden say.
#pragma once

#include "platform/qmsg/handler.h"
#include "services/velcache/proxy.h"

class HotspotHandler : public zl::Handler {
 public:
  explicit HotspotHandler(Proxy& proxy);

  zl::message cmdSet(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  // At start: asks the bus root whether the hotspot service runs, and when
  // it does, has it send this handler its settings again.
  void askForSettings();

  uint32_t httpPort = 0;
  uint32_t servlet = 0;
  uint32_t httpsPort = 0;
  bool disabled = true;

 private:
  Proxy& proxy_;
};

// The block that precedes a request on the servlet socket.
const unsigned HOTSPOT_PREFIX = 88;
