// DohPool: the DNS-over-HTTPS path. Requests that static entries and the
// cache cannot answer are POSTed (RFC 8484, application/dns-message) to the
// configured server by a fixed set of HTTP clients, one query per client;
// further requests wait in a bounded queue.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/list.h"
#include "core/ostream.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qhttp/http_client.h"
#include "platform/qhttp/uri.h"
#include "platform/qmsg/runner.h"
#include "services/resolver/resolver.h"
#include "services/resolver/throttle.h"

class DohPool {
 public:
  DohPool(DnsResolver& resolver, ThrottledLog& throttle);
  ~DohPool();
  DohPool(const DohPool&) = delete;
  DohPool& operator=(const DohPool&) = delete;

  function<ostream*()> errorLog;
  function<ostream*()> warningLog;

  void configurePool(const string& url, bool verifyCertificate, unsigned connections, unsigned concurrency,
                     unsigned timeoutMs);
  void startDoh(DnsRequest& r);
  void dispatchDoh();

  unsigned slotCount() const { return unsigned(slots_.size()); }
  unsigned busySlots() const;
  unsigned queued() const { return unsigned(queue_.size()); }

 private:
  // A request as the pool remembers it: ids are reused, so the request is
  // recognised by its id together with its question and start time.
  struct Ticket {
    uint32_t id = 0;
    DnsName name;
    uint16_t qtype = 0;
    uint32_t started = 0;
  };
  struct Slot {
    http::HttpClient* client = nullptr;
    bool busy = false;
    Ticket ticket;
    DnsMessage query;
  };

  DnsRequest* find(const Ticket& t);
  void onDohResult(Slot* slot, const http::HttpResponse& result);
  void newClients(unsigned connections);

  DnsResolver& resolver_;
  ThrottledLog& throttle_;
  string urlText_;
  http::Uri url_;
  bool verify_ = false;
  unsigned timeoutMs_ = 5000;
  vector<Slot*> slots_;
  vector<Ticket> queue_;  // oldest first
  unsigned queueLimit_ = 50;
  // Dispatch after a result runs on the next pass, outside the client's
  // own callback.
  zl::Timer dispatchTimer_;
};
