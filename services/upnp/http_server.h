// The HTTP server of the internal interfaces (port 2828): one connection
// per request, each closed after its answer; static files, description
// documents, media items streamed in 4000-byte pieces, and the hand-off of
// SOAP control and event subscriptions.
//
// Limits: at most MAX_CONNECTIONS per interface and MAX_PER_CLIENT per
// client address (a further accept from that address is closed at once).
// With the interface full, the oldest idle connection (its request not yet
// whole) of the address holding most connections is closed for the new
// one, so one host cannot lock the others out; when none is idle the new
// connection is closed. A request must arrive whole within 10 s of the accept, and an
// answer or stream that the client takes no data of for 10 s is dropped; at
// most MAX_INPUT bytes of request are kept (a longer one is answered 400).
// Static files and generated documents are sent whole.
//
// Media items: the status is 206 with or without a Range header; only the
// range start counts; a start at or past the end of the file answers 416
// with "Content-Range: bytes */<size>"; a file that cannot be opened (or is
// not a regular file, or is a symbolic link) answers 404 before any header.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "platform/qmsg/runner.h"
#include "services/upnp/context.h"
#include "services/upnp/http_message.h"

namespace upnp {

constexpr unsigned MAX_CONNECTIONS = 64;
constexpr unsigned MAX_PER_CLIENT = 8;
constexpr unsigned REQUEST_TICKS = 1000;  // 10 s
constexpr unsigned SEND_BUFFER = 4000;
constexpr unsigned MAX_INPUT = MAX_BODY + 16384;

struct HttpConnection {
  HttpConnection() = default;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  int socket = -1;
  uint64_t serial = 0;         // accept order on the context
  uint32_t clientAddress = 0;  // host order
  uint16_t clientPort = 0;
  InterfaceState* interface = nullptr;
  string input;
  zl::Timer timer;
  bool streaming = false;
  int file = -1;
  uint64_t size = 0, sent = 0;
  unsigned position = 0, length = 0;
  char buffer[SEND_BUFFER];
  uint64_t rangeStart = 0;
  uint64_t lastLogged = 0;
  bool headOnly = false;
  // A response being written out (non-blocking socket): the text and how
  // much of it has gone.
  string output;
  unsigned outputSent = 0;
  // Set by a handler that answers later (finishResponse); the connection
  // stays open, its 10-second timer still running.
  bool deferred = false;
  // Run when the response has been written whole (true) or its write
  // failed (false), after the connection has closed; not run when the
  // connection is closed otherwise (time-out, interface stop).
  function<void(bool)> afterResponse;
};

// "<ifname>-<client address>:<client port>: "
string logPrefix(const HttpConnection& conn);

// Read callback of an interface's listener.
void acceptConnection(UpnpContext& ctx, int listener);
// Read/write callback of a connection.
void handleConnection(UpnpContext& ctx, int fd, unsigned events);
// The answer of a deferred request: sent, then the connection closes.
// Look the connection up again by socket first (findConnection): it may
// have timed out meanwhile.
void finishResponse(UpnpContext& ctx, HttpConnection* conn, const HttpMessage& resp);
HttpConnection* findConnection(UpnpContext& ctx, int fd);
// Closes and frees a connection (stops watching, closes socket and file).
void closeConnection(UpnpContext& ctx, HttpConnection* conn);
// Closes every connection of `ifs` (the interface stops).
void closeConnectionsOf(UpnpContext& ctx, InterfaceState& ifs);

// A static file (empty `document`) or a generated document, with the
// standard headers (CONTENT-LANGUAGE when asked, CONTENT-TYPE,
// CONTENT-LENGTH, DATE, SERVER, CONNECTION close).
void serveFile(HttpMessage& resp, UpnpContext& ctx, const HttpMessage& req, const string& document);

// The SERVER header value built from the platform's OS version.
string makeServerString();

}  // namespace upnp
