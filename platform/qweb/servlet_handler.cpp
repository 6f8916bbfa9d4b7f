/*
 * Decodes a bus message into a request, runs service() on it and encodes the response as the
 * reply. Failures here are still ordinary servlet replies: 400 for a message that does not decode,
 * 500 for an oversized body.
 */
#include "platform/qweb/servlet_handler.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qweb/servlet_message.h"

namespace web {

void ServletHandler::handleCmd(const zl::message& msg, unsigned cmd) {
  if (cmd != CMD_SERVLET_REQUEST) {
    zl::Handler::handleCmd(msg, cmd);
    return;
  }
  replyMessage(msg, serveMessage(msg));
}

zl::message ServletHandler::serveMessage(const zl::message& msg) {
  Request req;
  Response resp;
  if (!requestFromMessage(msg, req)) {
    resp.sendError(400);
    return responseToMessage(resp);
  }
  service(req, resp);
  if (resp.body().size() > MAX_BODY) {
    // would not fit into one bus message
    resp = Response();
    // The fresh Response above also drops the servlet's headers, which sendError() would keep.
    resp.sendError(500);
  }
  return responseToMessage(resp);
}

}  // namespace web
