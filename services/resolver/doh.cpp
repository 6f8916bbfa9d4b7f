/*
 * Takes a request through up to three stages: startDoh() finishes it from local data or queues a
 * ticket, dispatchDoh() pairs queued tickets with idle clients, and onDohResult() turns the HTTP
 * result into a reply or a failure and schedules the next dispatch. Between stages only a Ticket
 * is held, and find() turns it back into a request, so a request may end while it waits. The busy
 * flag, set before the POST and cleared first in the result callback, keeps a client to one query.
 * Nothing queued can be sent until configurePool() has made slots.
 */
#include "services/resolver/doh.h"

#include <stdlib.h>

#include "core/iostream.h"
#include "core/sstream.h"
#include "platform/qmsg/util.h"
#include "services/resolver/reply_store.h"
#include "services/resolver/upstream.h"

DohPool::DohPool(DnsResolver& resolver, ThrottledLog& throttle) : resolver_(resolver), throttle_(throttle) {
  DohPool* self = this;
  dispatchTimer_.setCallback([self] { self->dispatchDoh(); });
}

DohPool::~DohPool() {
  for (Slot* s : slots_) {
    // The client goes first because its result callback holds the slot pointer.
    delete s->client;
    delete s;
  }
  slots_.clear();
}

unsigned DohPool::busySlots() const {
  unsigned n = 0;
  for (const Slot* s : slots_) n += s->busy;
  return n;
}

// Null means the request has ended, or its id now belongs to another one; callers then drop the
// ticket or the result.
DnsRequest* DohPool::find(const Ticket& t) {
  DnsRequest* r = resolver_.findRequest(t.id);
  if (!r || r->qtype != t.qtype || r->started != t.started || !(r->name == t.name)) return nullptr;
  return r;
}

void DohPool::newClients(unsigned connections) {
  for (unsigned i = 0; i < connections; ++i) {
    Slot* s = new Slot;
    http::TlsOptions tls;
    tls.verify = verify_;
    tls.checkName = verify_;
    s->client = new http::HttpClient(tls, timeoutMs_);
    s->client->options().bodyLimit = 65535;  // largest DNS message
    DohPool* self = this;
    // The callback keeps a raw slot pointer, which stays valid when slots_ grows because each slot
    // is allocated on its own.
    s->client->setResultCallback([self, s](const http::HttpResponse& res) { self->onDohResult(s, res); });
    slots_.push_back(s);
  }
}

void DohPool::configurePool(const string& url, bool verifyCertificate, unsigned connections, unsigned concurrency,
                            unsigned timeoutMs) {
  urlText_ = url;
  url_ = http::Uri();
  url_.parse(url);
  queueLimit_ = concurrency;
  verify_ = verifyCertificate;
  timeoutMs_ = timeoutMs;
  // The slots are moved out before any request is failed, so a dispatch started from failRequest()
  // would find no slot and return instead of using a client about to be deleted.
  vector<Slot*> old = static_cast<vector<Slot*>&&>(slots_);
  slots_.clear();
  for (Slot* s : old) {
    delete s->client;  // closes its connection; no result follows
    s->client = nullptr;
    if (s->busy)
      if (DnsRequest* r = find(s->ticket)) resolver_.failRequest(*r, DnsRcode::SERVFAIL);
    delete s;
  }
  newClients(connections);
}

void DohPool::startDoh(DnsRequest& r) {
  vector<DnsRecord> answers;
  StaticResult sr;
  if (resolver_.lookupStatic) sr = resolver_.lookupStatic(r.name, r.qtype, answers);
  if (!sr.addressList.empty()) r.addressList = sr.addressList;
  bool cacheNameError = false;
  if (answers.empty()) {
    bool staticSeen = false;
    answers = resolver_.cache().resolve(r.name, r.qtype, true, staticSeen, &r.listFeeds);
    if (answers.empty()) cacheNameError = resolver_.cache().isNameError(r.name);
  }
  // One record with TTL 0 discards the whole local answer, and the request goes on to the server
  // unless the static entries gave a name error.
  for (const DnsRecord& a : answers)
    if (a.ttl == 0) {
      answers.clear();
      r.listFeeds.clear();
      break;
    }
  if (sr.nameError || (answers.empty() && cacheNameError)) {
    resolver_.failRequest(r, DnsRcode::NXDOMAIN);
    return;
  }
  if (answers.empty()) {
    // Every request passes through the queue, even with a client idle; the dispatchDoh() call
    // below then takes it out at once. A limit of 0 would therefore refuse all of them.
    if (queue_.size() < queueLimit_) {
      Ticket t;
      t.id = r.id;
      t.name = r.name;
      t.qtype = r.qtype;
      t.started = r.started;
      queue_.push_back(static_cast<Ticket&&>(t));
      // The request gets the total time-out like on the upstream path, so
      // one that never reaches a client does not wait for ever.
      unsigned ticks = resolver_.config.queryTotalTimeoutMs / 10;
      // A timeout below 10 ms divides to 0 ticks and is raised to 1; 2000 ms gives 200.
      r.totalTimer.start(ticks ? ticks : 1);
    } else {
      throttle_.write(warningLog ? warningLog() : nullptr, string("DoH max concurrent queries reached, ignoring query"));
      resolver_.deleteRequest(r.id);
    }
    dispatchDoh();
    return;
  }
  r.answers.clear();
  r.reply = resolver_.makeReply(r);
  r.hasReply = true;
  for (const DnsRecord& a : answers) r.reply.answer.push_back(a);
  r.answers = answers;
  resolver_.fillAuthority(r.reply, r.name);
  resolver_.fillAdditional(r.reply, r.reply.answer);
  resolver_.fillAdditional(r.reply, r.reply.authority);
  r.rcode = 0;
  resolver_.finishRequest(r);
}

// Runs until no slot is idle or no live ticket is left, so one call can start several queries.
void DohPool::dispatchDoh() {
  for (;;) {
    unsigned slot = 0;
    while (slot < slots_.size() && slots_[slot]->busy) ++slot;
    if (slot == slots_.size()) return;
    DnsRequest* r = nullptr;
    Ticket t;
    while (!queue_.empty() && !r) {
      t = queue_[0];
      queue_.erase(queue_.begin());
      r = find(t);  // requests that timed out meanwhile are gone
    }
    if (!r) return;
    Slot* s = slots_[slot];
    DnsMessage q;
    q.setRd(true);
    q.setId(randomQueryId());
    DnsQuestion question;
    question.name = r->name;
    question.type = r->qtype;
    question.cls = DnsClass::IN;
    q.questions.push_back(static_cast<DnsQuestion&&>(question));
    unsigned char buf[512];
    unsigned n = composeMessage(q, buf, sizeof buf);
    if (n == 0 || q.questions.empty()) {
      cout << "query composition failed" << endl;
      resolver_.failRequest(*r, DnsRcode::SERVFAIL);
      // The slot was not marked busy yet, so the next round gives it to the following ticket.
      continue;
    }
    s->busy = true;
    s->ticket = t;
    // Kept so that onDohResult() can check the reply against the question and id that were sent.
    s->query = static_cast<DnsMessage&&>(q);
    http::HttpRequest req;
    req.uri = url_;
    req.headers.setHeader(string("Content-Type"), string("application/dns-message"));
    s->client->post(req, string(reinterpret_cast<const char*>(buf), n));
  }
}

// The request may be gone by now: connection and status errors are still logged, but a good reply
// is then dropped without being cached.
void DohPool::onDohResult(Slot* s, const http::HttpResponse& res) {
  s->busy = false;
  DnsRequest* r = find(s->ticket);
  if (res.failed) {
    throttle_.write(errorLog ? errorLog() : nullptr, string("DoH server connection error: ") + res.error);
    if (r) resolver_.failRequest(*r, DnsRcode::SERVFAIL);
  } else if (res.status != 200) {
    ostringstream os;
    os << "DoH server response not OK: " << res.status << ": " << res.body;
    throttle_.write(warningLog ? warningLog() : nullptr, os.str());
    if (r) resolver_.failRequest(*r, DnsRcode::SERVFAIL);
  } else if (r) {
    DnsMessage msg;
    bool ok = parseMessage(reinterpret_cast<const unsigned char*>(res.body.data()), unsigned(res.body.size()), msg);
    // Only an answer to the question that was sent is used.
    if (!ok || !replyMatchesQuery(s->query, msg)) {
      if (ok) cout << r->prefix() << "DoH reply does not match the query" << endl;
      resolver_.failRequest(*r, DnsRcode::SERVFAIL);
    } else {
      // Caching comes before the move into r->reply below, which gives msg away.
      if (r->cacheable) {
        storeReply(resolver_, msg, string());
        if (msg.rcode() == DnsRcode::NXDOMAIN) resolver_.cache().insertNameErrorFromReply(msg, r->name);
      }
      r->answers.clear();
      r->rcode = uint8_t(msg.rcode());
      r->reply = static_cast<DnsMessage&&>(msg);
      r->hasReply = true;
      resolver_.finishRequest(*r);
    }
  }
  // Reached on every path, so a failed query also frees its client for the next ticket.
  dispatchTimer_.start(0);
}
