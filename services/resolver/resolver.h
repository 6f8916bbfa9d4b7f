// DnsResolver: the request resolver. Turns questions from DNS clients (via
// the listeners) and from bus resolve commands into answers from block
// lists, static entries and the cache, or forwards them upstream; joins
// clients that ask a question already in flight; sends the replies.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/ostream.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/allocator.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/runner.h"
#include "services/resolver/cache.h"
#include "services/resolver/request.h"
#include "services/resolver/server_sockets.h"

// Settings the query path reads (filled by the settings apply).
struct ResolverConfig {
  unsigned maxConcurrentQueries = 100;
  unsigned queryServerTimeoutMs = 2000;
  unsigned queryTotalTimeoutMs = 10000;
  unsigned maxUdp = 4096;
  bool dohUrlSet = false;
  string dohHost;  // host of the DNS-over-HTTPS URL
};

class DnsResolver {
 public:
  DnsResolver(DnsCache& cache, zl::ThinRunner& runner);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  ResolverConfig config;
  vector<UpstreamServer> servers;  // active list; the first serves the next attempt

  // --- hooks into the other parts of the service (all optional) ---
  function<StaticResult(const DnsName&, uint16_t, vector<DnsRecord>&)> lookupStatic;
  function<bool(const DnsName&, bool count)> isBlocked;  // count: add to the list's matches
  function<void(DnsRequest&)> startDoh;          // DNS-over-HTTPS path
  function<void(const DnsRequest&, const ClientKey&)> notifyResolve;
  function<void(const string&, const IPAddr6&, uint32_t, const string&)> feedAddressList;
  function<void(const zl::message&, zl::message)> replyBus;
  function<ostream*()> serviceLog;  // query lines; null when off
  function<ostream*()> errorLog;
  function<ostream*()> packetLog;   // message dumps; null when off
  function<void(const char*)> cacheFullLog;  // throttled error line

  DnsCache& cache() { return cache_; }
  DnsListener& listener() { return listener_; }
  zl::ThinRunner& runner() { return runner_; }

  // --- intake ---
  void acceptQuery(const unsigned char* packet, unsigned length, ClientKey key, const ReplyContext& ctx);
  // A bus resolve; returns the request id (0 when none could be made: the
  // bus request then got its reply already).
  uint32_t startLocalRequest(const zl::message& msg, const DnsName& name, uint16_t qtype, IPAddr serverV4,
                             const IPAddr6& serverV6, uint16_t port, bool fromConsole);

  // --- resolution ---
  void processRequest(DnsRequest& r);
  void finishRequest(DnsRequest& r);
  void completeRequest(uint32_t id);
  void deleteRequest(uint32_t id);
  // Ends a request with a reply holding only the question and `rcode`.
  void failRequest(DnsRequest& r, uint8_t rcode);
  // The upstream reply (rcode 0) becomes the answer: read back from the
  // cache when its answer section went there whole, else as it came.
  void answerFromUpstream(DnsRequest& r, const DnsMessage& msg, bool answerStored);
  // Resolves the forward-to name of `requester` (A or AAAA).
  void queryAddress(const DnsName& name, DnsRequest& requester, uint16_t qtype);

  zl::message buildLocalReply(const DnsRequest& r) const;
  void writeDoneLine(ostream& os, const DnsRequest& r) const;
  DnsMessage makeReply(const DnsRequest& r) const;
  void fillAuthority(DnsMessage& reply, const DnsName& name);
  void fillAdditional(DnsMessage& reply, const vector<DnsRecord>& section);

  DnsRequest* findRequest(uint32_t id);
  DnsRequest* findQuestion(const DnsName& name, uint16_t qtype, bool includeLocal);
  unsigned requestCount() const { return unsigned(requests_.size()); }

 private:
  DnsRequest* createRequest(const DnsName& name, uint16_t qtype);
  void destroyRequest(DnsRequest* r);
  void serveParents(DnsRequest& r);
  bool takesDohPath(DnsRequest& r);
  void errorReply(const DnsMessage* query, const unsigned char* packet, unsigned length, const ClientKey& key,
                  uint8_t rcode);
  void addClient(DnsRequest& r, const ClientKey& key, const DnsName& asked);
  void followStaticChain(DnsRequest& r, StaticResult& chainResult, bool& chainMatched);
  void startForwarding(DnsRequest& r, const DnsName& qname);
  void recordsOf(const vector<CacheEntry*>& es, const DnsName& owner, vector<DnsRecord>& out) const;

  DnsCache& cache_;
  zl::ThinRunner& runner_;
  DnsListener listener_;
  zl::Allocator ids_;
  map<uint32_t, DnsRequest*> requests_;
};
