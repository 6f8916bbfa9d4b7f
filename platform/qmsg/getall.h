// Client helpers for paged get-all listings.
//
// zl::FullReget walks a whole listing synchronously: setBase(request) with
// SYS_TO (and filter fields; SYS_CMD defaults to CMD_GETALL; a STD_COOKIE is
// where the walk starts, as for sendAsyncGetall), then pop()
// objects while !isEmpty(). Pages are fetched with waiting exchanges
// (PAGE_TIMEOUT_MS each) following STD_COOKIE; an error reply ends the walk
// and is kept in error().
//
// zl::sendAsyncGetall(request, cb) posts the pages in the background: cb gets
// every object of every page and then one empty message at the end (also
// after an error reply; onError, when given, gets the error reply just
// before that empty message, so that a caller can tell a complete listing
// from a broken one). zl::stopAsyncGetall(handle) cancels it: no more
// calls, and a CMD_STOPGETALL with the cookie goes to the lister when a
// listing stops before its end. Handles are never 0xffffffff ("none").
#pragma once

#include "core/function.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"

namespace zl {

class FullReget {
 public:
  enum : unsigned { PAGE_TIMEOUT_MS = 6000 };

  // `via` sends the exchanges (default: the process's looper).
  explicit FullReget(Handler* via = nullptr);

  void setBase(const message& request);
  // True when no object is left (fetches the next page when needed).
  bool isEmpty();
  // The next object; an empty message when none is left.
  message pop();
  // The error reply that ended the walk (empty when none).
  const message& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

 private:
  void fetch();

  Handler* via_;
  message base_;
  vector<message> page_;
  size_t next_ = 0;
  unsigned cookie_ = 0xffffffffu;
  bool more_ = false;
  message error_;
};

// `via` posts the pages (default: the process's looper).
unsigned sendAsyncGetall(const message& request, function<void(const message&)> cb,
                         Handler* via = nullptr,
                         function<void(const message&)> onError = function<void(const message&)>());
void stopAsyncGetall(unsigned handle);

}  // namespace zl
