/*
 * Converts interface, media server and settings records to and from messages, and passes
 * configuration changes on to the program through callbacks. Both tables plug into AMap: its check
 * hooks fill in cfg.id and then call onAdd and onRemove, or onChange, so the program acts on a
 * change from inside the check. The settings are no AMap object; they live in settings_, have a
 * store of their own and are reached through id 0xffffffff. Loading treats a missing field as
 * "keep the present value".
 */
#include "services/upnp/tables.h"

#include <arpa/inet.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/upnp/hooks.h"

namespace upnp {

namespace {

// The numbers repeat between kinds of record (bool 3 is K_FORCED in an interface and K_DUMMY in
// the settings), but within one record each number is used once.
const zl::u32_id K_IFID(1), K_TYPE(2);
const zl::bool_id K_FORCED(3);
const zl::be32_id K_FORCEDADDR(4);
const zl::string_id K_PATH(4), K_NAME(5), K_STATUS(7);
const zl::be32_id K_CLIENT(6);
const zl::bool_id K_ENABLED(1), K_EXTDISABLE(2), K_DUMMY(3);
constexpr unsigned FLAG_DEFAULTS = 0x20000000u;

// The status text of a media server as saves show it (empty: absent).
string mediaStatus(const MediaServerConfig& cfg) {
  UpnpContext* ctx = context();
  if (cfg.disabled || !ctx) return string();
  InterfaceState* ifs = ctx->find(cfg.ifId);
  if (!ifs) return string();
  auto it = ifs->media.find(cfg.id);
  // A status recorded for this server wins over the general text derived from the interface's
  // state.
  if (it != ifs->media.end() && !it->second.status.empty()) return it->second.status;
  return ifs->started ? string("Running") : string("Interface not active");
}

}  // namespace

void InterfaceObject::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_DISABLED, cfg.disabled);
  // The flag is left out of store saves and otherwise written only when true, so a reader must
  // take its absence as false.
  if (cfg.dynamic && !(flags & SAVE_STORE)) msg.set(STD_DYNAMIC, true);
  msg.set(K_IFID, cfg.ifId);
  msg.set(K_TYPE, cfg.type);
  msg.set(K_FORCED, cfg.forced);
  msg.set(K_FORCEDADDR, htonl(cfg.forcedAddress));
}

void InterfaceObject::load(const zl::message& msg, unsigned) {
  cfg.disabled = msg.get(STD_DISABLED, cfg.disabled);
  cfg.dynamic = msg.get(STD_DYNAMIC, cfg.dynamic);
  cfg.ifId = msg.get(K_IFID, cfg.ifId);
  cfg.type = msg.get(K_TYPE, cfg.type);
  cfg.forced = msg.get(K_FORCED, cfg.forced);
  // Uses find() because the value needs converting: when the field is absent, the address already
  // held must stay untouched.
  if (const uint32_t* a = msg.find(K_FORCEDADDR)) cfg.forcedAddress = ntohl(*a);
}

void MediaObject::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_DISABLED, cfg.disabled);
  if (cfg.dynamic && !(flags & SAVE_STORE)) msg.set(STD_DYNAMIC, true);
  msg.set(K_IFID, cfg.ifId);
  msg.set(K_PATH, cfg.path);
  msg.set(K_NAME, cfg.friendlyName);
  msg.set(K_CLIENT, htonl(cfg.allowedClient));
  // The status is worked out at the moment of saving, so it stays out of the store, and load()
  // does not read it back.
  if (!(flags & SAVE_STORE)) {
    string status = mediaStatus(cfg);
    if (!status.empty()) msg.set(K_STATUS, status);
  }
}

void MediaObject::load(const zl::message& msg, unsigned) {
  cfg.disabled = msg.get(STD_DISABLED, cfg.disabled);
  cfg.dynamic = msg.get(STD_DYNAMIC, cfg.dynamic);
  cfg.ifId = msg.get(K_IFID, cfg.ifId);
  cfg.path = msg.get(K_PATH, cfg.path);
  cfg.friendlyName = msg.get(K_NAME, cfg.friendlyName);
  if (const uint32_t* a = msg.find(K_CLIENT)) cfg.allowedClient = ntohl(*a);
}

// --- interfaces and settings -------------------------------------------------

InterfaceTable::InterfaceTable() : AMap("/zelu/store/upnp", 1, 0xfffffffeu), settingsStore_("/zelu/store/upnpm") {}

zl::message InterfaceTable::settingsMessage(const UpnpSettings& s, unsigned flags) {
  zl::message m;
  m.set(K_ENABLED, s.enabled);
  m.set(K_EXTDISABLE, s.allowExternalDisable);
  m.set(K_DUMMY, s.showDummyMapping);
  // On request the reply also nests the values of a freshly constructed UpnpSettings under
  // STD_DEFAULTS, with the same keys as the current ones.
  if (flags & FLAG_DEFAULTS) {
    UpnpSettings d;
    zl::message dm;
    dm.set(K_ENABLED, d.enabled);
    dm.set(K_EXTDISABLE, d.allowExternalDisable);
    dm.set(K_DUMMY, d.showDummyMapping);
    m.set(STD_DEFAULTS, dm);
  }
  return m;
}

void InterfaceTable::loadSettings() {
  zl::message rec = settingsStore_.get(0);
  // An empty record changes nothing, as each field falls back to its present value.
  settings_.enabled = rec.get(K_ENABLED, settings_.enabled);
  settings_.allowExternalDisable = rec.get(K_EXTDISABLE, settings_.allowExternalDisable);
  settings_.showDummyMapping = rec.get(K_DUMMY, settings_.showDummyMapping);
}

void InterfaceTable::saveSettings() { settingsStore_.set(0, settingsMessage(settings_, SAVE_DEFAULT)); }

zl::message InterfaceTable::unique(const InterfaceObject* obj) const {
  for (Object* o : objects()) {
    const InterfaceObject* other = static_cast<const InterfaceObject*>(o);
    // The object's own id is skipped, so a set that keeps its interface passes. Disabled objects
    // count too: if object 5 holds ifId 7, object 3 cannot take 7 even while 5 is disabled.
    if (other->id() != obj->id() && other->cfg.ifId == obj->cfg.ifId)
      return zl::errorMsg(ERR_FAILED, "already have this interface");
  }
  return zl::message();
}

zl::message InterfaceTable::checkAdd(Object* obj) {
  InterfaceObject* o = static_cast<InterfaceObject*>(obj);
  // The id is copied into cfg first because the callbacks receive only the cfg. Restored objects
  // come through here as well, so they reach onAdd in the same way.
  o->cfg.id = o->id();
  zl::message err = unique(o);
  if (zl::isError(err)) return err;
  if (!o->cfg.disabled && onAdd) onAdd(o->cfg);
  return zl::message();
}

zl::message InterfaceTable::checkSet(Object* obj, Object* old) {
  InterfaceObject* o = static_cast<InterfaceObject*>(obj);
  InterfaceObject* was = static_cast<InterfaceObject*>(old);
  o->cfg.id = o->id();
  zl::message err = unique(o);
  if (zl::isError(err)) return err;
  // A dynamic object belongs to whoever made it; a set can neither change
  // one nor make an object dynamic.
  if (was->cfg.dynamic || o->cfg.dynamic) return zl::failedMsg("cannot change dynamic");
  // Past this point nothing refuses the set, so the callbacks run only for an accepted change.
  // Enabled to enabled gives onRemove with the old values, then onAdd with the new; switching from
  // disabled to enabled gives onAdd alone.
  if (!was->cfg.disabled && onRemove) onRemove(was->cfg);
  if (!o->cfg.disabled && onAdd) onAdd(o->cfg);
  return zl::message();
}

zl::message InterfaceTable::checkRemove(Object* obj) {
  InterfaceObject* o = static_cast<InterfaceObject*>(obj);
  // A disabled object was never announced through onAdd, so its removal is not reported either.
  if (!o->cfg.disabled && onRemove) onRemove(o->cfg);
  return zl::message();
}

void InterfaceTable::copyObject(Object* dst, const Object* src) {
  static_cast<InterfaceObject*>(dst)->cfg = static_cast<const InterfaceObject*>(src)->cfg;
  dst->setId(src->id());
}

zl::message InterfaceTable::getObject(unsigned id) {
  // This id lies just above the upper bound 0xfffffffe that the constructor gives AMap, which
  // keeps it free for the settings.
  if (id == 0xffffffffu) return settingsMessage(settings_, SAVE_DEFAULT);
  return AMap::getObject(id);
}

zl::message InterfaceTable::cmdGet(const zl::message& req) {
  // A request without an id means the settings. Its flags are passed on, so the caller can ask for
  // the defaults too.
  unsigned id = req.get(STD_ID, 0xffffffffu);
  if (id != 0xffffffffu) return AMap::cmdGetObj(req);
  return settingsMessage(settings_, req.get(STD_FLAGS, SAVE_DEFAULT));
}

zl::message InterfaceTable::cmdSet(const zl::message& req) {
  // The undo is itself a CMD_SET carrying all three old values, so it must be built before
  // settings_ can change.
  zl::message undo;
  undo.set(SYS_CMD, uint32_t(CMD_SET));
  zl::message old = settingsMessage(settings_, SAVE_DEFAULT);
  undo.merge(old);
  // Works on a copy: a request with only K_ENABLED keeps the other two values, and settings_ still
  // holds the old ones for onSettings to compare.
  UpnpSettings next = settings_;
  next.enabled = req.get(K_ENABLED, next.enabled);
  next.allowExternalDisable = req.get(K_EXTDISABLE, next.allowExternalDisable);
  next.showDummyMapping = req.get(K_DUMMY, next.showDummyMapping);
  sendUndo(undo, "upnp config changed");
  if (next != settings_) {
    // With a callback set, storing the new values is left to it, through setSettings(); without
    // one they are assigned directly. Neither path here writes the store.
    if (onSettings)
      onSettings(next);
    else
      settings_ = next;
    // getObject() answers this id from settings_, so onSettings must have stored the new values by
    // now for readers of the record to see them.
    notifyChange(0xffffffffu);
  }
  return zl::message();
}

// --- media servers -----------------------------------------------------------

MediaServerTable::MediaServerTable() : AMap("/zelu/store/upnpmedia", 1, 0xfffffffeu) {}

Object* MediaServerTable::createObject() { return new MediaObject; }

void MediaServerTable::copyObject(Object* dst, const Object* src) {
  static_cast<MediaObject*>(dst)->cfg = static_cast<const MediaObject*>(src)->cfg;
  dst->setId(src->id());
}

zl::message MediaServerTable::checkAdd(Object* obj) {
  MediaObject* o = static_cast<MediaObject*>(obj);
  o->cfg.id = o->id();
  // Called for disabled servers too, unlike the interface callbacks, so the receiver has to look
  // at cfg.disabled itself.
  if (onChange) onChange(nullptr, &o->cfg);
  return zl::message();
}

zl::message MediaServerTable::checkSet(Object* obj, Object* old) {
  MediaObject* o = static_cast<MediaObject*>(obj);
  o->cfg.id = o->id();
  // One call carries both states, letting the receiver compare them. The pointers lead into the
  // table's objects and are not copies.
  if (onChange) onChange(&static_cast<MediaObject*>(old)->cfg, &o->cfg);
  return zl::message();
}

zl::message MediaServerTable::checkRemove(Object* obj) {
  if (onChange) onChange(&static_cast<MediaObject*>(obj)->cfg, nullptr);
  return zl::message();
}

}  // namespace upnp
