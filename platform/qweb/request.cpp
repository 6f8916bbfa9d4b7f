/*
 * Splits a request string at its first "?", so "/a?b=c?d" gives path "/a" and query "b=c?d", and
 * clears the old path info.
 */
#include "platform/qweb/request.h"

namespace web {

void Request::set(const string& method, const string& requestString) {
  method_ = method;
  requestString_ = requestString;
  int q = requestString.find('?');
  if (q < 0) {
    path_ = requestString;
    query_.clear();
  } else {
    path_ = requestString.substr(0, unsigned(q));
    query_ = requestString.substr(unsigned(q) + 1);
  }
  pathInfo_.clear();
}

}  // namespace web
