// The part shared by both mirror forms: binding, listeners, the request
// template and error reports.
#include <stdio.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/mirror/objmap.h"

namespace brisconf {

namespace {
// Shared by all mirrors, so the order of the bind() calls decides each one's handler number.
unsigned gNextNumber = ObjMirror::FIRST_NUMBER;
ObjMirror::RefusalSink gSink = nullptr;

// Services that let a request time out. Kept per service, not per mirror: one timeout on [20,0]
// also stops requests to [20,1].
vector<unsigned> gSilent;
}  // namespace

void ObjMirror::setRefusalSink(RefusalSink sink) { gSink = sink; }

void ObjMirror::forgetSilentServices() { gSilent.clear(); }

bool ObjMirror::isSilent(unsigned service) {
  for (unsigned s : gSilent)
    if (s == service) return true;
  return false;
}

void ObjMirror::markAlive() {
  // noteTimeout() adds a service once at most, so the first match is the only one.
  for (size_t i = 0; i < gSilent.size(); ++i)
    if (!path_.empty() && gSilent[i] == path_[0]) {
      gSilent.erase(gSilent.begin() + i);
      return;
    }
}

void ObjMirror::noteTimeout(const zl::message& reply) {
  if (!zl::isError(reply) || zl::getErrno(reply) != ERR_TIMEOUT || path_.empty()) return;
  if (!isSilent(path_[0])) gSilent.push_back(path_[0]);
}

// Spares callers repeated waits on a dead service: the first request waits up to TIMEOUT_MS, later
// ones fail at once with the same error code, until markAlive() or forgetSilentServices() takes
// the service off the list.
zl::message ObjMirror::exchangeOwner(const zl::message& req) {
  if (!path_.empty() && isSilent(path_[0]))
    return zl::errorMsg(ERR_TIMEOUT, ownerName() + " did not answer before");
  zl::message reply = exchangeMessage(req, TIMEOUT_MS);
  noteTimeout(reply);
  return reply;
}

zl::message ObjMirror::command(uint32_t cmd, const zl::message& fields) {
  zl::message req = fields;
  // Set after the copy, so an address or command among `fields` is overridden. Unlike in
  // request(), the template is left out.
  req.set(SYS_TO, vector<uint32_t>(path_.begin(), path_.end()));
  req.set(SYS_CMD, cmd);
  return exchangeOwner(req);
}

// Without a sink or a writer the text waits in failures_ until takeFailures().
void ObjMirror::addFailure(void* writer, const string& text) {
  if (gSink && writer)
    gSink(writer, text);
  else
    failures_.push_back(text);
}

ObjMirror::ObjMirror() {}
ObjMirror::~ObjMirror() {}

unsigned ObjMirror::nextNumber() { return gNextNumber; }

void ObjMirror::bind(const vector<unsigned>& path) {
  path_ = path;
  if (zl::Looper* loop = zl::getLooper()) loop->addHandler(gNextNumber, this);
  ++gNextNumber;
}

// The first listener subscribes and loads; later ones share what is there and get no call from
// here. Subscribing before reload() leaves no gap in which a change would go unnoticed.
void ObjMirror::listen(Callback cb, void* user) {
  if (!bound()) return;
  listeners_.push_back(Listener{cb, user});
  if (listeners_.size() != 1) return;
  subscribe(path_, CMD_NOTIFY, template_);
  reload();
}

void ObjMirror::unlisten(Callback cb, void* user) {
  if (!bound()) return;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (listeners_[i].cb != cb || listeners_[i].user != user) continue;
    // One registration goes per call, so a pair added twice needs two calls.
    listeners_.erase(listeners_.begin() + i);
    if (listeners_.empty()) {
      clear();
      unsubscribe(path_, CMD_NOTIFY, template_);
    }
    return;
  }
  printf("unlisten: no such listener on %s\n", ownerName().c_str());
  fflush(stdout);
}

void ObjMirror::notifyListeners(void* skip) {
  // Read afresh at every step: a callback may add or remove listeners.
  for (size_t i = 0; i < listeners_.size(); ++i) {
    // A copy, as the callback may move the vector's elements.
    Listener l = listeners_[i];
    if (skip && l.user == skip) continue;
    l.cb(l.user);
  }
}

string ObjMirror::ownerName() const {
  string s("[");
  for (size_t i = 0; i < path_.size(); ++i) {
    char n[16];
    snprintf(n, sizeof n, "%s%u", i ? "," : "", path_[i]);
    s += n;
  }
  return s + "]";
}

vector<string> ObjMirror::takeFailures() {
  vector<string> out;
  out.swap(failures_);
  return out;
}

zl::message ObjMirror::request(uint32_t cmd) const {
  zl::message m = template_;
  m.set(SYS_TO, vector<uint32_t>(path_.begin(), path_.end()));
  m.set(SYS_CMD, cmd);
  return m;
}

void ObjMirror::reportError(const char* prefix, const zl::message& reply, const zl::message& what) {
  string text = zl::getError(reply);
  printf("%s%s\n%s", prefix, text.c_str(), maskSecrets(what, secrets_).dump2().c_str());
  fflush(stdout);
}

// Rebuilds the message field by field, down into nested messages, since a secret may sit inside
// one. A raw secret comes out as a string under the same number.
static void maskInto(zl::message& m, const vector<uint32_t>& tagged) {
  zl::message out;
  for (const zl::field& f : m) {
    bool secret = false;
    for (uint32_t t : tagged) secret = secret || t == f.tagged();
    if (secret && (f.type() == zl::TYPE_STRING || f.type() == zl::TYPE_RAW)) {
      out.set(zl::string_id(f.number()), "***");
    } else if (f.type() == zl::TYPE_MESSAGE) {
      zl::message inner = *f.as<zl::TYPE_MESSAGE>();
      maskInto(inner, tagged);
      out.set(zl::message_id(f.number()), inner);
    } else {
      out.setField(f);
    }
  }
  m = out;
}

zl::message maskSecrets(const zl::message& msg, const vector<uint32_t>& tagged) {
  // Masks a copy; the caller's message keeps its secrets.
  zl::message m = msg;
  if (!tagged.empty()) maskInto(m, tagged);
  return m;
}

}  // namespace brisconf
