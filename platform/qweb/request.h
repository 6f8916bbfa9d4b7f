// web::Request: one HTTP request as a servlet sees it, independent of how it
// arrived (the web front end over the bus, or a test calling the servlet).
#pragma once

#include "core/addr.h"
#include "core/string.h"
#include "platform/qweb/headers.h"

namespace web {

class Request {
 public:
  Request() {}
  // `requestString` is the request target as received: path and query.
  Request(const string& method, const string& requestString) { set(method, requestString); }

  // Sets the method and the request string, and splits the latter into
  // path and query.
  void set(const string& method, const string& requestString);

  const string& method() const { return method_; }
  // Path and query as the front end passed them ("/scep/x?operation=...").
  const string& requestString() const { return requestString_; }
  // The request string up to "?".
  const string& path() const { return path_; }
  // The text after "?" ("" when none).
  const string& query() const { return query_; }
  // The path below the servlet's mount path ("" for the mount path itself).
  const string& pathInfo() const { return pathInfo_; }
  void setPathInfo(const string& p) { pathInfo_ = p; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // First header of that name, any case; "" when absent.
  string getHeader(const char* name) const { return headers_.getHeader(name); }

  const string& body() const { return body_; }
  void setBody(const string& b) { body_ = b; }

  const IPAddr6& clientAddress() const { return client_; }
  void setClientAddress(const IPAddr6& a) { client_ = a; }

 private:
  string method_;
  string requestString_;
  string path_;
  string query_;
  string pathInfo_;
  Headers headers_;
  string body_;
  IPAddr6 client_{};
};

}  // namespace web
