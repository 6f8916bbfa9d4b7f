// Upstream queries: the attempts of a request against the active server list
// over UDP (and TCP after a truncated reply), the checks of each reply,
// server rotation and the per-attempt and per-request time-outs.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/vector.h"
#include "services/resolver/dns_message.h"

class DnsResolver;
class DnsRequest;

// The socket of one attempt. Destroying it unwatches and closes the socket.
class UpstreamConn {
 public:
  UpstreamConn(DnsResolver& resolver, uint32_t requestId, bool tcp);
  ~UpstreamConn();
  UpstreamConn(const UpstreamConn&) = delete;
  UpstreamConn& operator=(const UpstreamConn&) = delete;

  int fd = -1;
  bool tcp;
  vector<unsigned char> sendBuffer;  // TCP: length prefix + query
  unsigned sent = 0;
  vector<unsigned char> receiveBuffer;

  void onEvent(int fd, unsigned events);

 private:
  void onUdpReadable();
  void onTcpWritable();
  void onTcpReadable();
  void deliver(const unsigned char* p, unsigned n);

  DnsResolver& resolver_;
  uint32_t requestId_;
};

// A 16-bit query id from the process's random source.
uint16_t randomQueryId();
// Starts the next attempt, or ends the request when none is left.
void retryQuery(DnsResolver& resolver, DnsRequest& r);
// Sends the query to the request's current server; a failure moves on to the
// next attempt at once.
void sendQuery(DnsResolver& resolver, DnsRequest& r);
// A parsed reply from the request's server.
void onAnswer(DnsResolver& resolver, DnsRequest& r, const DnsMessage& msg);
// Moves the matching entry of the active list to its end.
void serverFailed(DnsResolver& resolver, const IPAddr6& v6, IPAddr v4);
// Drops the connection of the current attempt.
void dropConnection(DnsResolver& resolver, DnsRequest& r);
// Per-request time-out (armed when forwarding starts).
void onQueryTimeout(DnsResolver& resolver, DnsRequest& r);
