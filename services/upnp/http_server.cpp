/*
 * Serves HTTP on the runner's loop: it accepts a connection, collects one request, hands it to a
 * media item, a document or a service hook, writes the answer as the socket takes it and closes. A
 * connection moves from reading to either a buffered answer (output) or a file stream (streaming),
 * with an optional deferred wait before the answer; handleConnection picks the step from these
 * fields. ctx.connections, keyed by descriptor, holds the live connections, and closeConnection is
 * where they are removed and freed. Sending an answer can end in that call, so code must not touch
 * a connection after sendResponse, flushOutput or streamStep returns.
 */
#include "services/upnp/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/qmsg/util.h"
#include "services/upnp/hooks.h"

namespace upnp {

namespace {

constexpr unsigned READ_CHUNK = 4096;
// Our own files under the static-file directory; anything larger is a
// broken installation, not a document to send.
constexpr unsigned MAX_STATIC = 1u << 20;
constexpr uint64_t LOG_EVERY = 10000000;

// The buffer fits the 20 digits of the largest 64-bit value and the terminator.
string number(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIu64, v);
  return buf;
}

// The callback captures the descriptor, not the connection, so an event that arrives after the
// close finds no entry instead of a freed object. It runs once at accept for READ and again when
// an answer has to wait for WRITE.
void watch(UpnpContext& ctx, HttpConnection* conn, unsigned flags) {
  UpnpContext* c = &ctx;
  zl::getRunner()->addSocket(conn->socket, flags, [c](int fd, unsigned ev) { handleConnection(*c, fd, ev); });
}

void requestTimeout(UpnpContext& ctx, int fd) {
  auto it = ctx.connections.find(fd);
  if (it == ctx.connections.end()) return;
  printf("socket=%d: http request timeout\n", fd);
  closeConnection(ctx, it->second);
}

// Restarted whenever the client takes answer data, but not when request bytes arrive: the request
// has REQUEST_TICKS from the accept to come in whole, and a deferred answer waits on that same
// timer.
void armTimer(UpnpContext& ctx, HttpConnection* conn) {
  UpnpContext* c = &ctx;
  int fd = conn->socket;
  conn->timer.setCallback([c, fd] { requestTimeout(*c, fd); });
  conn->timer.start(REQUEST_TICKS);
}

unsigned connectionsOf(const UpnpContext& ctx, const InterfaceState* ifs) {
  unsigned n = 0;
  for (auto& it : ctx.connections)
    if (it.second->interface == ifs) ++n;
  return n;
}

// Still waiting for its request: nothing being sent or prepared.
bool idle(const HttpConnection* c) { return !c->streaming && c->output.empty() && !c->deferred; }

unsigned connectionsFrom(const UpnpContext& ctx, const InterfaceState* ifs, uint32_t address) {
  unsigned n = 0;
  for (auto& it : ctx.connections)
    if (it.second->interface == ifs && it.second->clientAddress == address) ++n;
  return n;
}

// The interface is full: closes the oldest idle connection of the client
// address holding most connections there. False when no address has an
// idle one.
bool makeRoom(UpnpContext& ctx, const InterfaceState* ifs) {
  // The count includes busy connections, though only idle ones may be closed. If one client holds
  // five connections with one idle and another holds three idle ones, the first client loses its
  // idle one.
  map<uint32_t, unsigned> held;
  for (auto& it : ctx.connections)
    if (it.second->interface == ifs) ++held[it.second->clientAddress];
  HttpConnection* victim = nullptr;
  unsigned most = 0;
  for (auto& it : ctx.connections) {
    HttpConnection* c = it.second;
    if (c->interface != ifs || !idle(c)) continue;
    unsigned n = held[c->clientAddress];
    // Each listed connection counts itself, so n is at least 1 and the first idle one found
    // becomes the victim. On a tie, also between two addresses, the lower serial wins, which is
    // the connection accepted earlier.
    if (n > most || (n == most && victim && c->serial < victim->serial)) {
      most = n;
      victim = c;
    }
  }
  if (!victim) return false;
  printf("%sconnection limit: oldest idle connection of the client holding %u closed\n", logPrefix(*victim).c_str(),
         most);
  closeConnection(ctx, victim);
  return true;
}

// Writes what the socket takes of the pending response; closes the
// connection once it is all out or the socket fails.
void flushOutput(UpnpContext& ctx, HttpConnection* conn) {
  while (conn->outputSent < conn->output.size()) {
    // send, not write: a client gone away must not raise SIGPIPE.
    ssize_t n = send(conn->socket, conn->output.data() + conn->outputSent, conn->output.size() - conn->outputSent,
                     MSG_NOSIGNAL);
    if (n > 0) {
      conn->outputSent += unsigned(n);
      armTimer(ctx, conn);  // the client is taking data
      continue;
    }
    // Nothing could be taken now; what is left stays in output, and handleConnection comes back
    // here on the next event because output is not empty.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      watch(ctx, conn, zl::ThinRunner::WRITE);
      return;
    }
    printf("write error\n");
    break;
  }
  // The result and the callback are taken out first because closeConnection deletes conn. The
  // callback therefore runs when the connection is already closed and gone from ctx.connections,
  // and it hears false if the socket failed partway.
  bool written = conn->outputSent == conn->output.size();
  function<void(bool)> done = std::move(conn->afterResponse);
  closeConnection(ctx, conn);
  if (done) done(written);
}

// Tries to write at once, without waiting for a WRITE event; a short answer is often out, and conn
// freed, before this returns.
void sendResponse(UpnpContext& ctx, HttpConnection* conn, const HttpMessage& resp) {
  conn->output = serializeMessage(resp);
  conn->outputSent = 0;
  flushOutput(ctx, conn);
}

// Sends one piece per event, so a fast client cannot keep the loop from other sockets. The buffer
// starts out holding the response header that mediaItem put there; the file is first read once
// that has been sent.
void streamStep(UpnpContext& ctx, HttpConnection* conn) {
  int fd = conn->socket;
  if (conn->position == conn->length) {
    // The buffer has run empty for the first time, so the header is out, and a HEAD request gets
    // nothing more.
    if (conn->headOnly) {
      printf("socket=%d: file read stopped\n", fd);
      closeConnection(ctx, conn);
      return;
    }
    conn->position = 0;
    ssize_t got = read(conn->file, conn->buffer, SEND_BUFFER);
    conn->length = got > 0 ? unsigned(got) : 0;
    // The end of the file and a read error both end the stream by closing the connection.
    if (got <= 0) {
      printf("socket=%d: file read stopped\n", fd);
      closeConnection(ctx, conn);
      return;
    }
  }
  ssize_t n = send(fd, conn->buffer + conn->position, conn->length - conn->position, MSG_NOSIGNAL);
  // The timer is left running here, so a client that stops taking data is closed when it expires.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    printf("socket=%d: sending stopped\n", fd);
    closeConnection(ctx, conn);
    return;
  }
  conn->position += unsigned(n);
  conn->sent += uint64_t(n);
  // Logs progress once more than LOG_EVERY bytes have gone out since the last entry, rather than
  // for each piece.
  if (conn->sent > conn->lastLogged + LOG_EVERY) {
    printf("socket=%d: sent %zd bytes, %" PRIu64 " in total\n", fd, n, conn->sent);
    conn->lastLogged = conn->sent;
  }
  armTimer(ctx, conn);
}

// The length limit also keeps the later conversion in range: at most 5 digits for an id and 8 for
// an index, so 99999999 at most, which fits 32 bits.
bool allDigits(const string& s, unsigned most) {
  if (s.empty() || s.size() > most) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// GET or HEAD below /MediaItems/: fills `resp` with an error, or starts
// the stream (true).
bool mediaItem(UpnpContext& ctx, HttpConnection* conn, const HttpMessage& req, const string& path, bool head,
               HttpMessage& resp) {
  // The path is cut at its slashes: "/MediaItems/12/abc/34" gives id 12, salt "abc" and index 34.
  // A further slash would land in the index text and fail the digit check. Until the stream
  // starts, each failure leaves an answer in resp and returns false, and the caller sends it.
  string prefix = logPrefix(*conn);
  string rest = path.substr(12);  // after "/MediaItems/"
  int slash = rest.find('/');
  string idText = slash < 0 ? string() : rest.substr(0, unsigned(slash));
  if (slash < 0 || !allDigits(idText, 5)) {
    printf("%sbad request\n", prefix.c_str());
    setStatus(resp, 400);
    return false;
  }
  rest = rest.substr(unsigned(slash + 1));
  slash = rest.find('/');
  if (slash < 0) {
    printf("%sbad request\n", prefix.c_str());
    setStatus(resp, 400);
    return false;
  }
  string salt = rest.substr(0, unsigned(slash));
  string indexText = rest.substr(unsigned(slash + 1));
  if (!allDigits(indexText, 8)) {
    printf("%sbad request\n", prefix.c_str());
    setStatus(resp, 400);
    return false;
  }
  uint32_t id = uint32_t(strtoul(idText.c_str(), nullptr, 10));
  uint32_t index = uint32_t(strtoul(indexText.c_str(), nullptr, 10));
  InterfaceState& ifs = *conn->interface;
  auto cfg = ifs.mediaConfigs.find(id);
  if (cfg == ifs.mediaConfigs.end()) {
    printf("%sbad request\n", prefix.c_str());
    setStatus(resp, 400);
    return false;
  }
  // An allowedClient of 0 lets every client in; another value must equal the peer's address.
  if (cfg->second.allowedClient && cfg->second.allowedClient != conn->clientAddress) {
    printf("%saccess from %s not allowed for mediaserver id=%u\n", prefix.c_str(), dotted(conn->clientAddress).c_str(),
           id);
    setStatus(resp, 404);
    return false;
  }
  string file, mime;
  int found = hooks().mediaItem ? hooks().mediaItem(ifs, id, salt, index, file, mime) : int(MEDIA_NOT_FOUND);
  if (found == MEDIA_BAD_SALT) {
    printf("%sbad request, salt\n", prefix.c_str());
    setStatus(resp, 404);
    return false;
  }
  if (found != MEDIA_FOUND || file.empty()) {
    printf("%snot found\n", prefix.c_str());
    setStatus(resp, 404);
    return false;
  }
  // The index never follows symbolic links; neither does the open, so a
  // file swapped for a link after indexing is not served.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // The checks use the open descriptor, so they describe the very file that will be sent, even if
  // the path changes meanwhile. Directories and devices are turned away here.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    printf("%sopen file %s: %s\n", prefix.c_str(), file.c_str(), fd < 0 ? strerror(errno) : "not a regular file");
    if (fd >= 0) close(fd);
    setStatus(resp, 404);
    return false;
  }
  uint64_t size = uint64_t(st.st_size);
  uint64_t start = 0;
  if (req.hasHeader("RANGE")) {
    string range = req.headerValue("RANGE");
    printf("Range: %s\n", range.c_str());
    if (!parseRangeStart(range, start)) start = UINT64_MAX;  // past any file
  }
  // Start 0 is let through so that an empty file still gets an answer with length 0. For a file of
  // 1000 bytes, start 999 sends the last byte and start 1000 gets the 416.
  if (start != 0 && start >= size) {
    close(fd);
    setStatus(resp, 416);
    // setStatus knows no reason for 416, so the whole line is replaced.
    resp.startLine = "HTTP/1.1 416 Requested Range Not Satisfiable";
    addHeader(resp, "Content-Range", "bytes */" + number(size));
    addHeader(resp, "CONTENT-LENGTH", "0");
    addHeader(resp, "CONNECTION", "close");
    return false;
  }
  if (start && lseek(fd, off_t(start), SEEK_SET) < 0) {
    printf("%sseek %s: %s\n", prefix.c_str(), file.c_str(), strerror(errno));
    close(fd);
    setStatus(resp, 404);
    return false;
  }
  if (start) printf("seeking to %" PRIu64 "\n", start);
  // From here the connection owns fd, and closeConnection closes it. The streaming flag makes
  // handleConnection call streamStep and keeps handleRequest from sending resp.
  conn->streaming = true;
  conn->file = fd;
  conn->size = size;
  conn->rangeStart = start;
  printf("%ssk=%d, filename=%s, fd=%d, len=%" PRIu64 "\n", prefix.c_str(), conn->socket, file.c_str(), fd, size);
  // An empty file has no last byte to name: its range reads "*/0".
  string contentRange =
      size ? "bytes " + number(start) + "-" + number(size - 1) + "/" + number(size) : "bytes */0";
  // Built as text because addHeader would upper-case the names. For a file of 1000 bytes and start
  // 200 the length is 800 and the range "bytes 200-999/1000".
  string header = "HTTP/1.1 206 OK\r\nContent-Type: " + mime + "\r\nContent-Length:" + number(size - start) +
                  "\r\nContent-Range: " + contentRange +
                  "\r\nAccept-Ranges: bytes\r\nConnection: close\r\nEXT:\r\nServer: " + ctx.serverString +
                  "\r\nrealTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\ntransferMode.dlna.org: Streaming\r\n"
                  "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0\r\n\r\n";
  // Keeps the copy within SEND_BUFFER, since the MIME type comes from the hook and has no length
  // limit here.
  if (header.size() > SEND_BUFFER) header.erase(SEND_BUFFER);
  memcpy(conn->buffer, header.data(), header.size());
  conn->position = 0;
  conn->length = header.size();
  conn->headOnly = head;
  watch(ctx, conn, zl::ThinRunner::WRITE);
  armTimer(ctx, conn);
  return true;
}

// An id without a configuration is refused, and so is a client other than the configured one.
bool mediaAllowed(const InterfaceState& ifs, uint32_t id, const HttpConnection& conn) {
  auto cfg = ifs.mediaConfigs.find(id);
  if (cfg == ifs.mediaConfigs.end()) return false;
  if (cfg->second.allowedClient && cfg->second.allowedClient != conn.clientAddress) {
    printf("%saccess from %s not allowed for mediaserver id=%u\n", logPrefix(conn).c_str(),
           dotted(conn.clientAddress).c_str(), id);
    return false;
  }
  return true;
}

// GET or HEAD: a media item, a description or a static file.
bool handleGet(UpnpContext& ctx, HttpConnection* conn, const HttpMessage& req, const string& method,
               const string& path, HttpMessage& resp) {
  printf("%sHTTP %s request %s\n", logPrefix(*conn).c_str(), method.c_str(), path.c_str());
  InterfaceState& ifs = *conn->interface;
  if (path.compare(0, 12, "/MediaItems/") == 0 && path.size() >= 12)
    return mediaItem(ctx, conn, req, path, method == "HEAD", resp);
  // The gateway description is given out on internal interfaces only; elsewhere the path goes on
  // to the checks below.
  if (path == ctx.gateway.descriptionPath && ifs.internal()) {
    serveFile(resp, ctx, req, buildDescription(ctx.gateway, ifs.address));
    return false;
  }
  for (auto& it : ifs.media) {
    UpnpRootDevice* dev = it.second.device;
    if (!dev || dev->descriptionPath != path) continue;
    // A refused client is not answered here: the search goes on and ends in the static lookup, so
    // it gets the same answer as for a path no device has.
    if (!mediaAllowed(ifs, it.first, *conn)) continue;
    serveFile(resp, ctx, req, buildDescription(*dev, ifs.address));
    return false;
  }
  // An empty document tells serveFile to look the path up among the static files.
  serveFile(resp, ctx, req, string());
  return false;
}

// SUBSCRIBE, UNSUBSCRIBE or POST: the service the path names.
void handleServiceRequest(UpnpContext& ctx, HttpConnection* conn, const HttpMessage& req, const string& method,
                          const string& path, HttpMessage& resp) {
  string prefix = logPrefix(*conn);
  bool post = method == "POST";
  const char* label = post ? "HTTP POST" : method.c_str();
  const char* tag = post ? "POST" : method.c_str();
  printf("%s%s request %s\n", prefix.c_str(), label, path.c_str());
  InterfaceState& ifs = *conn->interface;
  string host = req.headerValue("HOST");
  string addr = dotted(ifs.address);
  // The request has to name this interface's own address, with or without the port. A host name,
  // another interface's address or a missing HOST header (an empty value) gets 400.
  if (host != addr && host != addr + ":" + number(HTTP_PORT)) {
    printf("%s%s: host mismatch '%s'\n", prefix.c_str(), tag, host.c_str());
    setStatus(resp, 400);
    return;
  }
  UpnpService* svc = nullptr;
  for (auto& it : ifs.media) {
    const MediaRuntime& m = it.second;
    UpnpService* hit = nullptr;
    if (post) {
      // POST is matched against the control URLs and the other two methods against the event URLs,
      // so a POST to an event URL finds no media service.
      if (m.contentDirectory && path == m.cdControlUrl) hit = m.contentDirectory;
      else if (m.connectionManager && path == m.cmControlUrl) hit = m.connectionManager;
    } else {
      if (m.contentDirectory && path == m.cdEventUrl) hit = m.contentDirectory;
      else if (m.connectionManager && path == m.cmEventUrl) hit = m.connectionManager;
    }
    if (hit && mediaAllowed(ifs, it.first, *conn)) {
      svc = hit;
      break;
    }
  }
  // The media services of this interface come first; the URL maps shared through ctx are consulted
  // only for internal interfaces.
  if (!svc && ifs.internal()) {
    map<string, UpnpService*>& urls = post ? ctx.controlUrls : ctx.eventUrls;
    auto it = urls.find(path);
    if (it != urls.end()) svc = it->second;
  }
  if (!svc) {
    setStatus(resp, 404);
    return;
  }
  void (*handler)(HttpMessage&, UpnpService&, HttpConnection&, const HttpMessage&) =
      post ? hooks().handleControl
           : (method == "SUBSCRIBE" ? hooks().handleSubscribe : hooks().handleUnsubscribe);
  if (!handler) {
    setStatus(resp, 501);
    return;
  }
  // The handler either fills resp or marks the connection deferred. It must not close the
  // connection itself, because handleRequest reads conn->deferred afterwards.
  handler(resp, *svc, *conn, req);
}

void handleRequest(UpnpContext& ctx, HttpConnection* conn, const HttpMessage& req) {
  string method = requestMethod(req);
  string path = requestPath(req);
  HttpMessage resp;
  bool streaming = false;
  if (method == "GET" || method == "HEAD") {
    streaming = handleGet(ctx, conn, req, method, path, resp);
    // Only the body is dropped: CONTENT-LENGTH was set before and still tells the size a GET would
    // send.
    if (method == "HEAD") resp.body = string();
  } else if (method == "SUBSCRIBE" || method == "UNSUBSCRIBE" || method == "POST") {
    handleServiceRequest(ctx, conn, req, method, path, resp);
  } else {
    printf("%sunknown http action: '%s'\n", logPrefix(*conn).c_str(), method.c_str());
    setStatus(resp, 501);
  }
  // A stream sends its own header from the buffer, and a deferred answer comes later through
  // finishResponse; resp is unused in both cases.
  if (streaming || conn->deferred) return;
  sendResponse(ctx, conn, resp);
}

void readRequest(UpnpContext& ctx, HttpConnection* conn) {
  char buf[READ_CHUNK];
  ssize_t n = read(conn->socket, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // Zero means the client closed its side; with no whole request there is nobody to answer.
  if (n <= 0) {
    closeConnection(ctx, conn);
    return;
  }
  conn->input.append(buf, unsigned(n));
  if (conn->input.size() > MAX_INPUT) {
    printf("%srequest too long\n", logPrefix(*conn).c_str());
    // Reading stops before the answer goes out, so further bytes from the client cannot raise READ
    // events while output is still being written.
    zl::getRunner()->changeSocket(conn->socket, 0);
    HttpMessage resp;
    setStatus(resp, 400);
    sendResponse(ctx, conn, resp);
    return;
  }
  HttpMessage req;
  // Parses all the input from its start after each read; MAX_INPUT bounds that work. An incomplete
  // message just waits for more, including one whose header line has no colon, which stays
  // incomplete until the limit or the timer ends it.
  parseHttpMessage(conn->input, req);
  if (!req.complete) return;
  // One request per connection: nothing more is read.
  zl::getRunner()->changeSocket(conn->socket, 0);
  handleRequest(ctx, conn, req);
}

}  // namespace

string makeServerString() {
  string arch, build;
  return "Ombrelix/" + getOSVersion(arch, build) + "UPnP/1.0 Belvanti UPnP/1.0";
}

string logPrefix(const HttpConnection& conn) {
  string name = conn.interface ? conn.interface->name : string();
  char buf[160];
  snprintf(buf, sizeof buf, "%s-%s:%u: ", name.c_str(), dotted(conn.clientAddress).c_str(), unsigned(conn.clientPort));
  return buf;
}

// Accepts null, so the result of findConnection can be passed straight in. Clearing deferred first
// makes a second call for a connection still being written do nothing. The connection may be gone
// on return.
void finishResponse(UpnpContext& ctx, HttpConnection* conn, const HttpMessage& resp) {
  if (!conn || !conn->deferred) return;
  conn->deferred = false;
  sendResponse(ctx, conn, resp);
}

// Work that outlasts one event should keep the descriptor and look it up here, not keep the
// pointer. The system reuses descriptor numbers, so after a wait the number may belong to a newer
// connection; serial differs between the two.
HttpConnection* findConnection(UpnpContext& ctx, int fd) {
  auto it = ctx.connections.find(fd);
  return it == ctx.connections.end() ? nullptr : it->second;
}

// The socket leaves the runner and the map before it is closed: once closed, its number can be
// handed to the next accepted connection, which must not meet an old entry. Deleting comes last
// since the steps above still read conn.
void closeConnection(UpnpContext& ctx, HttpConnection* conn) {
  if (!conn) return;
  zl::getRunner()->removeSocket(conn->socket);
  ctx.connections.erase(conn->socket);
  if (conn->socket >= 0) close(conn->socket);
  if (conn->file >= 0) close(conn->file);
  delete conn;
}

void closeConnectionsOf(UpnpContext& ctx, InterfaceState& ifs) {
  for (auto it = ctx.connections.begin(); it != ctx.connections.end();) {
    HttpConnection* c = it->second;
    // Steps on before closeConnection erases the entry the iterator stood on.
    ++it;
    if (c->interface == &ifs) closeConnection(ctx, c);
  }
}

void acceptConnection(UpnpContext& ctx, int listener) {
  struct sockaddr_in from;
  socklen_t len = sizeof from;
  // The read and send steps rely on the socket being non-blocking; a blocking one would hold the
  // whole loop on a slow client.
  int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) printf("accept failed\n");
    return;
  }
  InterfaceState* ifs = ctx.findByHttpSocket(listener);
  if (!ifs) {
    printf("http accept on unknown socket\n");
    close(fd);
    return;
  }
  const uint32_t client = ntohl(from.sin_addr.s_addr);
  // Checked before the interface limit, so a client already at its own limit is refused without
  // makeRoom closing a connection for it.
  if (connectionsFrom(ctx, ifs, client) >= MAX_PER_CLIENT) {
    printf("%s: too many connections from one client, %s:%u refused\n", ifs->name.c_str(), dotted(client).c_str(),
           unsigned(ntohs(from.sin_port)));
    close(fd);
    return;
  }
  // makeRoom runs only when the interface is full. Closing one connection is enough for the one
  // being added, and if none is idle the newcomer is refused.
  if (connectionsOf(ctx, ifs) >= MAX_CONNECTIONS && !makeRoom(ctx, ifs)) {
    printf("%s: too many connections, %s:%u refused\n", ifs->name.c_str(), dotted(client).c_str(),
           unsigned(ntohs(from.sin_port)));
    close(fd);
    return;
  }
  HttpConnection* conn = new HttpConnection;
  conn->socket = fd;
  conn->serial = ++ctx.acceptedConnections;
  conn->clientAddress = ntohl(from.sin_addr.s_addr);
  conn->clientPort = ntohs(from.sin_port);
  conn->interface = ifs;
  // The entry has to exist before events are watched, since handleConnection finds the connection
  // through this map.
  ctx.connections[fd] = conn;
  watch(ctx, conn, zl::ThinRunner::READ);
  armTimer(ctx, conn);
}

void handleConnection(UpnpContext& ctx, int fd, unsigned events) {
  auto it = ctx.connections.find(fd);
  if (it == ctx.connections.end()) {
    printf("http request on unknown socket\n");
    zl::getRunner()->removeSocket(fd);
    return;
  }
  HttpConnection* conn = it->second;
  // The order of these checks matters: a streaming connection keeps output empty, so without this
  // one it would fall through to readRequest.
  if (conn->streaming) {
    if (events & (zl::ThinRunner::WRITE | POLLERR | POLLHUP)) streamStep(ctx, conn);
    return;
  }
  if (!conn->output.empty()) {
    flushOutput(ctx, conn);
    return;
  }
  readRequest(ctx, conn);
}

// A document passed in is sent as XML. An empty one means the request path is looked up in
// staticFiles, and only the file name stored there is joined to etcDir, not text from the request.
void serveFile(HttpMessage& resp, UpnpContext& ctx, const HttpMessage& req, const string& document) {
  string body = document;
  string type = "text/xml";
  if (body.empty()) {
    string path = requestPath(req);
    auto it = ctx.staticFiles.find(path);
    if (it == ctx.staticFiles.end()) {
      setStatus(resp, 404);
      return;
    }
    const string& name = it->second;
    int dot = name.rfind('.');
    if (dot >= 0 && name.substr(unsigned(dot + 1)) == "gif") type = "image/gif";
    string full = ctx.etcDir + name;
    int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      printf("open file %s: %s\n", full.c_str(), strerror(errno));
      setStatus(resp, 404);
      return;
    }
    struct stat st;
    // The size is checked before reading so that a large file is turned down with 404 instead of
    // being loaded into memory.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(MAX_STATIC)) {
      printf("read file %s: %s\n", full.c_str(), "not a regular file of at most 1 MiB");
      close(fd);
      setStatus(resp, 404);
      return;
    }
    // The whole file, however the reads split it.
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        printf("read file %s: %s\n", full.c_str(), strerror(errno));
        close(fd);
        setStatus(resp, 404);
        return;
      }
      // The limit is tested again because the file may grow after fstat. The piece that would pass
      // it is dropped, and CONTENT-LENGTH below is counted from the body actually held.
      if (n == 0 || body.size() + unsigned(n) > MAX_STATIC) break;
      body.append(buf, unsigned(n));
    }
    close(fd);
  }
  // This resets resp, so it has to come before the headers and the body.
  setStatus(resp, 200);
  if (req.hasHeader("ACCEPT-LANGUAGE")) addHeader(resp, "CONTENT-LANGUAGE", "en-us");
  addHeader(resp, "CONTENT-TYPE", type);
  addHeader(resp, "CONTENT-LENGTH", number(body.size()));
  addDateHeader(resp);
  addHeader(resp, "SERVER", ctx.serverString);
  addHeader(resp, "CONNECTION", "close");
  resp.body = body;
}

}  // namespace upnp
