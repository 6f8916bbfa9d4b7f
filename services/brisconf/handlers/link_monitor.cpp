/*
 * Drives one radio's registration table through a chain of callbacks: start() sends command 1, its
 * reply leads to walk(), and onPage() asks for further pages and then sets the timer for the next
 * walk. While the monitor waits, either timer_ or post_ is pending, and stop() cancels whichever
 * it is. chooseRadio() restarts the chain when the radio or its settings change.
 */
#include "services/brisconf/handlers/link_monitor.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/handlers/client_monitor.h"
#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

namespace {
const zl::u32_id IF_TYPE(0x10001), RADIO(2001), F2221(2221), F2075(2075), SIGNAL(6), KIND(801);
const zl::bool_id ENABLED(101), F11(11), F16(16);
const zl::u32_array_id HISTORY(800);
const uint32_t NONE = 0xffffffffu;
const vector<uint32_t> kSource{88, 6};
}  // namespace

LinkMonitor::LinkMonitor(ObjMap* ifaces) : ifaces_(ifaces) {
  ifaces_->listen(&LinkMonitor::onIfaces, this);
  chooseRadio();
}

LinkMonitor::~LinkMonitor() {
  stop();
  ifaces_->unlisten(&LinkMonitor::onIfaces, this);
}

void LinkMonitor::onIfaces(void* self) { static_cast<LinkMonitor*>(self)->chooseLater_.request(); }

void LinkMonitor::chooseRadio() {
  chooseLater_.cancel();
  uint32_t radio = NONE, lastGroup1 = NONE;
  for (const auto& e : ifaces_->objects()) {
    if (e.second.get(IF_TYPE, 0u) != 35 || e.second.get(RADIO, 0u) == 0) continue;
    // The first radio without the bit wins over those with it, and the last with it is the
    // fallback: bits set, clear, set on radios 1, 2, 3 give 2, and without radio 2 the answer is
    // 3.
    if (radioBands(e.second) & 1) {
      lastGroup1 = e.first;
    } else if (radio == NONE) {
      radio = e.first;
    }
  }
  if (radio == NONE) radio = lastGroup1;
  const zl::message* o = radio == NONE ? nullptr : ifaces_->find(radio);
  uint32_t f2221 = o ? o->get(F2221, 0u) : 0, f2075 = o ? o->get(F2075, 0u) : 0;
  bool disabled = o ? o->get(STD_DISABLED, false) : false;
  if (radio != radio_ || f2221 != f2221_ || f2075 != f2075_ || disabled != disabled_) {
    // The radio's own settings changed: the registration table starts over.
    stop();
    // Replaced only after stop(), whose command 2 must still name the old radio.
    radio_ = radio;
    f2221_ = f2221;
    f2075_ = f2075;
    disabled_ = disabled;
  }
  if (radio_ != NONE && subscribers_ && !monitoring_) start();
}

zl::message LinkMonitor::request(uint32_t cmd) const {
  zl::message q;
  q.set(SYS_TO, kSource);
  q.set(SYS_CMD, cmd);
  q.set(STD_ID, radio_);
  return q;
}

void LinkMonitor::start() {
  monitoring_ = true;
  sendStart();
}

void LinkMonitor::sendStart() {
  timer_ = 0;
  zl::message q = request(CMD_START);
  q.set(ENABLED, !disabled_);
  post_ = postMessage(q, ObjMirror::TIMEOUT_MS, [this](const zl::message& r) {
    post_ = NONE;
    if (zl::isError(r))
      retryLater();
    else
      walk(NONE);
  });
}

// The way back after an error: command 1 is sent again before another walk, while links_ and the
// histories stay.
void LinkMonitor::retryLater() {
  timer_ = zl::getRunner()->addTimer(POLL_TICKS, [this] { sendStart(); });
}

void LinkMonitor::walk(uint32_t cookie) {
  timer_ = 0;
  zl::message q = request(CMD_GETALL);
  if (cookie != NONE) q.set(STD_COOKIE, cookie);
  post_ = postMessage(q, ObjMirror::TIMEOUT_MS, [this](const zl::message& r) { onPage(r); });
}

void LinkMonitor::onPage(const zl::message& reply) {
  post_ = NONE;
  if (zl::isError(reply)) {
    retryLater();
    return;
  }
  uint32_t up = uptime();
  if (const vector<zl::message>* list = reply.find(STD_LIST))
    for (const zl::message& e : *list) {
      const uint32_t* id = e.find(STD_ID);
      if (!id) continue;
      Link& l = links_[*id];
      // The entry's fields are replaced whole; the history lives beside them in Link and so goes
      // on from walk to walk.
      l.fields = e;
      l.fields.set(KIND, e.get(F11, false) ? 2u : e.get(F16, false) ? 3u : 1u);
      addHistory(l.history, up, e.get(SIGNAL, 0u));
      l.seen = true;
    }
  const uint32_t* cookie = reply.find(STD_COOKIE);
  if (cookie && *cookie != NONE) {
    walk(*cookie);
    return;
  }
  // Runs only after the last page, as a link on a later page would still look missing. The flags
  // are cleared here for the next walk.
  for (auto it = links_.begin(); it != links_.end();) {
    if (!it->second.seen) {
      it = links_.erase(it);
      continue;
    }
    it->second.seen = false;
    ++it;
  }
  zl::message n;
  n.set(SYS_CMD, CMD_NOTIFY);
  sendNotify(n);
  timer_ = zl::getRunner()->addTimer(POLL_TICKS, [this] { walk(NONE); });
}

void LinkMonitor::stop() {
  if (!monitoring_) return;
  monitoring_ = false;
  if (timer_)
    if (zl::ThinRunner* r = zl::getRunner()) r->removeTimer(timer_);
  timer_ = 0;
  if (post_ != NONE) cancelPost(post_);
  post_ = NONE;
  sendMessage(request(CMD_STOP));
  links_.clear();
}

zl::message LinkMonitor::cmdGetAll(const zl::message& req) {
  chooseLater_.now();
  uint32_t from = req.get(STD_COOKIE, NONE), limit = req.get(STD_LIMIT, 0u);
  if (limit == 0) limit = 10000;
  auto it = links_.begin();
  if (from != NONE) {
    it = links_.find(from);
    if (it == links_.end()) return zl::errorMsg(ERR_NOTFOUND, "");
  }
  vector<zl::message> list;
  unsigned total = 0;
  for (; it != links_.end() && list.size() < limit; ++it) {
    zl::message o = it->second.fields;
    o.set(STD_ID, it->first);
    o.set(HISTORY, it->second.history);
    unsigned size = o.max_length();
    // The skip comes before the page test: a link too big for an empty page would otherwise end
    // the page at itself, and the reader's cookie would never move past it.
    if (size > PAGE_BYTES) continue;  // no page could carry it
    // With 10000 bytes taken, a link of 7000 makes 17000, over 16384, and opens the next page.
    if (total + size > PAGE_BYTES) break;
    total += size;
    list.push_back(o);
  }
  zl::message reply;
  reply.set(STD_LIST, list);
  if (it != links_.end()) reply.set(STD_COOKIE, it->first);
  return reply;
}

void LinkMonitor::subscriptionAdded(const zl::Subscription&) {
  chooseLater_.now();
  if (subscribers_++ != 0) return;
  // With no radio only the count is kept, and chooseRadio() starts the monitor when one appears.
  if (radio_ != NONE) start();
}

void LinkMonitor::subscriptionRemoved(const zl::Subscription&) {
  chooseLater_.now();
  if (subscribers_ == 0 || --subscribers_ != 0) return;
  stop();
}

}  // namespace brisconf
