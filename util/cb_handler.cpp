/*
 * Dispatches bus commands through a table kept sorted by number, and builds five of those commands
 * on one producer callback. A get-all runs the producer once, cuts its output into pages, answers
 * with the first and parks the rest in a process-wide table under the requester's path plus a
 * cookie. Each later request with that cookie takes the next parked page. A listing goes when its
 * last page is read, on a stop or disconnect, when its requester opens too many, or after idling.
 * All handlers of the process share the table, so open listings never share a cookie.
 */
#include "util/cb_handler.h"

#include <algorithm>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/runner.h"
#include "platform/qmsg/util.h"

namespace zl {

namespace {

// One get-all listing in progress: the requester's path and the cookie, the
// pages still to send.
struct Listing {
  vector<uint32_t> key;  // requester path, then the cookie
  vector<message> pages;
  uint32_t lastUsed = 0;  // jiffies
  uint64_t born = 0;      // creation order
};

// Word by word as unsigned numbers; a prefix is smaller.
bool keyLess(const vector<uint32_t>& a, const vector<uint32_t>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Owns the listings: insert takes over the pointer and erase deletes it, so nothing may be read
// from a listing after its erase. The order by key is what the binary searches rely on.
struct Listings {
  vector<Listing*> all;  // sorted by key
  uint32_t nextCookie = 1;
  uint64_t births = 0;
  bool sweepArmed = false;

  Listing** find(const vector<uint32_t>& key) {
    Listing** at = std::lower_bound(all.begin(), all.end(), key,
                                    [](const Listing* l, const vector<uint32_t>& k) { return keyLess(l->key, k); });
    // lower_bound yields the first key not below the wanted one; it is a match only if the wanted
    // key is not below it either.
    return at != all.end() && !keyLess(key, (*at)->key) ? at : nullptr;
  }
  void insert(Listing* l) {
    Listing** at = std::lower_bound(all.begin(), all.end(), l,
                                    [](const Listing* a, const Listing* b) { return keyLess(a->key, b->key); });
    all.insert(at, l);
  }
  void erase(Listing** at) {
    delete *at;
    all.erase(at);
  }
  bool cookieInUse(uint32_t c) const {
    for (const Listing* l : all)
      if (l->key.back() == c) return true;
    return false;
  }
  // After 0xFFFFFFFE is handed out the counter returns to 1, so 0 and 0xFFFFFFFF are never issued.
  // The handlers use those two as defaults when they read a cookie, and so match no listing by
  // accident.
  uint32_t newCookie() {
    for (;;) {
      uint32_t c = nextCookie++;
      if (nextCookie == 0xFFFFFFFFu) nextCookie = 1;
      if (c != 0xFFFFFFFFu && c != 0 && !cookieInUse(c)) return c;
    }
  }
  // Listings idle for longer than the limit go.
  void sweep() {
    uint32_t now = getJiffies();
    for (unsigned i = 0; i < all.size();) {
      // Unsigned subtraction survives a wrap of the tick counter: lastUsed 0xFFFFFFF0 and now 0x10
      // give 32 ticks. After an erase the next listing slides into slot i, so i stays.
      if (now - all[i]->lastUsed > CbHandler::kIdleTicks) erase(all.begin() + i);
      else ++i;
    }
  }
};

Listings& listings() {
  static Listings* l = new Listings;
  return *l;
}

// Keeps at most one timer pending, which re-arms itself until the table is empty. It fires every
// 6000 / 4 = 1500 ticks, so an abandoned listing goes roughly 6000 to 7500 ticks after its last
// use. Without a runner, only get-all requests sweep.
void armSweep() {
  Listings& ls = listings();
  if (ls.sweepArmed || ls.all.empty()) return;
  ThinRunner* r = getRunner();
  if (!r) return;
  ls.sweepArmed = true;
  r->addTimer(CbHandler::kIdleTicks / 4, []() {
    listings().sweepArmed = false;
    listings().sweep();
    armSweep();
  });
}

vector<uint32_t> requesterOf(const message& m) { return m.get(SYS_FROM, vector<uint32_t>()); }

// The page message's flattened size were it sent with every paging field.
unsigned pageBytes(const vector<message>& items) {
  message page;
  page.set(STD_LIST, items);
  page.set(STD_COOKIE, 0xFFFFFFFEu);
  page.set(STD_COUNT, 0xFFFFFFFEu);
  return page.max_length();
}

// The producer, shared by the commands that addSimpleGet installs and freed
// with the last of them.
class ProducerRef {
 public:
  explicit ProducerRef(CbHandler::Producer p) : h_(new Holder{static_cast<CbHandler::Producer&&>(p), 1}) {}
  ProducerRef(const ProducerRef& o) : h_(o.h_) { ++h_->refs; }
  ProducerRef& operator=(const ProducerRef&) = delete;
  ~ProducerRef() { release(h_); }
  void run(const message& req, function_ref<void(message)> emit) const { h_->fn(req, emit); }

 private:
  struct Holder {
    CbHandler::Producer fn;
    // A plain integer: copies of the commands must be made and dropped on one thread.
    unsigned refs;
  };
  // Out of line: inlined, the compiler takes the last reference's delete
  // for a use after free in the copies made before it.
  __attribute__((noinline)) static void release(Holder* h) {
    if (--h->refs == 0) delete h;
  }
  Holder* h_;
};

}  // namespace

CbHandler::CbHandler(unsigned id) {
  if (Looper* l = getLooper()) l->addHandler(id, this);
}

CbHandler::~CbHandler() { cmds_.clear(); }

void CbHandler::addCmd(unsigned cmd, Command fn) {
  // The position found is either the entry to replace or the place where inserting keeps the order
  // that handleCmd searches by.
  Entry* at = std::lower_bound(cmds_.begin(), cmds_.end(), cmd, [](const Entry& e, unsigned c) { return e.cmd < c; });
  if (at != cmds_.end() && at->cmd == cmd) {
    at->fn = static_cast<Command&&>(fn);
    return;
  }
  Entry e{cmd, static_cast<Command&&>(fn)};
  cmds_.insert(at, static_cast<Entry&&>(e));
}

void CbHandler::addCmd(unsigned cmd, unsigned policy, Command fn) {
  addCmd(cmd, static_cast<Command&&>(fn));
  set_policy(cmd, policy);
}

void CbHandler::handleCmd(const message& msg, unsigned cmd) {
  Entry* at = std::lower_bound(cmds_.begin(), cmds_.end(), cmd, [](const Entry& e, unsigned c) { return e.cmd < c; });
  // An entry with an empty callable counts as absent and leaves the command to the base class.
  if (at != cmds_.end() && at->cmd == cmd && at->fn) {
    // A copy: the callable may replace itself while it runs.
    Command fn = at->fn;
    fn(msg);
    return;
  }
  Handler::handleCmd(msg, cmd);
}

unsigned CbHandler::openListings() { return listings().all.size(); }

void CbHandler::addSimpleGet(Producer producer) { installSimpleGet(static_cast<Producer&&>(producer), false, 0); }

void CbHandler::addSimpleGet(unsigned policy, Producer producer) {
  installSimpleGet(static_cast<Producer&&>(producer), true, policy);
}

void CbHandler::installSimpleGet(Producer producer, bool withPolicy, unsigned policy) {
  // Holds the first reference only until this method returns; after that the count, get-object and
  // get-all closures keep the producer alive.
  ProducerRef ref(static_cast<Producer&&>(producer));
  auto put = [&](unsigned cmd, Command fn) {
    if (withPolicy) addCmd(cmd, policy, static_cast<Command&&>(fn));
    else addCmd(cmd, static_cast<Command&&>(fn));
  };

  put(CMD_GETCOUNT, [this, ref](const message& req) {
    unsigned n = 0;
    // Also counts objects that get-all would leave out for their size.
    ref.run(req, [&n](message) { ++n; });
    message reply;
    reply.set(STD_COUNT, n);
    replyMessage(req, reply);
  });

  put(CMD_GETOBJ, [this, ref](const message& req) {
    uint32_t wanted = req.get(STD_ID, 0xFFFFFFFFu);
    unsigned n = 0;
    message found;
    ref.run(req, [&](message item) {
      ++n;
      // An item without an id goes by its position from 1, the numbering get-all writes into its
      // items. The producer runs to its end, so of several matches the last is returned.
      if (item.get(STD_ID, n) == wanted) found = static_cast<message&&>(item);
    });
    replyMessage(req, found.empty() ? errorMsg(ERR_NOTFOUND, "") : found);
  });

  put(CMD_GETALL, [this, ref](const message& req) {
    Listings& ls = listings();
    // Sweeping first makes an expired cookie fail even if the timer has not fired yet.
    ls.sweep();
    vector<uint32_t> from = requesterOf(req);
    if (req.has(STD_COOKIE)) {
      vector<uint32_t> key = from;
      key.push_back(req.get(STD_COOKIE, 0u));
      Listing** at = ls.find(key);
      if (!at) {
        replyMessage(req, errorMsg(ERR_FAILED, ""));
        return;
      }
      // There is always a page here: listings are stored with at least one and erased with their
      // last. It is moved out first because the erase below deletes the listing.
      message page = static_cast<message&&>((*at)->pages[0]);
      (*at)->pages.erase((*at)->pages.begin());
      (*at)->lastUsed = getJiffies();
      if ((*at)->pages.empty()) ls.erase(at);
      replyMessage(req, page);
      return;
    }

    uint32_t cookie = ls.newCookie();
    vector<message> pages, current;
    unsigned currentBytes = 0, counted = 0, numbered = 0;
    // A page closed here carries the cookie, which tells the requester that more follows; the
    // final page is built without one.
    auto close = [&]() {
      message page;
      page.set(STD_LIST, static_cast<vector<message>&&>(current));
      page.set(STD_COOKIE, cookie);
      pages.push_back(static_cast<message&&>(page));
      current = vector<message>();
      currentBytes = 0;
    };
    ref.run(req, [&](message item) {
      // Counts left-out objects too, unlike counted, so that ids given by position agree with
      // get-object.
      ++numbered;
      if (!item.has(STD_ID)) item.set(STD_ID, numbered);
      unsigned bytes = item.max_length();
      if (bytes >= kPageBytes) {
        // Too big to share a page: one of its own, unless even that passes
        // what the bus carries.
        vector<message> alone;
        alone.push_back(item);
        if (pageBytes(alone) > MAX_FLAT_LENGTH) {
          cout << "simple get: object " << item.get(STD_ID, 0u) << " of " << bytes
               << " bytes is too large for a reply, left out" << endl;
          return;
        }
        if (!current.empty()) close();
        current.push_back(static_cast<message&&>(item));
        currentBytes = bytes;
        close();
        ++counted;
        return;
      }
      // With 50000 bytes collected, an item of 9999 still fits, while one of 10000 reaches the
      // limit and starts a new page.
      if (!current.empty() && currentBytes + bytes >= kPageBytes) close();
      current.push_back(static_cast<message&&>(item));
      currentBytes += bytes;
      ++counted;
    });
    // Added even when its list is empty, as after a producer that emits nothing, so pages[0] below
    // always exists.
    message last;
    last.set(STD_LIST, static_cast<vector<message>&&>(current));
    pages.push_back(static_cast<message&&>(last));
    pages[0].set(STD_COUNT, counted);
    message first = static_cast<message&&>(pages[0]);
    pages.erase(pages.begin());
    if (!pages.empty()) {
      // At most a few open listings per requester: the oldest goes.
      unsigned mine = 0;
      Listing* oldest = nullptr;
      for (Listing* l : ls.all) {
        // The exact length check keeps out requesters whose longer path merely begins with this
        // one.
        if (l->key.size() != from.size() + 1 || !std::equal(from.begin(), from.end(), l->key.begin())) continue;
        ++mine;
        if (!oldest || l->born < oldest->born) oldest = l;
      }
      if (mine >= kListingsPerRequester && oldest) ls.erase(ls.find(oldest->key));
      Listing* l = new Listing;
      l->key = from;
      l->key.push_back(cookie);
      l->pages = static_cast<vector<message>&&>(pages);
      l->lastUsed = getJiffies();
      l->born = ++ls.births;
      ls.insert(l);
      armSweep();
    }
    replyMessage(req, first);
  });

  put(CMD_STOPGETALL, [this](const message& req) {
    vector<uint32_t> key = requesterOf(req);
    key.push_back(req.get(STD_COOKIE, 0xFFFFFFFFu));
    Listing** at = listings().find(key);
    if (!at) return;
    listings().erase(at);
    replyMessage(req, message());
  });

  put(CMD_DISCONNECTED, [this](const message& req) {
    vector<uint32_t> peer = requesterOf(req);
    Listings& ls = listings();
    for (unsigned i = 0; i < ls.all.size();) {
      const vector<uint32_t>& k = ls.all[i]->key;
      // The peer's path need only be a prefix: for peer {5}, both {5, cookie} and {5, 9, cookie}
      // go.
      if (k.size() > peer.size() && std::equal(peer.begin(), peer.end(), k.begin())) ls.erase(ls.all.begin() + i);
      else ++i;
    }
    // The entry installed here hides the base class's own handling of this command, so it is
    // passed on.
    Handler::handleCmd(req, CMD_DISCONNECTED);
  });
}

}  // namespace zl
