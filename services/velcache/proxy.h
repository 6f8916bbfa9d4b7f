// The proxy's connections and the road of a request through them: the
// listeners and their accept, the client and upstream connections with
// their states, the relay of bytes through the client's ring, CONNECT
// tunnels, and the request engine that decides where a request goes.
//
//   listener.cpp     listening sockets and accept with the limits
//   connections.cpp  poll events, timers, pairing, closing, the socket callback
//   relay.cpp        read and write handlers of clients, upstreams and tunnels
//   engine.cpp       start of a request, resolution, decisions, upstream choice,
//                    forwarded headers, response handling, end of an exchange
//   error_page.cpp   the proxy's own answers (error page, plain status)
//   ftp_gateway.cpp  ftp:// requests: the FTP control and data connections
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "services/velcache/acl.h"
#include "services/velcache/held_body.h"
#include "services/velcache/http_message.h"
#include "services/velcache/ring_buffer.h"

// The settings the connections and the engine run with.
struct ProxyConfig {
  bool enabled = false;
  vector<IPAddr6> sources;  // source addresses (family of the listeners, upstream binds)
  vector<uint32_t> ports;
  IPAddr6 parent;
  uint16_t parentPort = 0;
  uint32_t maxClients = 600;
  uint32_t maxServers = 600;
  string admin = "webmaster";
  bool serialise = false;
  bool ignoreNoCache = false;
  bool hideClient = false;
  string ftpPassword = "velcache@ombrelix.invalid";  // FTP password when the URL has none
};

struct ProxyCounters {
  uint32_t requests = 0;
  uint64_t upstreamRead = 0;
  uint64_t toClients = 0;
  uint64_t toClientsFromCache = 0;
  uint32_t clients = 0;
  uint32_t servers = 0;
};

enum ConnKind : uint8_t { KIND_CLIENT = 0, KIND_SERVER = 1, KIND_MESSAGE = 2, KIND_CACHE = 3 };
enum ConnState : uint8_t {
  READ_HEADER = 0,
  RESOLVE_ADDRESS = 1,
  CONNECTING = 2,
  LIMBO = 3,
  READ_BODY = 4,
  WRITE_HEADER = 5,
  WRITE_BODY = 6,
  IDLE = 7
};

enum : uint32_t {
  CF_ABSOLUTE_URI = 0x1,
  CF_HS_ABSOLUTE = 0x2,  // the hotspot's target gets the absolute URI
  CF_HOTSPOT = 0x4,      // the hotspot decided the target
  CF_PINNED = 0x8,
  CF_CLOSE_AFTER = 0x10,
  CF_DECIDED = 0x800,
  CF_RETRIED = 0x40,
  CF_ACCESS_DONE = 0x80,
  CF_ABORTED = 0x1000,
  CF_QUEUE_EMPTIED = 0x8000,
  CF_LOOKUP_DONE = 0x2000,
  CF_RAW_TUNNEL = 0x40000,  // a tunnel whose client hears nothing from the proxy (intercepted TLS)
};

struct Listener {
  int fd = -1;
  bool watched = false;
  bool named = false;
  uint16_t port = 0;  // host order
  string address;     // learned from the first accepted connection
};

class ServerConn;
struct FtpGateway;
class Cache;
struct CacheCopy;
struct OpenObject;

class Connection {
 public:
  virtual ~Connection() {}
  int fd = -1;
  uint8_t kind = KIND_CLIENT;
  uint8_t state = READ_HEADER;
  uint32_t flags = 0;
  Listener* listener = nullptr;
  sockaddr_storage remote{};
  unsigned timer = 0;
  unsigned events = 0;
  bool watched = false;
  bool dead = false;
  uint32_t bytesWritten = 0, bytesRead = 0;
  uint8_t protocol = PROTO_UNKNOWN;
};

class ClientConn : public Connection {
 public:
  RingBuffer ring;
  ProxyRequest req;
  ServerConn* peer = nullptr;
  string host;
  uint16_t port = 80;
  string path;            // origin-form URI
  bool hostFromUrl = false;
  sockaddr_storage dest{};
  socklen_t destLen = 0;
  unsigned postId = 0;
  string logLine;
  string remoteText;      // the client's address as the log writes it, made once
  const char* logNote = nullptr;
  string pipelined;
  string rewrite;         // appended to the path sent upstream
  ServerConn* queuedOn = nullptr;  // serialised behind that connection's exchange
  uint32_t queueDeadline = 0;      // jiffies
  // The proxy's own answer (error pages): header and body sent from here.
  bool ownAnswer = false;
  ProxyResponse own;
  string ownBody;
  uint32_t ownBodyPos = 0;
  // The hotspot's target (servlet or redirect address) and the block sent
  // before the request to the servlet.
  sockaddr_storage hsTarget{};
  socklen_t hsTargetLen = 0;
  string hsPrefix;
  // The object cache's view of the request (cache_serve.cpp).
  ~ClientConn() override;
  CacheCopy* copy = nullptr;   // a stored copy served or kept for revalidation
  bool cacheDecided = false;
  bool notCacheable = false;   // by method and headers
  bool cacheExcluded = false;  // by a cache rule
  bool transparent = false;    // the destination came from the redirect
  int tos = 0;                 // the socket's traffic class now
  bool noDelay = false;        // TCP_NODELAY set for copies sent from the cache
  // Activity marks (the proxy's activity sequence): the last read or write,
  // and the first byte of the request header being received (0: none).
  uint64_t lastActive = 0;
  uint64_t headerSince = 0;
};

struct HotspotClientConns {
  uint32_t client = 0;  // IPv4, network order
  vector<ClientConn*> conns;
};

class ServerConn : public Connection {
 public:
  ProxyResponse resp;
  ClientConn* client = nullptr;
  bool tunnel = false;
  RingBuffer back;        // tunnel: bytes from the server to the client
  bool sentRequestBody = false;
  vector<ClientConn*> queue;  // clients waiting for this connection (serialised requests)
  FtpGateway* ftp = nullptr;  // an FTP control connection: the gateway that owns its dialogue
};

// Text of an address (IPv4-mapped addresses as dotted quads).
string sockaddrText(const sockaddr_storage& ss);

class Proxy {
 public:
  static const unsigned BUS_TIMEOUT_MS = 60000;
  static const unsigned HEADER_TIMEOUT = 3000;   // hundredths of a second, for a whole request header
  static const unsigned IDLE_TIMEOUT = 30000;

  explicit Proxy(zl::Handler& bus);
  ~Proxy();

  ProxyConfig cfg;
  ProxyCounters counters;
  uint32_t proxyId = 0;
  time_t now = 0;               // the coarse clock
  uint32_t listenFailures = 1;
  vector<Listener*> listeners;  // records never move while connections point at them
  AclHandler* access = nullptr;  // rule tables (null: no rules)
  AclHandler* direct = nullptr;
  AclHandler* walledGarden = nullptr;
  // The hotspot's listeners (not among the configured ones), its servlet
  // number and the connections of each hotspot client.
  Listener hotspotHttp, hotspotHttps;
  uint32_t hotspotServlet = 0;
  int hitDscp = 4;  // DSCP of answers from the cache
  vector<HotspotClientConns> hotspotClients;
  void hotspotReevaluate(unsigned cmd, uint32_t client, uint32_t serverId);
  Cache* cache = nullptr;        // the object cache (null: none)

  // listener.cpp
  bool startListener(Listener& l);
  void stopListener(Listener& l);
  bool startAll();
  void stopAll();
  bool anyListening() const;
  // After a listener stopped: with no proxy or hotspot HTTP listener left
  // the cache is cleared and stopped; with nothing at all left the process
  // may leave when idle.
  void stopCheck();

  // connections.cpp
  Connection* byFd(int fd) const { return fd >= 0 && unsigned(fd) < table_.size() ? table_[unsigned(fd)] : nullptr; }
  const vector<Connection*>& table() const { return table_; }
  void closeConnection(Connection* c);

  // The engine's DNS post goes through the bus handler; tests of the engine
  // replace nothing here, the real service answers.
  zl::Handler& bus() { return bus_; }

 private:
  friend class ProxyTestPeer;
  // connections.cpp
  void enter(Connection* c);
  void updatePoll(Connection* c);
  void setTimer(Connection* c, unsigned ticks);
  void destroy(Connection* c);
  void onSocket(int fd, unsigned ev);
  void unpair(ClientConn* c);
  void markTraffic(ClientConn* c, int tos);
  void pair(ClientConn* c, ServerConn* s);
  void closeClient(ClientConn* c);
  void closeServer(ServerConn* s);
  void reap();
  void countRead(Connection* c, unsigned n);
  void countWrite(Connection* c, unsigned n);
  // At the client limit: the client waiting longest without a whole
  // request (its partial header's start, or its last activity when idle),
  // or null when every client is in an exchange.
  ClientConn* evictionCandidate() const;
  void resumeWaiting();
  // queue.cpp
  bool enqueue(ClientConn* c, ServerConn* s);
  void dequeue(ClientConn* c);
  void emptyQueue(ServerConn* s);
  bool takeQueued(ServerConn* s);
  void onQueueTimer();

  // listener.cpp
  void onAccept(Listener& l, unsigned ev);

  // relay.cpp
  int clientRead(ClientConn* c);
  void parseBuffered(ClientConn* c);
  int clientWrite(ClientConn* c);
  int serverRead(ServerConn* s);
  int serverWrite(ServerConn* s);
  int serverConnected(ServerConn* s);
  int tunnelRead(ServerConn* s);
  int tunnelWrite(ServerConn* s);
  int clientTunnelRead(ClientConn* c);
  int clientTunnelWrite(ClientConn* c);

  // engine.cpp
  void startRequest(ClientConn* c);
  void onResolved(ClientConn* c, const zl::message& reply);
  void dispatch(ClientConn* c);
  bool transparentDestination(ClientConn* c);
  bool createUpstream(ClientConn* c, const sockaddr_storage& target, socklen_t len);
  void forwardRequest(ClientConn* c);
  void relayResponse(ServerConn* s);
  void endOfExchange(ClientConn* c);
  void logAction(ClientConn* c);
  void continueWithNext(ClientConn* c);

  // ftp_gateway.cpp
  friend struct FtpGateway;
  void ftpAttach(ClientConn* c, ServerConn* s);
  void ftpDetach(ServerConn* s);
  unsigned ftpControlEvents(const ServerConn* s) const;
  void ftpPoll(ServerConn* s);
  bool ftpOpenData(ServerConn* s, uint16_t port);
  void ftpCloseData(ServerConn* s);
  int ftpEvent(ServerConn* s, unsigned ev);
  void ftpAfterControl(ServerConn* s);
  void ftpFail(ServerConn* s, const string& text);
  void ftpGiveHeader(ServerConn* s);
  void ftpDataEvent(ServerConn* s, unsigned ev);
  void ftpFinish(ServerConn* s);

  // hotspot.cpp, hotspot_intercept.cpp
  bool hotspotRequest(ClientConn* c, bool* servlet);
  int interceptRead(ClientConn* c);
  void interceptStart(ClientConn* c);
  void hotspotForget(ClientConn* c);
  // cache_serve.cpp
  // The cache decision and lookup; true when the client is answered from
  // the cache.
  bool cacheDecision(ClientConn* c);
  bool cacheLookup(ClientConn* c);
  OpenObject* openCacheObject(const string& key);
  void serveCopy(ClientConn* c, bool afterValidation, bool stale);
  void answerNotModified(ClientConn* c);
  int cacheWrite(ClientConn* c);
  // The origin's answer to a revalidation; true when it was handled.
  bool cacheRevalidated(ServerConn* s);
  // A kept copy served when the origin cannot be reached.
  bool cacheServeStale(ClientConn* c);
  void beginStoring(ServerConn* s);
  void storeBody(ServerConn* s, unsigned newest);
  void storeResponse(ClientConn* c);
  void abandonStore(ServerConn* s, bool failed);
  void cacheReset(ClientConn* c);
  void setTrafficClass(ClientConn* c, int tos);
  string cacheKey(const ClientConn* c) const;
  // An upstream connection whose exchange ended: kept idle or closed.
  void releaseUpstream(ServerConn* s);

  // error_page.cpp
  string pageFooter(const ClientConn* c) const;
  string requestUrl(const ClientConn* c) const;
  void answer(ClientConn* c, unsigned status, const string& error);
  void redirect(ClientConn* c, const string& location);
  // The access decision; false when the request has been answered.
  bool decideAccess(ClientConn* c);
  // What the rule tables test for this request, in one buffer reused from
  // request to request (valid until the next call).
  const AclInput& aclInput(const ClientConn* c) const;

  mutable AclInput input_;
  zl::Handler& bus_;
  vector<Connection*> table_;   // by descriptor
  vector<Connection*> graveyard_;
  vector<ClientConn*> waiting_;  // clients waiting for an upstream slot
  bool resuming_ = false;
  unsigned queueTimer_ = 0;
  bool queueRun_ = false;  // a queue time-out run: nobody is queued meanwhile
  unsigned reapTimer_ = 0;
  unsigned clockTimer_ = 0;
  uint64_t activity_ = 0;   // sequence of client activity marks
  bool fullNoted_ = false;  // the refusal at the limit was logged
  HeldBodySender heldSender_;  // cache hits' held bodies (cache_serve.cpp)
};
