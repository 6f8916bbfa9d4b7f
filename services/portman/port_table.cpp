/*
 * Keeps the table of serial ports, brings their devices to the wanted settings and tracks who owns
 * which channel. At start-up, stored records are merged with the data handed over by savePermData,
 * and copies of ports wait in queue_ for the set-up fiber, which applies them one at a time.
 * Commands run in fibers of their own because applying settings yields. The queue and current_
 * tell them which ports the set-up fiber still holds: a set is refused for such a port, and an
 * acquire waits a limited time. Changes of ownership end in evaluateLeave, which decides whether
 * the process may leave when idle.
 */
#include "services/portman/port_table.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/qfiber/looper.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/packages.h"
#include "platform/qmsg/root.h"
#include "platform/kstub/tty_lines.h"
#include "platform/qxml/document.h"

namespace portman {

namespace {

bool startsWith(const string& s, const char* p) { return strncmp(s.c_str(), p, strlen(p)) == 0; }

string listText(const vector<uint32_t>& l) {
  string out;
  for (unsigned i = 0; i < l.size(); ++i) out += zl::str(i ? ",%u" : "%u", unsigned(l[i]));
  return out;
}

// A request without a channel list means channel 0.
vector<uint32_t> wantedChannels(const zl::message& req) {
  if (const vector<uint32_t>* w = req.find(F_WANTED)) return *w;
  vector<uint32_t> one;
  one.push_back(0);
  return one;
}

zl::message failLogged(const char* text) {
  fprintf(stderr, "%s\n", text);
  return zl::failedMsg(text);
}

// A device is accessible when it opens without blocking and answers
// tcgetattr.
bool accessible(const string& path) {
  int fd = kstub::ttyOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios t;
  bool ok = tcgetattr(fd, &t) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool devicePathIs(const string& path, const char* prefix) {
  if (startsWith(path, prefix)) return true;
  // The second form matters only when rootPath changes the prefix; callers can then pass plain
  // /dev names for nodes below another root.
  string rooted = zl::rootPath(prefix);
  return rooted != prefix && startsWith(path, rooted.c_str());
}

PortMan::PortMan() : AMap(nullptr, 1, 0x7fffffffu) {
  set_policy(CMD_ACQUIRE, zl::policies::SYSTEM);
  set_policy(CMD_RELEASE, zl::policies::SYSTEM);
}

PortMan::~PortMan() {
  // Frees the copies that were never started. A copy in progress has left the queue and is deleted
  // by setupLoop.
  for (Port* p : queue_) delete p;
}

Object* PortMan::createObject() { return new Port(); }

void PortMan::copyObject(Object* dst, const Object* src) {
  Port* d = static_cast<Port*>(dst);
  *d = *static_cast<const Port*>(src);
  // The id is set separately, as in queueSetup, where inSetup and unqueueSetup depend on it to
  // find the copy.
  d->setId(src->id());
}

// --- set-up fiber ----------------------------------------------------------------

void PortMan::queueSetup(const Port& copy) {
  Port* c = new Port(copy);
  c->setId(copy.id());
  // The queue holds at most one copy per id. A newer copy takes the place of the older one and
  // keeps its turn.
  for (unsigned i = 0; i < queue_.size(); ++i)
    if (queue_[i]->id() == copy.id()) {
      delete queue_[i];
      queue_[i] = c;
      setupWake_.notifyAll();
      return;
    }
  queue_.push_back(c);
  setupWake_.notifyAll();
}

void PortMan::unqueueSetup(unsigned id) {
  for (unsigned i = 0; i < queue_.size(); ++i)
    if (queue_[i]->id() == id) {
      delete queue_[i];
      queue_.erase(queue_.begin() + i);
      return;
    }
}

bool PortMan::inSetup(unsigned id) const {
  // 0 means that no port is in progress; ids start at 1, so it cannot match a port of the table.
  if (current_ == id) return true;
  for (const Port* p : queue_)
    if (p->id() == id) return true;
  return false;
}

void PortMan::setupLoop() {
  for (;;) {
    fb::waitFor(setupWake_, [this]() { return stopping_ || !queue_.empty(); }, 0);
    // Stopping wins over waiting work: copies still queued are left for the destructor.
    if (stopping_ || queue_.empty()) break;
    Port* copy = queue_[0];
    // Nothing yields between taking the copy out and setting current_, so inSetup has no moment at
    // which it misses the port.
    queue_.erase(queue_.begin());
    current_ = copy->id();
    unsigned id = copy->id();
    // Channels that have an owner now are the owner's: left as they are.
    function<bool(uint32_t)> ownedNow = [this, id](uint32_t ch) {
      // Looked up by id at each call, because the port may be changed or removed while applyAll
      // yields. A port or channel that is gone counts as owned and is skipped.
      Port* live = port(id);
      const Channel* c = live ? live->channel(ch) : nullptr;
      return !c || c->owned();
    };
    // Works on the copy, so the inactive mark that applyChannel writes does not reach the live
    // port.
    zl::message r = applyAll(*copy, vector<uint32_t>(), &ownedNow, *this);
    if (zl::isError(r)) fprintf(stderr, "doSet failed: %s\n", zl::getError(r).c_str());
    // Must be cleared before the notification, or a woken acquire would still find the port in
    // set-up.
    current_ = 0;
    if (setupDone_.hasWaiters()) fprintf(stderr, " found waiting ack %u\n", id);
    setupDone_.notifyAll();
    delete copy;
  }
  setupRunning_ = false;
}

void PortMan::stop() {
  stopping_ = true;
  setupWake_.notifyAll();
}

// --- start-up --------------------------------------------------------------------

void PortMan::loadPermData(const zl::message& data) { perm_ = data; }

void PortMan::savePermData(zl::message& data) {
  // Carries what the stored record lacks or may hold out of date: owners with their release marks,
  // the hp7 text and the inactive mark. start matches the entries by id.
  vector<zl::message>& list = data.ref(STD_LIST);
  for (const Object* o : objects()) {
    const Port* p = static_cast<const Port*>(o);
    zl::message e;
    e.set(STD_ID, p->id());
    vector<zl::message>& entries = e.ref(F_ENTRIES);
    for (const Channel& c : p->channels) {
      zl::message ce = c.entry(true);
      if (c.autoRelease) ce.set(F_INUSE, true);
      entries.push_back(ce);
    }
    e.set(F_HP7, p->hp7);
    e.set(STD_INVALID, p->inactive);
    list.push_back(e);
  }
}

zl::message PortMan::checkRestore(Object* obj) {
  queueSetup(*static_cast<Port*>(obj));
  return zl::message();
}

void PortMan::start() {
  const vector<zl::message>* permList = perm_.find(STD_LIST);
  vector<unsigned> ids = store().ids();
  for (unsigned id : ids) {
    if (id < idMin() || id > idMax() || find(id)) continue;
    zl::message rec = store().get(id);
    if (permList)
      for (const zl::message& e : *permList) {
        if (e.get(STD_ID, 0u) != id) continue;
        // The handed-over entries replace the stored ones as a whole, which brings the owners back
        // after a restart.
        if (const vector<zl::message>* ch = e.find(F_ENTRIES)) rec.set(F_ENTRIES, *ch);
        if (const string* s = e.find(F_HP7)) rec.set(F_HP7, *s);
        if (const bool* b = e.find(STD_INVALID)) rec.set(STD_INVALID, *b);
      }
    Port* p = new Port();
    p->load(rec, STORE_FLAGS);
    // The id must be set before checkRestore, since the queued copy is found by it.
    p->setId(id);
    for (const Channel& c : p->channels)
      if (c.owned() && c.autoRelease) p->inUse = true;
    checkRestore(p);
    addLoaded(p, id);
    // An owned port is taken out of the queue again, so a restart does not touch line settings
    // that its owner is using.
    if (p->hasOwners()) unqueueSetup(id);
  }
  // With handed-over data the inactive marks in it still count. Without it each port starts as
  // inactive, and the ports file and checkPorts have to find its device working first.
  if (!perm_.empty()) {
    fprintf(stderr, "perm store !empty\n");
    readPortsFile();
    perm_.clear();
  } else {
    fprintf(stderr, "perm store empty\n");
    for (Object* o : objects()) static_cast<Port*>(o)->inactive = true;
    readPortsFile();
    fprintf(stderr, "checkPorts\n");
    checkPorts();
  }
  evaluateLeave();
  setupRunning_ = true;
  fb::MultifiberLooper* l = fb::looper();
  // The set-up fiber starts only after the table is filled and checked.
  bool started = l && l->runInFiber([this]() { setupLoop(); }, fb::Fiber::MIN_STACK);
  if (!started) setupRunning_ = false;
}

void PortMan::readPortsFile() {
  xml::DocumentCollection docs;
  string file = zl::rootPath("/zelu/etc/ports");
  docs.load(file);
  for (const string& e : docs.errors()) fprintf(stderr, "ports file: %s\n", e.c_str());
  docs.forEach(xml::ELEM_PORT, [this](const xml::Element& el) {
    const string* name = el.attr(xml::ATTR_NAME);
    const string* path = el.attr(xml::ATTR_PATH);
    if (!path || path->empty()) return;
    // The modem's loop-back channel is a port only for the GPS package.
    const char* tail = "mhi_LOOPBACK";
    // The size test comes first, since the pointer arithmetic would otherwise start before the
    // beginning of a short path.
    if (path->size() >= strlen(tail) && strcmp(path->c_str() + path->size() - strlen(tail), tail) == 0 &&
        !zl::hasPackage("gps"))
      return;
    bool ok = accessible(*path);
    Port* known = nullptr;
    for (Object* o : objects()) {
      Port* p = static_cast<Port*>(o);
      // Ports are matched by the path of channel 0 only, not by name, so a changed name in the
      // file does not make a second port.
      if (p->path0() == *path) known = p;
    }
    if (!known) {
      if (!ok) return;
      Port* p = new Port();
      p->portName = name ? *name : string();
      Channel c;
      c.path = *path;
      p->channels.push_back(c);
      p->applyDefaults();
      p->inactive = false;
      fprintf(stderr, "new port: %s %s\n", p->portName.c_str(), path->c_str());
      // No ownedNow is needed: a new port has no owners, so applyAll does not refuse it.
      zl::message r = applyAll(*p, vector<uint32_t>(), nullptr, *this);
      if (zl::isError(r)) fprintf(stderr, "initial setup failed: %s\n", zl::getError(r).c_str());
      // applyAll may have rewritten the mark. The earlier probe succeeded, so the port enters the
      // table active even when its first set-up failed.
      p->inactive = false;
      if (!add(p)) delete p;
      return;
    }
    // changed is called only on a real transition, in either direction.
    if (ok && known->inactive) {
      known->inactive = false;
      changed(known);
    } else if (!ok && !known->inactive) {
      known->inactive = true;
      changed(known);
    }
  });
}

void PortMan::checkPorts() {
  for (Object* o : objects()) {
    Port* p = static_cast<Port*>(o);
    if (!p->inactive || p->channels.empty()) continue;
    // An owned port counts as active without a probe, so its device is not opened beside the
    // owner.
    if (p->hasOwners() || accessible(p->path0())) {
      p->inactive = false;
      changed(p);
      continue;
    }
    if (devicePathIs(p->path0(), "/dev/ttyUSB")) {
      // Only the nodes this manager makes for the port's channels go.
      for (const Channel& c : p->channels) {
        // For port 7, channel 2 this is /dev/ttyUSB7.2 below the root. A path of any other form,
        // or a node that is not a character device, is kept.
        string mine = zl::rootPath(zl::str("/dev/ttyUSB%u.%u", p->id(), unsigned(c.number)));
        struct stat st;
        if (c.path == mine && lstat(c.path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) ::unlink(c.path.c_str());
      }
    }
  }
}

// --- leaving ---------------------------------------------------------------------

void PortMan::slowDevice(unsigned) {
  // Only the first slow device matters. The mark also makes evaluateLeave return at once, so the 0
  // given to setupLeave below stays in force.
  if (slowSeen_) return;
  slowSeen_ = true;
  leaveAnswer_ = 0;
  if (looper()) looper()->setupLeave(0);
}

void PortMan::yield() {
  if (fb::MultifiberLooper* l = fb::looper()) l->yield();
}

void PortMan::evaluateLeave() {
  if (slowSeen_ || !looper()) return;
  // Leaving is possible with at most four ports, none of them in use and no ttyUSB port owned. A
  // fifth port alone turns the answer to no.
  bool may = count() <= 4;
  for (const Object* o : objects()) {
    const Port* p = static_cast<const Port*>(o);
    if (p->inUse) may = false;
    if (devicePathIs(p->path0(), "/dev/ttyUSB") && p->hasOwners()) may = false;
  }
  int answer = may ? 1 : 0;
  // setupLeave is called only when the answer changes, so repeated events do not set it up again.
  if (answer == leaveAnswer_) return;
  leaveAnswer_ = answer;
  looper()->setupLeave(may ? 2000 : 0);
}

// --- table checks ----------------------------------------------------------------

zl::message PortMan::checkAdd(Object*) { return zl::errorMsg(ERR_NOTIMP, ""); }

zl::message PortMan::checkRemove(Object* obj) {
  Port* p = static_cast<Port*>(obj);
  if (!p->inactive) return zl::failedMsg("cannot remove port configuration, port is active");
  // The timer and the queued copy both belong to the port and must go before it is removed.
  cancelRegistration(p);
  unqueueSetup(p->id());
  return zl::message();
}

zl::message PortMan::cmdSetObj(const zl::message& req) {
  // checkSet does not receive the request, so the sender's path is passed on through this member.
  setRequester_ = req.get(SYS_FROM, vector<uint32_t>());
  return AMap::cmdSetObj(req);
}

zl::message PortMan::checkSet(Object* obj, Object* old) {
  return doSet(static_cast<Port*>(obj), static_cast<Port*>(old));
}

zl::message PortMan::doSet(Port* now, Port* old) {
  fprintf(stderr, "PortMan::doSet\n");
  // Copied before anything can yield, because another set request may overwrite the member while
  // this one is applying.
  vector<uint32_t> requester = setRequester_;
  if (stopping_) return zl::failedMsg("cannot change configuration: shutting down");
  if (inSetup(now->id())) return zl::failedMsg("backgroud process is accessing the port, please wait");
  // Hardware flow control on an hvc console is refused for a change to an existing port, but
  // quietly becomes "none" when there is no old port.
  if (devicePathIs(now->path0(), "/dev/hvc") && now->flow == 1) {
    if (old) return zl::failedMsg("port does not support hardware flow control");
    now->flow = 2;
  }
  if (now->isUsbModemDriver() && now->speed != 0) {
    if (old) return zl::failedMsg("port does not support baud rate");
  } else if (old && old->inactive) {
    return zl::failedMsg("cannot change configuration for inactive ports");
  }
  if (now->inactive) return zl::failedMsg("cannot change configuration for inactive ports");
  // With equal settings and no line change the device is not opened. This also lets a set that
  // only renames the port succeed while it has owners, which applyAll would refuse.
  if (old && old->speed == now->speed && old->dataBits == now->dataBits && old->stopBits == now->stopBits &&
      old->parity == now->parity && old->flow == now->flow && now->raiseMask == 0 && now->dropMask == 0 &&
      old->raiseMask == 0 && old->dropMask == 0)
    return zl::message();
  return applyAll(*now, requester, nullptr, *this);
}

// --- commands --------------------------------------------------------------------

void PortMan::handleCmd(const zl::message& msg, unsigned cmd) {
  fb::MultifiberLooper* l = fb::looper();
  if (cmd == CMD_DISCONNECTED || !l || fb::Fiber::current()) {
    AMap::handleCmd(msg, cmd);
    return;
  }
  // The fiber may still be running after this call returns, so it works on its own copy of the
  // message. If no fiber can be started, the command runs directly.
  zl::message copy(msg);
  if (!l->runInFiber([this, copy, cmd]() { AMap::handleCmd(copy, cmd); })) AMap::handleCmd(msg, cmd);
}

zl::message PortMan::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == CMD_ACQUIRE) return acquire(req);
  if (cmd == CMD_RELEASE) return release(req);
  fprintf(stderr, "cmd=%u\n", cmd);
  return AMap::cmdUnknown(req, cmd);
}

// inUse is derived from the channels and has to be recomputed after each change of owners;
// cmdDisconnected skips ports without it.
void PortMan::recomputeInUse(Port* p) { p->inUse = p->autoReleaseHeld(); }

zl::message PortMan::acquire(const zl::message& req) {
  fprintf(stderr, "acquire ");
  unsigned id = req.get(STD_ID, 0xffffffffu);
  Port* p = port(id);
  if (!p) {
    fprintf(stderr, "%u: no such port\n", id);
    return zl::errorMsg(ERR_NOTFOUND, "");
  }
  cancelRegistration(p);
  fprintf(stderr, "%u", id);
  if (p->inactive) {
    fprintf(stderr, "\n");
    return failLogged("port is inactive");
  }
  vector<uint32_t> from = req.get(SYS_FROM, vector<uint32_t>());
  if (p->console) {
    // The reservation gives way only to the bus path 24, 15, and ends when that path acquires the
    // port.
    if (!(from.size() == 2 && from[0] == 24 && from[1] == 15)) {
      fprintf(stderr, "\n");
      return failLogged("port is reserved for serial console");
    }
    p->console = false;
  }
  vector<uint32_t> wanted = wantedChannels(req);
  fprintf(stderr, " channels: %s\n", listText(wanted).c_str());
  // All wanted channels are checked before one is changed. If 0 and 1 are wanted and 1 belongs to
  // another path, 0 stays as it was. The same path may acquire its channel again.
  for (uint32_t ch : wanted) {
    const Channel* c = p->channel(ch);
    if (!c) return failLogged("no such channel");
    if (!c->from.empty() && !samePath(c->from, from)) {
      zl::message err = failLogged("port's channel is already in use");
      err.set(F_OWNERS, c->owner);
      return err;
    }
  }
  const bool inUse = req.get(F_INUSE, false);
  // The fallback name keeps the channel marked as owned when the request has neither a name nor a
  // sender path.
  string owner = req.get(F_OWNERS, string("*unknown*"));
  for (uint32_t ch : wanted) {
    Channel* c = p->channel(ch);
    c->owner = owner;
    c->from = from;
    c->autoRelease = inUse;
  }
  recomputeInUse(p);
  changed(p, false);

  zl::message reply = saveObject(p, SAVE_DEFAULT);
  // The saved entries cover the whole port; the reply lists only the wanted channels, and none
  // when the request had no list.
  reply.remove(F_ENTRIES);
  vector<zl::message>& entries = reply.ref(F_ENTRIES);
  if (req.has(F_WANTED))
    for (uint32_t ch : wanted) entries.push_back(p->channel(ch)->entry(true));
  if (p->channel(0)) reply.set(F_DEVPATH, p->path0());
  evaluateLeave();

  if (inSetup(id)) {
    fprintf(stderr, " waiting for port %u\n", id);
    // The port goes first in the set-up queue; its owned channels are
    // skipped there, so the wait is for the port in progress at most.
    for (unsigned i = 1; i < queue_.size(); ++i)
      if (queue_[i]->id() == id) {
        Port* q = queue_[i];
        queue_.erase(queue_.begin() + i);
        queue_.insert(queue_.begin(), q);
        break;
      }
    // The caller's exchange waits 6 s: the answer goes out within 5 s
    // whatever the set-up fiber does.
    fb::waitFor(setupDone_, [this, id]() { return !inSetup(id); }, 5000);
  }
  // The reply was built before the wait, and p is not used after it, as the port may be removed in
  // the meantime.
  return reply;
}

zl::message PortMan::release(const zl::message& req) {
  fprintf(stderr, "release ");
  unsigned id = req.get(STD_ID, 0xffffffffu);
  Port* p = port(id);
  if (!p) {
    fprintf(stderr, "%u: no such port\n", id);
    return zl::errorMsg(ERR_NOTFOUND, "");
  }
  fprintf(stderr, "%u", id);
  vector<uint32_t> wanted = wantedChannels(req);
  fprintf(stderr, " channels: %s\n", listText(wanted).c_str());
  vector<uint32_t> from = req.get(SYS_FROM, vector<uint32_t>());
  zl::message result;
  // An error ends the loop, but channels cleared before it stay free. The use mark and the leave
  // answer are therefore updated on success and failure alike.
  for (uint32_t ch : wanted) {
    Channel* c = p->channel(ch);
    if (!c) {
      result = failLogged("no such channel");
      break;
    }
    if (c->owned()) {
      // Only the first word of the path has to match: a channel taken by 30, 1 can be released by
      // 30, 2, although acquire would treat them as different owners. A channel that is already
      // free is accepted.
      bool same = !c->from.empty() && !from.empty() && c->from[0] == from[0];
      if (!same) {
        result = failLogged("port's channel is not acquired by this program");
        break;
      }
    }
    c->clearOwner();
  }
  recomputeInUse(p);
  changed(p, false);
  evaluateLeave();
  return result;
}

void PortMan::cmdDisconnected(const zl::message& req) {
  vector<uint32_t> gone = req.get(SYS_FROM, vector<uint32_t>());
  if (gone.empty()) return;
  for (Object* o : objects()) {
    Port* p = static_cast<Port*>(o);
    if (!p->inUse) continue;
    bool any = false;
    for (Channel& c : p->channels) {
      // The path that went away is a prefix: 30 frees channels held by 30, 1, while 30, 1 does not
      // free one held by 30. The size test keeps the comparison below inside c.from. Channels
      // without the release mark keep their owner.
      if (!c.autoRelease || c.from.size() < gone.size()) continue;
      bool prefix = true;
      for (unsigned i = 0; i < gone.size(); ++i)
        if (c.from[i] != gone[i]) prefix = false;
      if (!prefix) continue;
      fprintf(stderr, "PortMan::cmdDisconnected owner=%s name=%s\n", c.owner.c_str(), p->portName.c_str());
      c.clearOwner();
      any = true;
    }
    if (any) {
      recomputeInUse(p);
      changed(p, false);
    }
  }
  evaluateLeave();
}

void PortMan::cancelRegistration(Port* p) {
  if (p->registerTimer && looper()) looper()->runner().removeTimer(p->registerTimer);
  // 0 stands for no pending timer, so a second cancel does nothing.
  p->registerTimer = 0;
}

}  // namespace portman
