// GENA eventing: SUBSCRIBE (new and renewal) and UNSUBSCRIBE at a
// service's event URL, and the NOTIFY requests that carry the values of
// evented state variables to the subscribers.
//
// A callback must be an http:// URL naming the subscriber's own address
// (the connection's peer), as a dotted address or as a host name that the
// DNS service resolves to it; anything else is refused with 412. A name is
// resolved with a bus post (at most RESOLVE_TIMEOUT_MS): meanwhile the
// SUBSCRIBE is answered later, and the loop goes on.
//
// Deferred answers: when handleSubscribe has to wait for a name it marks
// the connection deferred (the dispatcher then sends nothing) and answers
// later with finishResponse.
//
// The initial event of a new subscription starts only after its SUBSCRIBE
// answer (carrying the sid) has been written whole to the connection.
//
// Each NOTIFY goes over its own non-blocking TCP connection: connect, write
// the whole request as the socket takes it (at most MAX_EVENT_REQUEST bytes
// are held, the socket's own buffer is EVENT_SEND_BUFFER), read the status line of the answer; the whole delivery has
// DELIVERY_TICKS (30 s). A subscriber that is slow or silent costs one
// socket for at most that long and never holds the loop.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/post.h"
#include "platform/qmsg/runner.h"
#include "services/upnp/device.h"
#include "services/upnp/http_message.h"

namespace upnp {

struct HttpConnection;

constexpr unsigned MAX_SUBSCRIPTIONS = 100;  // per service
constexpr unsigned MIN_SUBSCRIPTION_SECS = 1800;
constexpr unsigned MAX_SUBSCRIPTION_SECS = 86400;
constexpr unsigned DELIVERY_TICKS = 3000;  // 30 s
constexpr unsigned RESOLVE_TIMEOUT_MS = 5000;
constexpr unsigned MAX_EVENT_REQUEST = 65536;
constexpr unsigned MAX_EVENT_REPLY = 4096;
constexpr unsigned EVENT_SEND_BUFFER = 16384;  // SO_SNDBUF of a NOTIFY socket
constexpr unsigned DNS_SERVICE = 14;
constexpr unsigned DNS_RESOLVE = 3;

struct Subscription {
  string sid;            // "uuid:" + a version-4 UUID
  uint32_t address = 0;  // host order
  uint16_t port = 80;
  string path;  // starts with "/"
  UpnpService* service = nullptr;
  uint32_t eventKey = 0;  // SEQ of the next event
  // Set once the SUBSCRIBE answer has been written and the initial event
  // started; no event goes out before (the initial one carries every value).
  bool answered = false;
  int answerSocket = -1;  // the connection carrying the answer, until then
  zl::Timer timer;        // expiry of the subscription
};

struct EventDelivery {
  UpnpService* service = nullptr;
  int socket = -1;
  string sid;
  string variableName;  // empty: every evented variable (the initial event)
  string output;        // request bytes not yet written
  bool writing = false;  // the request has been composed
  string input;          // answer bytes read so far
  zl::Timer timer;
};

struct PendingSubscribe;

// A service's eventing state (UpnpService::gena), made at its first
// SUBSCRIBE and freed by endSubscriptions.
struct GenaState {
  map<string, Subscription*> subscriptions;  // by sid
  map<int, EventDelivery*> deliveries;       // by socket
  vector<PendingSubscribe*> pending;         // SUBSCRIBEs waiting for a name
};

// The SUBSCRIBE and UNSUBSCRIBE hand-offs of the HTTP dispatcher.
void handleSubscribe(HttpMessage& resp, UpnpService& svc, HttpConnection& conn, const HttpMessage& req);
void handleUnsubscribe(HttpMessage& resp, UpnpService& svc, HttpConnection& conn, const HttpMessage& req);

// Sets a variable's value and, when it is evented and the value changed,
// sends it to every subscriber. Unknown names are ignored.
void setVariableValue(UpnpService& svc, const string& name, const string& value);
// Starts one NOTIFY to `sub` (an empty name: every evented variable).
void sendEvent(UpnpService& svc, Subscription& sub, const string& variableName);
// Frees every subscription, delivery and waiting SUBSCRIBE of `svc` (the
// waiting ones are answered 412); no NOTIFY is sent afterwards.
void endSubscriptions(UpnpService& svc);

// --- the pieces of a SUBSCRIBE, for tests and the fuzz target ------------

struct CallbackUrl {
  string host;  // dotted address or host name
  uint16_t port = 80;
  string path;
};
// The first URL of a CALLBACK header: "<http://host[:port]/path>...".
// False when the header is not of that form (no angle brackets, another
// scheme, no path, an empty host, a port that is not 1..65535).
bool parseCallback(const string& header, CallbackUrl* out);
// The seconds a TIMEOUT header asks for: "Second-N" (decimal), "Second-
// infinite" the largest value, anything else 0.
uint32_t requestedTimeout(const string& header);
// 1800 for 0, else the request within 1800..86400.
unsigned grantedTimeout(uint32_t requested);
// "uuid:" + a version-4 UUID from the platform's random source.
string makeSid();
// The NOTIFY request of one event (body: the propertyset of `variables`,
// each value escaped).
string composeNotify(const Subscription& sub, const vector<pair<string, string>>& variables);

}  // namespace upnp
