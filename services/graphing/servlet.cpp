/*
 * Turns a GET below "/graphs" into the index page, an object's page or a graph image. doGet splits
 * the path and chooses; the data then comes through GraphData::ask, which by default is this
 * servlet querying the handlers of its own service. The client address goes along with image
 * requests, so the rule check is made by the table that answers.
 */
#include "services/graphing/keys.h"
#include "services/graphing/servlet.h"

#include <unistd.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/graphing/page_html.h"
#include "services/graphing/render.h"
#include "services/graphing/servlet_path.h"

namespace graphing {

namespace {

const unsigned kAskTimeoutMs = 6000;

string systemHostName() {
  // The buffer is zeroed and its last byte withheld, so a name cut off by gethostname still ends
  // in a null.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return string();
  return string(buf);
}

void html(web::Response& resp, const string& body) {
  resp.setContentType("text/html; charset=utf-8");
  resp.setBody(body);
}

void redirectSlash(const web::Request& req, web::Response& resp) {
  resp.setStatus(303);
  // If the request path is refused as a header value, the index address is used instead.
  if (!resp.setHeader("Location", req.path() + "/")) resp.setHeader("Location", "/graphs/");
  resp.setBody("Redirected");
}

void redirectIndex(web::Response& resp) {
  resp.setStatus(302);
  resp.setHeader("Location", "/graphs");
  resp.setBody(string());
}

bool endsInSlash(const web::Request& req) { return !req.path().empty() && req.path().back() == '/'; }

}  // namespace

GraphServlet::GraphServlet() : web::ServletHandler("/graphs", true), data_(this), hostName_(systemHostName()) {}

// Works on a copy because the destination is added to it. SERVICE is the address while the servlet
// is not attached to a loop.
zl::message GraphServlet::ask(unsigned handler, const zl::message& request) {
  zl::message m = request;
  unsigned service = looper() ? looper()->service() : SERVICE;
  m.set(SYS_TO, vector<uint32_t>{service, handler});
  return exchangeMessage(m, kAskTimeoutMs);
}

void GraphServlet::image(const GraphKind& kind, const string& name, unsigned ring, const IPAddr6& client,
                         web::Response& resp) {
  zl::message req;
  req.set(SYS_CMD, kind.imageCommand);
  req.set(K_CLIENT, client);
  req.set(K_RING_INDEX, ring);
  if (kind.named) req.set(K_RING_NAME, name);
  zl::message reply = data_->ask(kind.handler, req);
  if (reply.has(SYS_ERRNO)) {
    // A table that does not answer gives no access.
    reply.clear();
    reply.set(K_RING_COUNT, R_NO_ACCESS);
  }
  renderGraph(reply, ring, kind.source, resp);
}

void GraphServlet::doGet(const web::Request& req, web::Response& resp) {
  const IPAddr6& client = req.clientAddress();
  if (req.pathInfo().empty() && !endsInSlash(req)) return redirectSlash(req, resp);
  vector<string> segs = splitGraphPath(req.pathInfo());

  if (segs.empty() || segs[0] == "ipage" || segs[0] == "qpage") {
    uint32_t queuePage = 1, ifacePage = 1;
    if (!segs.empty()) {
      uint32_t page = 0;
      // "qpage/3" shows queue page 3 with interface page 1; "qpage", "qpage/0" and "qpage/03" all
      // lead back to the index.
      if (segs.size() != 2 || !parsePageNumber(segs[1], page)) return redirectIndex(resp);
      (segs[0] == "qpage" ? queuePage : ifacePage) = page;
    }
    string body;
    if (!indexPage(*data_, client, queuePage, ifacePage, hostName_, body)) return redirectIndex(resp);
    return html(resp, body);
  }

  const GraphKind* kind = graphKindOf(segs[0]);
  if (!kind || (kind->named && (segs.size() < 2 || segs[1].empty()))) {
    resp.setStatus(404);
    return html(resp, errorPage("Graphing", "incorrect graph address", hostName_));
  }
  // An image address is kind, name and file for a named kind, kind and file otherwise. Anything
  // shorter is the object's page, which needs its closing slash because browsers resolve relative
  // links against the last one.
  const unsigned imageSegments = kind->named ? 3 : 2;
  const string name = kind->named ? segs[1] : string();
  if (segs.size() < imageSegments) {
    if (!endsInSlash(req)) return redirectSlash(req, resp);
    return objectPage(*data_, *kind, name, client, hostName_, resp);
  }
  // splitGraphPath puts the file name last, whatever slashes the object name holds.
  unsigned ring = ringOfImageName(segs.back());
  if (ring == 0) {
    resp.setStatus(404);
    return html(resp, errorPage("Graphing", "incorrect graph address", hostName_));
  }
  image(*kind, name, ring, client, resp);
}

zl::Handler* makeGraphServlet() { return new GraphServlet(); }

}  // namespace graphing
