/*
 * Routes a request in two steps: service() first matches the path against the mount and stores the
 * remainder as path info, then picks the operation by method name. Path info is therefore set
 * before an operation runs, and a path that does not match gets 404 whatever its method.
 */
#include "platform/qweb/servlet.h"

namespace web {

void Servlet::service(Request& req, Response& resp) {
  const string& path = req.path();
  if (!mount_.empty()) {
    // the mount path with or without its trailing "/" is the servlet itself
    string m = mount_;
    // Mounts "/graphs/" and "/graphs" compare alike; a lone "/" is kept, as trimming would empty
    // it.
    if (m.size() > 1 && m.back() == '/') m.resize(m.size() - 1);
    bool inside = path.size() >= m.size() && memcmp(path.data(), m.data(), m.size()) == 0 &&
                  (path.size() == m.size() || path[m.size()] == '/' || m == "/");
    if (!inside) {
      resp.sendError(404);
      return;
    }
    // Under "/graphs", "/graphs/queue" leaves "/queue"; under the root mount the whole path stays,
    // leading slash included.
    string below = path.substr(m == "/" ? 0 : m.size());
    if (!directory_ && !(below.empty() || below == "/")) {
      resp.sendError(404);
      return;
    }
    if (below == "/") below.clear();
    req.setPathInfo(below);
  } else {
    req.setPathInfo(path);
  }
  const string& m = req.method();
  if (m == "GET") {
    doGet(req, resp);
  } else if (m == "POST") {
    doPost(req, resp);
  } else if (m == "HEAD") {
    doHead(req, resp);
  } else if (m == "PUT") {
    doPut(req, resp);
  } else if (m == "DELETE") {
    doDelete(req, resp);
  } else if (m == "OPTIONS") {
    doOptions(req, resp);
  } else {
    resp.sendError(501);
  }
}

void Servlet::doGet(const Request&, Response& resp) { resp.sendError(501); }
void Servlet::doPost(const Request&, Response& resp) { resp.sendError(501); }
void Servlet::doHead(const Request& req, Response& resp) {
  doGet(req, resp);
  // the front end announces the length and sends no body
}
void Servlet::doPut(const Request&, Response& resp) { resp.sendError(501); }
void Servlet::doDelete(const Request&, Response& resp) { resp.sendError(501); }
void Servlet::doOptions(const Request&, Response& resp) { resp.sendError(501); }

}  // namespace web
