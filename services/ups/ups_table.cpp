/*
 * Ties the life of the UPS transports to operations on the table. Adding or restoring an enabled
 * UPS starts its transport, a set restarts it if the port or the disabled flag changed, and
 * commands are handed to the transport that runs. Objects made here report their changes back
 * through publish(), which passes them to the base table.
 */
#include "services/ups/ups_table.h"

#include <stdio.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"

namespace ups {

namespace {

// The number of the next generated name, for the whole program.
unsigned gNameCounter = 1;

string numbered(unsigned n) {
  char b[24];
  snprintf(b, sizeof b, "ups%u", n);
  return string(b);
}

}  // namespace

UpsTable::UpsTable() : AMap(nullptr, 1, 0xfffffffeu) {
  setStore(zl::rootPath("/zelu/store/ups2").c_str());
  set_policy(1, 0x40);
  set_policy(2, 0x40);
  set_policy(3, 0x40);
}

Object* UpsTable::createObject() {
  Ups* u = new Ups;
  u->bus = this;
  u->publish = [this](Ups* x, bool store) { publish(x, store); };
  return u;
}

void UpsTable::publish(Ups* u, bool store) {
  // A UPS that is not (or no longer) in the table has nothing to announce.
  if (find(u->id()) != u) return;
  changed(u, store);
}

// Objects with the same id are skipped as well as u itself, because a set works with two objects
// for one row. A port clashes with enabled UPSes only, a label with disabled ones too.
zl::message UpsTable::nameCheck(Ups* u, bool isSet) {
  if (isSet && u->label.empty()) return zl::errorMsg(ERR_FAILED, "Ups name cannot be empty!");
  for (Object* o : objects()) {
    Ups* other = static_cast<Ups*>(o);
    if (other == u || other->id() == u->id()) continue;
    if (other->enabled() && u->port != PORT_NONE && other->port == u->port)
      return zl::errorMsg(ERR_FAILED, "Ups " + other->label + " is already running on that port");
    if (other->label == u->label)
      return zl::errorMsg(ERR_FAILED, "There already exists an ups with name " + u->label);
  }
  return zl::message();
}

zl::message UpsTable::checkRestore(Object* obj) {
  Ups* u = static_cast<Ups*>(obj);
  if (u->port == PORT_NONE) u->disabled = true;
  // The start result is dropped: start(true) lets the USB link arm its own retry, so a device
  // absent at restore is no error here.
  if (u->enabled()) u->start(true);
  return zl::message();
}

zl::message UpsTable::checkAdd(Object* obj) {
  Ups* u = static_cast<Ups*>(obj);
  if (!u->label.empty()) {
    zl::message r = nameCheck(u, false);
    if (zl::isError(r)) return r;
  }
  cout << "UPS: adding ups, port id: " << hex << u->port << dec << endl;
  // The counter runs on across calls and skips names in use: with "ups1" in the table and the
  // counter at 1, the first pass finds it taken and the second gives "ups2".
  while (u->label.empty()) {
    string n = numbered(gNameCounter++);
    bool taken = false;
    for (Object* o : objects()) taken = taken || static_cast<Ups*>(o)->label == n;
    if (!taken) u->label = n;
  }
  if (u->port == PORT_NONE) u->disabled = true;
  if (u->enabled()) {
    // No retry is asked for on an add. An error removes the link again and goes back to the
    // caller.
    zl::message r = u->start(false);
    if (zl::isError(r)) {
      u->stop();
      return r;
    }
  }
  return zl::message();
}

zl::message UpsTable::checkSet(Object* obj, Object* oldObj) {
  Ups* u = static_cast<Ups*>(obj);
  Ups* old = static_cast<Ups*>(oldObj);
  zl::message r = nameCheck(u, true);
  if (zl::isError(r)) return r;
  // A new label or limit alone leaves the running transport untouched.
  if (u->port == old->port && u->disabled == old->disabled) return zl::message();
  if (u->enabled() && u->port == PORT_NONE) return zl::errorMsg(ERR_FAILED, "No port specified");
  u->invalid = false;
  // The transport that ran before the change stops with it.
  if (old->enabled()) u->stop();
  if (u->enabled()) {
    // A start that fails is tried again every 5 s, so the UPS is never left
    // unwatched until the next change.
    if (zl::isError(u->start(false)) && u->link()) u->link()->armRetry();
  }
  return zl::message();
}

zl::message UpsTable::checkRemove(Object* obj) { return zl::message(); }

zl::message UpsTable::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (!req.has(STD_ID)) return zl::errorMsg(ERR_FAILED, "Unknown UPS");
  unsigned id = req.get(STD_ID, 0u);
  Ups* u = static_cast<Ups*>(find(id));
  if (!u) {
    char b[64];
    snprintf(b, sizeof b, "Unable to find UPS with id: %u", id);
    return zl::errorMsg(ERR_FAILED, b);
  }
  if (u->disabled) return zl::errorMsg(ERR_FAILED, "Ups is disabled");
  // A USB UPS also counts as invalid between its start and the first usage read by the monitor, so
  // commands are refused until then.
  if (u->invalid || !u->link()) return zl::errorMsg(ERR_FAILED, "Ups is invalid");
  return u->link()->command(cmd, req);
}

}  // namespace ups
