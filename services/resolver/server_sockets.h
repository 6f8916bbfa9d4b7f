// DnsListener: the DNS server sockets on port 53 (UDP and TCP, IPv4 and
// IPv6) and on the hotspot port, the table of clients waiting for a reply,
// and the reply path back to them.
//
// Every received query goes to DnsResolver::acceptQuery with its ClientKey
// and ReplyContext; the resolver enters the client with enterClient and later
// answers it with sendReply or releases it with discardClient.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/string.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/runner.h"

class DnsMessage;
class DnsResolver;

// Who asked: protocol, addresses, port and the id of the client's query.
struct ClientKey {
  bool hotspot = false;
  bool tcp = false;
  IPAddr v4{0};   // 0 when the client has no IPv4 address in the key
  IPAddr6 v6{};   // empty when none
  uint16_t port = 0;
  uint16_t id = 0;

  // "hotspot." "tcp."/"udp." address ":%u.%x"
  string text() const;
  // text() + ": ", the prefix of log lines about this client.
  string prefix() const;
  // "address:port" for the packet dumps.
  string peerText() const;
  // Ordered by TCP flag, hotspot flag, IPv4, IPv6 (bytes), port, id.
  bool operator<(const ClientKey& o) const;
  bool operator==(const ClientKey& o) const { return !(*this < o) && !(o < *this); }
};

// Room for the packet-info message of either family (IPv6 needs more than
// 32 bytes on 64-bit builds).
static const unsigned kControlSpace =
    CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo)) ? CMSG_SPACE(sizeof(in6_pktinfo))
                                                                    : CMSG_SPACE(sizeof(in_pktinfo));

// How to answer one client: for UDP the socket, peer address and the packet
// info that came with the query (so the reply leaves from the address the
// query was sent to); for TCP the session's socket.
struct ReplyContext {
  int fd = -1;
  bool tcp = false;
  // The query carried an OPT record (EDNS) offering this UDP size; the
  // reply then carries one as well.
  bool edns = false;
  uint16_t ednsSize = 0;
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  alignas(cmsghdr) unsigned char control[kControlSpace] = {};
  unsigned controlLen = 0;
};

struct TcpSession {
  int fd = -1;
  IPAddr v4{0};
  IPAddr6 v6{};
  uint16_t port = 0;
  bool hotspot = false;
  uint32_t deadline = 0;              // jiffies
  vector<unsigned char> in;           // bytes of incomplete messages
  vector<unsigned char> out;          // reply bytes the socket has not taken yet
  unsigned outOffset = 0;
};

class DnsListener {
 public:
  static const unsigned kLeaveDelay = 1000;
  static const unsigned kUdpCap = 65535;
  static const unsigned kSessionTicks = 120 * 100;
  static const unsigned kUdpBatch = 32;  // datagrams taken per wake-up
  static const unsigned kBatchBytes = 65536;  // room for the replies of one batch
  static const unsigned kPlainUdp = 512;      // UDP reply limit for a client without EDNS

  DnsListener(DnsResolver& resolver, zl::ThinRunner& runner);
  ~DnsListener();
  DnsListener(const DnsListener&) = delete;
  DnsListener& operator=(const DnsListener&) = delete;

  // Closes everything and opens what is asked for. False when the buffer
  // could not be had, or when nothing is served and leaving is not allowed.
  bool startListeners(bool hotspotOn, bool remoteOn, uint16_t hotspotPort, unsigned maxUdp);
  // Closes every socket and session and forgets the waiting clients.
  void closeAll();
  void setLeaveAllowed(bool flag);
  bool leaveAllowed() const { return leaveAllowed_; }

  // Sends the reply to one waiting client (the message id becomes the
  // client's query id) and releases the client.
  void sendReply(DnsMessage& msg, const ClientKey& key);
  void discardClient(const ClientKey& key);

  // Client table, used by the resolver's intake.
  bool hasClient(const ClientKey& key) const { return clients_.find(key) != clients_.end(); }
  void enterClient(const ClientKey& key, const ReplyContext& ctx);
  unsigned active() const { return unsigned(clients_.size()); }

  // The shared buffer (TCP reads, composing UDP replies, upstream UDP queries).
  unsigned char* buffer() { return buffer_.data(); }
  unsigned bufferSize() const { return unsigned(buffer_.size()); }
  unsigned udpLimit() const { return udpLimit_; }

  void setMaxTcpSessions(unsigned n) { maxTcpSessions_ = n; }
  unsigned sessionCount() const { return unsigned(sessions_.size()); }
  // Closes the sessions idle past their deadline (runs every 120 s).
  void sweep();

  // How the leave delay reaches the loop (default: the process's looper).
  function<void(unsigned)> setLeaveDelay;
  // Packet dumps ("--- sending reply to ..."); null when off.
  function<ostream*()> packetStream;

  // Socket numbers, -1 when closed (tests and diagnostics).
  int udp4() const { return udp4_; }
  int udp6() const { return udp6_; }
  int tcpListen() const { return tcpListen_; }
  int hotUdp() const { return hotUdp_; }
  int hotTcp() const { return hotTcp_; }

 private:
  void applyLeaveDelay(unsigned ticks);
  bool anyOpen() const;
  int openUdp(bool v6, uint16_t port, const char* what);
  int openTcp(bool v6, uint16_t port, const char* what);
  void watch(int fd, void (DnsListener::*fn)(int, unsigned));
  void closeFd(int& fd);

  void onUdp(int fd, unsigned events);
  void onHotUdp(int fd, unsigned events);
  void receiveUdp(int fd, bool hotspot);
  // Hands one received datagram to the resolver.
  void acceptDatagram(int fd, bool hotspot, const unsigned char* data, unsigned n, const sockaddr_storage& peer,
                      socklen_t peerLen, const unsigned char* control, unsigned controlLen, int flags);
  void sendUdp(const ReplyContext& ctx, const unsigned char* data, unsigned len);
  // Composes a reply for this client within `limit` (an OPT record added
  // when the client's query had one).
  unsigned composeFor(const DnsMessage& msg, const ReplyContext& ctx, unsigned char* buf, unsigned limit) const;
  // The largest UDP reply this client takes: 512 bytes without EDNS, else
  // the size it offers (512 at least); never above the max-UDP setting.
  unsigned udpReplyLimit(const ReplyContext& ctx) const;
  // Sends the UDP replies held back while a batch of queries was read.
  void flushReplies();
  void onTcpAccept(int fd, unsigned events);
  void onHotTcpAccept(int fd, unsigned events);
  void addSession(int cfd, const sockaddr_storage& peer, bool hotspot);
  void onTcp(int fd, unsigned events);
  void readTcp(TcpSession& s);
  bool flushTcp(TcpSession& s);
  void closeSession(int fd, const char* why);

  DnsResolver& resolver_;
  zl::ThinRunner& runner_;
  int udp4_ = -1, udp6_ = -1, tcpListen_ = -1, hotUdp_ = -1, hotTcp_ = -1;
  bool tcpListenV6_ = false;
  bool leaveAllowed_ = false;
  unsigned udpLimit_ = 0;
  unsigned maxTcpSessions_ = 20;
  vector<unsigned char> buffer_;
  // Receiving a batch: one slot per datagram.
  vector<unsigned char> rxSlots_;
  unsigned rxSlotSize_ = 0, rxSlotCount_ = 0;
  // UDP replies made while a batch is handled go out together with one
  // sendmmsg when it ends: one system call, and the client is woken once
  // for several answers rather than once per answer.
  struct HeldReply {
    ReplyContext ctx;
    unsigned offset = 0, len = 0;
  };
  unsigned generation_ = 0;  // counts closeAll calls
  bool holdReplies_ = false;
  vector<HeldReply> held_;
  unsigned heldCount_ = 0, heldBytes_ = 0;
  vector<unsigned char> heldData_;
  vector<unsigned char> tcpOut_;  // scratch for composing TCP replies
  map<int, TcpSession*> sessions_;
  map<ClientKey, ReplyContext> clients_;
  zl::Timer sweepTimer_;
};
