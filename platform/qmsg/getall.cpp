/*
 * Walks listings that come in pages, either waiting for each page or posting the requests one
 * after another. Both ways keep a base request without a cookie and add the cookie of the latest
 * reply to ask for the next page, until a reply names none or the same one again. FullReget
 * buffers one page and refills it from isEmpty. An async job is owned by the list in jobs() and
 * goes back and forth between postPage and onPage until the end, an error or a stop deletes it.
 */
#include "platform/qmsg/getall.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace zl {

namespace {

Handler* sender(Handler* via) { return via ? via : getLooper(); }

// A page request from the base: the cookie of the page (none for the first).
message pageRequest(const message& base, unsigned cookie) {
  message req(base);
  if (!req.has(SYS_CMD)) req.set(SYS_CMD, uint32_t(CMD_GETALL));
  if (cookie != 0xffffffffu) req.set(STD_COOKIE, cookie);
  return req;
}

// True when a reply names a next page, which it stores in cookie.
bool nextCookie(const message& reply, unsigned& cookie) {
  if (!reply.has(STD_COOKIE)) return false;
  cookie = reply.get(STD_COOKIE, 0xffffffffu);
  return cookie != 0xffffffffu;
}

}  // namespace

FullReget::FullReget(Handler* via) : via_(via) {}

// Resets the whole walk, so one object can be reused. Setting more_ makes the first isEmpty fetch
// a page; without a call to setBase the walk counts as empty.
void FullReget::setBase(const message& request) {
  base_ = request;
  // A cookie in the request is where the walk starts.
  cookie_ = base_.get(STD_COOKIE, 0xffffffffu);
  base_.remove(STD_COOKIE);
  page_.clear();
  next_ = 0;
  more_ = true;
  error_.clear();
}

void FullReget::fetch() {
  page_.clear();
  next_ = 0;
  Handler* h = sender(via_);
  if (!h) {
    more_ = false;
    error_ = errorMsg(ERR_NOPATH, "");
    return;
  }
  message reply = h->exchangeMessage(pageRequest(base_, cookie_), PAGE_TIMEOUT_MS);
  if (isError(reply)) {
    more_ = false;
    error_ = reply;
    return;
  }
  unsigned prev = cookie_;
  more_ = nextCookie(reply, cookie_);
  // Without this check isEmpty could ask for the same page for ever: a request with cookie 5
  // answered with cookie 5 again ends the walk, though the objects of that reply are still
  // delivered.
  if (more_ && cookie_ == prev) more_ = false;  // a lister that never advances
  if (vector<message>* list = reply.find(STD_LIST)) page_ = static_cast<vector<message>&&>(*list);
}

bool FullReget::isEmpty() {
  // A loop rather than a single test, because a page may hold no objects and still name a next
  // one.
  while (next_ >= page_.size()) {
    if (!more_) return true;
    fetch();
  }
  return false;
}

message FullReget::pop() {
  if (isEmpty()) return message();
  // The object is moved out of the page, so each slot is read once; next_ steps past it.
  return static_cast<message&&>(page_[next_++]);
}

// --- async listing ---------------------------------------------------------------

namespace {

struct AsyncGetall {
  unsigned handle;
  Handler* via;
  message base;
  function<void(const message&)> cb;
  function<void(const message&)> onError;
  unsigned post = 0xffffffffu;
  unsigned cookie = 0xffffffffu;
};

vector<AsyncGetall*>& jobs() {
  static vector<AsyncGetall*> list;
  return list;
}

AsyncGetall* findJob(unsigned handle) {
  for (AsyncGetall* j : jobs())
    if (j->handle == handle) return j;
  return nullptr;
}

void dropJob(AsyncGetall* job) {
  vector<AsyncGetall*>& list = jobs();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == job) {
      list.erase(list.begin() + i);
      break;
    }
  delete job;
}

void postPage(AsyncGetall* job);

void onPage(unsigned handle, const message& reply) {
  AsyncGetall* job = findJob(handle);
  if (!job) return;
  // This post is answered, so a stop made from the callback must not cancel it.
  job->post = 0xffffffffu;
  if (!isError(reply)) {
    // Where the lister stands (none on the last page, or when it does not
    // advance), known before the objects go out so that a stop from the
    // callback names it.
    unsigned prev = job->cookie, next = 0xffffffffu;
    bool more = nextCookie(reply, next) && next != prev;
    job->cookie = more ? next : 0xffffffffu;
    if (const vector<message>* list = reply.find(STD_LIST)) {
      for (const message& obj : *list) {
        job->cb(obj);
        // The callback may have stopped the listing, which deletes the job, so the pointer is
        // looked up again after each object.
        if (!(job = findJob(handle))) return;  // stopped from the callback
      }
    }
    if (more) {
      postPage(job);
      return;
    }
  }
  // The callbacks are moved out because dropJob deletes the job that holds them. By the time they
  // run the handle is already gone, so stopping it from there does nothing.
  function<void(const message&)> cb = static_cast<function<void(const message&)>&&>(job->cb);
  function<void(const message&)> onError =
      static_cast<function<void(const message&)>&&>(job->onError);
  dropJob(job);
  if (isError(reply) && onError) onError(reply);
  cb(message());
}

void postPage(AsyncGetall* job) {
  unsigned handle = job->handle;
  job->post = job->via->postMessage(pageRequest(job->base, job->cookie), FullReget::PAGE_TIMEOUT_MS,
                                    [handle](const message& reply) { onPage(handle, reply); });
}

}  // namespace

unsigned sendAsyncGetall(const message& request, function<void(const message&)> cb, Handler* via,
                         function<void(const message&)> onError) {
  static unsigned lastHandle = 0;
  Handler* h = sender(via);
  if (!h || !cb) return 0xffffffffu;
  AsyncGetall* job = new AsyncGetall;
  do {
    // Skips the "none" value and handles still in use: after 0xfffffffe the counter passes over
    // 0xffffffff and goes on with 0.
    ++lastHandle;
  } while (lastHandle == 0xffffffffu || findJob(lastHandle));
  job->handle = lastHandle;
  job->via = h;
  job->base = request;
  job->cookie = request.get(STD_COOKIE, 0xffffffffu);  // where the listing starts
  job->base.remove(STD_COOKIE);
  job->cb = static_cast<function<void(const message&)>&&>(cb);
  job->onError = static_cast<function<void(const message&)>&&>(onError);
  jobs().push_back(job);
  postPage(job);
  return job->handle;
}

void stopAsyncGetall(unsigned handle) {
  AsyncGetall* job = findJob(handle);
  if (!job) return;
  if (job->post != 0xffffffffu) job->via->cancelPost(job->post);
  // Without a cookie there is no place to name to the lister: either the first page of a listing
  // started without one is still awaited, or the last page has come in.
  if (job->cookie != 0xffffffffu) {
    message stop;
    if (const vector<uint32_t>* to = job->base.find(SYS_TO)) stop.set(SYS_TO, *to);
    stop.set(STD_COOKIE, job->cookie);
    job->via->sendCmd(static_cast<message&&>(stop), CMD_STOPGETALL);
  }
  dropJob(job);
}

}  // namespace zl
