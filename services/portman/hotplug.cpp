// USB serial hot-plug: each notice adds or removes one interface of a
// device as a channel of the device's port, with its own node.
#include <stdio.h>
#include <string.h>
#include <sys/sysmacros.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/portman/hotplug.h"
#include "services/portman/port_table.h"

namespace portman {

namespace {

bool startsWith(const string& s, const char* p) { return strncmp(s.c_str(), p, strlen(p)) == 0; }

bool endsWith(const string& s, const char* p) {
  size_t n = strlen(p);
  // The size check comes first, since a shorter string would put the pointer before its start.
  return s.size() >= n && strcmp(s.c_str() + s.size() - n, p) == 0;
}

string colonsToDashes(const string& s) {
  string out = s;
  for (unsigned i = 0; i < out.size(); ++i)
    if (out[i] == ':') out[i] = '-';
  return out;
}

const zl::u32_id PPP_TYPE(0x10001);
const zl::u32_id PPP_PORT(200);
const zl::string_id PPP_KIND(232);
const zl::u32_id CONSOLE_PORT(1);

}  // namespace

// Logs the notice before anything checks it, so refused ones show up too, then hands it to the add
// or remove path. evaluateLeave runs after both, whatever the result.
zl::message PortMan::hotplug(const zl::message& n) {
  const bool removed = n.get(STD_REMOVED, 0u) != 0;
  uint64_t dev = n.get(HP_DEVNUM, uint64_t(0));
  fprintf(stderr, "%s %s %s %s %llu %s\n", removed ? "remove" : "add", n.get(HP_F6, string()).c_str(),
          n.get(HP_F7, string()).c_str(), n.get(HP_DEVKEY, string()).c_str(), (unsigned long long)dev,
          n.get(HP_MODALIAS, string()).c_str());
  zl::message r = removed ? hotplugRemove(n) : hotplugAdd(n);
  evaluateLeave();
  return r;
}

// Takes away the one channel that matches both device key and device number. A notice that matches
// nothing is logged and still answered with an empty message, not an error.
zl::message PortMan::hotplugRemove(const zl::message& n) {
  string key = n.get(HP_DEVKEY, string());
  uint32_t dev = uint32_t(n.get(HP_DEVNUM, uint64_t(0)));
  for (Object* o : objects()) {
    Port* p = static_cast<Port*>(o);
    if (p->devKey != key) continue;
    for (unsigned i = 0; i < p->channels.size(); ++i) {
      Channel& c = p->channels[i];
      if (c.devnum != dev) continue;
      // c refers into the channel vector, so the node has to be removed before the erase
      // invalidates it.
      removeOwnNode(c.path, p->id(), c.number, c.devnum);
      p->channels.erase(p->channels.begin() + i);
      // The port stays in the table without channels, so a later notice with the same key finds it
      // again under its old id. Clearing hotplugged sends that notice through the reset branch of
      // hotplugAdd.
      if (p->channels.empty()) {
        p->inactive = true;
        p->hotplugged = false;
        cancelRegistration(p);
      }
      recomputeInUse(p);
      changed(p);
      fprintf(stderr, "\tremoved\n");
      return zl::message();
    }
  }
  fprintf(stderr, "\tnot found\n");
  return zl::message();
}

zl::message PortMan::hotplugAdd(const zl::message& n) {
  string key = n.get(HP_DEVKEY, string());
  string kind = n.get(HP_MODALIAS, string());
  dev_t dev = noticeDevice(n.get(HP_DEVNUM, uint64_t(0)));
  // Only terminal devices get a node: a notice can name any device number.
  if (!isTtyDevice(dev)) {
    fprintf(stderr, "\trefused: %u:%u is not a tty device\n", unsigned(major(dev)), unsigned(minor(dev)));
    return zl::failedMsg("not a tty device");
  }
  Port* p = nullptr;
  for (Object* o : objects()) {
    Port* q = static_cast<Port*>(o);
    // A notice with a key needs an exact match. Without one, only an inactive port of the same
    // kind is reused, compared over 14 characters, the length of "usb:v067Bp2303", which covers
    // vendor and product. Shorter kinds never match this way.
    if (!key.empty() ? q->devKey == key
                     : (q->inactive && strncmp(q->kind.c_str(), kind.c_str(), 14) == 0 && q->kind.size() >= 14 &&
                        kind.size() >= 14)) {
      p = q;
      break;
    }
  }
  bool created = false;
  if (!p) {
    p = new Port();
    p->devKey = key;
    p->kind = kind;
    p->driver = driverOf(n.get(HP_SYSPATH, string()));
    unsigned id = 0;
    // Until addWithId succeeds the new port belongs to this method, so both failure paths delete
    // it.
    if (!freeId(id)) {
      delete p;
      return zl::failedMsg("port table is full");
    }
    // A long kind is shortened to "usb", so id 5 gives "usb5"; a kind of up to 14 characters is
    // used whole as the prefix.
    p->portName = zl::str("%s%u", kind.size() > 14 ? "usb" : kind.c_str(), id);
    p->applyDefaults();
    p->inactive = false;
    p->hotplugged = true;
    if (!addWithId(p, id)) {
      delete p;
      return zl::failedMsg("port table is full");
    }
    created = true;
  }
  p->hp6 = n.get(HP_F6, string());
  p->hp7 = colonsToDashes(n.get(HP_F7, string()));
  if (!p->hotplugged) {
    // A port restored from the store: its channels are those of this run.
    p->inactive = false;
    p->hotplugged = true;
    // The old nodes go first, because their paths and numbers are lost once the channels are
    // cleared. Numbering then starts again at 0.
    for (const Channel& c : p->channels) removeOwnNode(c.path, p->id(), c.number, c.devnum);
    p->channels.clear();
    unqueueSetup(p->id());
  }
  p->inactive = false;
  Channel c;
  c.number = uint32_t(p->channels.size());
  c.path = nodePath(p->id(), c.number);
  c.devnum = uint32_t(dev);
  int res = makeNode(c.path, dev);
  fprintf(stderr, "mknod %s res: %d\n", c.path.c_str(), res);
  bool replaced = false;
  for (Channel& old : p->channels)
    if (old.number == c.number) {
      fprintf(stderr, "device overlap\n");
      old = c;
      replaced = true;
    }
  if (!replaced) p->channels.push_back(c);
  // Read before the flag is set, so that further interfaces of a device already registered do not
  // register it again.
  const bool wasRegistered = p->registered;
  p->registered = true;
  // Stops after the node and the channel exist: no registration message is sent and the line is
  // not touched.
  if (n.get(HP_ANNOUNCE_ONLY, false)) {
    changed(p);
    return zl::message();
  }
  if (!n.get(HP_NOREGISTER, false) && !wasRegistered) {
    if (created) {
      if (startsWith(kind, "usb:v067Bp2303"))
        registerConsole(p->id());
      else
        registerPppClient(p->id());
    } else if (c.number == 0) {
      // A port that was already in the table registers through a timer, and only for its channel
      // 0; a newly created one registers at once.
      scheduleRegistration(p);
    }
  }
  if (startsWith(kind, "usb:v2C7Cp0700") && endsWith(kind, "in00")) {
    fprintf(stderr, "skip setup\n");
  } else {
    // The id is saved because p cannot be relied on after applyChannel; the port is looked up
    // again by this number.
    unsigned id = p->id();
    zl::message r = applyChannel(*p, c.path, vector<uint32_t>(), *this);
    p = port(id);  // the fiber yielded: the port may be gone
    if (!p) return zl::message();
    // A failed set-up is only logged: the channel stays and the notice still succeeds.
    if (zl::isError(r)) fprintf(stderr, "setup err: %s\n", zl::getError(r).c_str());
    p->inactive = false;
  }
  changed(p);
  return zl::message();
}

// Cancelling first leaves at most one timer pending per port. The callback captures the id, not
// the pointer, because the port may be gone when it fires. Without a looper nothing is scheduled.
void PortMan::scheduleRegistration(Port* p) {
  cancelRegistration(p);
  if (!looper()) return;
  unsigned id = p->id();
  p->registerTimer = looper()->runner().addTimer(500, [this, id]() {
    Port* q = port(id);
    if (!q) return;
    // The timer has fired, so its handle is cleared before the port is registered.
    q->registerTimer = 0;
    registerPppClient(id);
  });
}

// Looks the port up again because it can be called from the timer, and silently does nothing if
// the id is no longer in use.
void PortMan::registerPppClient(unsigned id) {
  Port* p = port(id);
  if (!p) return;
  fprintf(stderr, "adding ppp client\n");
  zl::message m;
  vector<uint32_t> to;
  to.push_back(20);
  to.push_back(0);
  m.set(SYS_TO, to);
  m.set(PPP_TYPE, 20u);
  m.set(PPP_PORT, uint32_t(id));
  m.set(PPP_KIND, p->kind);
  sendCmd(m, CMD_ADDOBJ);
}

// Needs only the id, as the message carries nothing else from the port.
void PortMan::registerConsole(unsigned id) {
  fprintf(stderr, "adding serial console\n");
  zl::message m;
  vector<uint32_t> to;
  to.push_back(24);
  to.push_back(15);
  m.set(SYS_TO, to);
  m.set(STD_DISABLED, false);
  m.set(CONSOLE_PORT, uint32_t(id));
  sendCmd(m, CMD_ADDOBJ);
}

}  // namespace portman
