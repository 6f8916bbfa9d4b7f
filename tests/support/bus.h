// A bus client for the services' end-to-end tests: the test process sends
// one request and waits for its reply.
#pragma once

#include "platform/qmsg/looper.h"

namespace testsupport {

// Sends `req` from a handler (id 1) of a loop of its own and returns the
// reply: an error reply after timeoutMs or when the destination is missing.
inline zl::message busExchange(zl::message req, unsigned timeoutMs = 10000) {
  zl::Looper loop;
  zl::Handler client;
  loop.addHandler(1, &client);
  zl::message reply = client.exchangeMessage(req, timeoutMs);
  loop.removeHandler(1);
  return reply;
}

}  // namespace testsupport
