// AgentSocket: the agent's UDP socket on port 161. With no source address
// it is one IPv6 socket that also takes IPv4 (mapped), and replies leave from
// the address the request came to (packet info); with a source address it is
// bound to that address only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"

class SnmpLooper;

class AgentSocket {
 public:
  static const unsigned kPort = 161;

  explicit AgentSocket(SnmpLooper* agent) : agent_(agent) {}
  ~AgentSocket() { close(); }

  bool isOpen() const { return fd_ >= 0; }
  // Opens and binds. At start a failed bind is retried every second;
  // otherwise it closes the socket and fails. *error gets the failure text.
  bool open(const IPAddr6& source, unsigned vrf, bool atStart, string* error);
  void close();

 private:
  // Binds and, on success, watches the socket.
  bool bindNow();
  void scheduleRetry();
  void onReadable();

  SnmpLooper* agent_;
  int fd_ = -1;
  IPAddr6 source_{};
  unsigned retryTimer_ = 0;
  // The last reply's block, reused for the next one.
  vector<unsigned char> reply_;
};
