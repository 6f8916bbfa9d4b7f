// web::ServletHandler: a servlet that is also a bus handler. Registered with
// zl::Looper::addHandler, it answers the front end's CMD_SERVLET_REQUEST
// messages (servlet_message.h) by running service(); other commands go to
// the handler's usual operations.
#pragma once

#include "platform/qmsg/handler.h"
#include "platform/qweb/servlet.h"

namespace web {

class ServletHandler : public zl::Handler, public Servlet {
 public:
  explicit ServletHandler(const string& mountPath = string(), bool directory = true)
      : Servlet(mountPath, directory) {}

  void handleCmd(const zl::message& msg, unsigned cmd) override;
  // One servlet call from its bus form (also for tests).
  zl::message serveMessage(const zl::message& msg);
};

}  // namespace web
