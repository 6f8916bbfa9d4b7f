// DnsRequest: one question (name, type) in flight, with the DNS clients that
// wait for its answer or the bus request that asked it.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/runner.h"
#include "services/resolver/cache.h"
#include "services/resolver/dns_message.h"
#include "services/resolver/server_sockets.h"
#include "services/resolver/static_entries.h"

class UpstreamConn;

// One upstream server of the active list.
struct UpstreamServer {
  IPAddr v4{0};    // 0 when none
  IPAddr6 v6{};    // empty when none
  uint32_t flags = 0;
};

// A DNS client waiting for a request. `asked` keeps the client's own
// spelling of the name when it differs from the request's (names match
// case-insensitively), so that its reply repeats its question.
struct RequestClient {
  ClientKey key;
  bool ownSpelling = false;
  DnsName asked;
};

class DnsRequest {
 public:
  static const unsigned kMaxClients = 100;

  uint32_t id = 0;
  UpstreamConn* upstream = nullptr;  // connection of the current attempt (owned)
  bool overTcp = false;
  DnsName name;
  uint16_t qtype = DnsType::A;
  uint32_t started = 0;  // jiffies
  int attemptsLeft = 5;
  bool explicitServer = false;
  IPAddr serverV4{0};
  IPAddr6 serverV6{};
  IPAddr forwardV4{0};
  IPAddr6 forwardV6{};
  int forwardNameTries = 2;
  uint16_t port = 53;
  bool local = false;
  vector<RequestClient> clients;
  zl::message busRequest;
  zl::message busReply;
  bool hasBusReply = false;
  bool hasQuery = false;
  DnsMessage query;
  uint8_t rcode = 0;
  vector<DnsRecord> answers;
  bool viaChainForward = false;
  bool staticInvolved = false;
  bool cacheable = true;
  bool hasReply = false;
  DnsMessage reply;
  string addressList;
  vector<DnsListFeed> listFeeds;
  // The request that resolves this one's forward-to name, and the requests
  // waiting for this one to resolve their forward-to name.
  uint32_t child = 0;
  vector<uint32_t> parents;
  // The query went to the chain's end (forwarded CNAME chain).
  bool chainQuery = false;
  DnsName chainEnd;
  vector<DnsRecord> chain;

  zl::Timer serverTimer;  // per attempt
  zl::Timer totalTimer;   // per request

  // "q name.:TYPE:id: "
  string prefix() const;
  // The server of the current attempt as text ("" when none).
  string serverText() const;
};
