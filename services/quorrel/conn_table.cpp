/*
 * Reacts to a change of a conn item by bringing its connection source in line with it. First the
 * state is filled or cleared according to the purpose, then the resulting fields are checked, and
 * then the running source is kept or replaced. The source hangs on the item as its object, which
 * is how the next change finds it again.
 */
#include "services/quorrel/conn_table.h"

#include <arpa/inet.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/quorrel/builtin.h"
#include "services/quorrel/connect.h"
#include "services/quorrel/fields.h"
#include "services/quorrel/frame.h"
#include "services/quorrel/identity.h"
#include "services/quorrel/listen.h"
#include "services/quorrel/tables.h"

namespace {
// The built-in link's address.
constexpr uint32_t BUILTIN_ADDR = 0x7f000064;  // 127.0.0.100

void refuse(zl::message& reply, const char* text) { reply = zl::errorMsg(ERR_FAILED, text); }

// Purpose 1: the built-in values go into the state for the fields the
// config lacks. False when they are not available.
bool builtinState(CfgMan* m, CfgItem* item) {
  vector<unsigned char> key;
  string name;
  if (!builtinLink(key, name)) return false;
  zl::message set;
  vector<uint32_t> drop;
  const zl::message& cfg = item->config();
  if (!cfg.has(qf::CONN_CONNECT))
    set.set(qf::CONN_CONNECT, Prfx::ip4(htonl(BUILTIN_ADDR), 32).msg());
  else if (item->state().has(qf::CONN_CONNECT))
    drop.push_back(cfg::tag(qf::CONN_CONNECT));
  if (!cfg.has(qf::CONN_PEER_ID))
    set.set(qf::CONN_PEER_ID, key);
  else if (item->state().has(qf::CONN_PEER_ID))
    drop.push_back(cfg::tag(qf::CONN_PEER_ID));
  if (!cfg.has(qf::CONN_REQUESTS))
    set.set(qf::CONN_REQUESTS, vector<string>{name});
  else if (item->state().has(qf::CONN_REQUESTS))
    drop.push_back(cfg::tag(qf::CONN_REQUESTS));
  if (!drop.empty()) qt::dropState(m, item, drop);
  if (!set.empty()) qt::stateUpdate(m, item, set);
  return true;
}

void clearBuiltinState(CfgMan* m, CfgItem* item) {
  vector<uint32_t> drop;
  if (item->state().has(qf::CONN_CONNECT)) drop.push_back(cfg::tag(qf::CONN_CONNECT));
  if (item->state().has(qf::CONN_PEER_ID)) drop.push_back(cfg::tag(qf::CONN_PEER_ID));
  if (item->state().has(qf::CONN_REQUESTS)) drop.push_back(cfg::tag(qf::CONN_REQUESTS));
  if (!drop.empty()) qt::dropState(m, item, drop);
}

void stopSource(CfgMan* m, CfgItem* item) {
  ConnSource* s = static_cast<ConnSource*>(item->object());
  if (!s) return;
  qt::setNotes(m, item, string());
  // Detached before kill(), which frees the source, so the item never points at a freed object.
  item->detach();
  s->kill();
}
}  // namespace

// A refusal returns before stopSource() is reached, so a source that is already running carries
// on.
void connChanged(CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply) {
  unsigned purpose = item->config().get(qf::CONN_PURPOSE, 0u);
  if (purpose > 1) {
    refuse(reply, "unknown purpose");
    return;
  }
  if (purpose == 0) {
    clearBuiltinState(m, item);
  } else if (!builtinState(m, item)) {
    stopSource(m, item);
    qt::setNotes(m, item, "can not start");
    return;
  }
  bool listen = item->has(qf::CONN_LISTEN), connect = item->has(qf::CONN_CONNECT);
  if (listen == connect) {
    refuse(reply, "must use exactly one of connect and listen");
    return;
  }
  if (connect) {
    const vector<unsigned char>* v = item->find(qf::CONN_PEER_ID);
    // An all-zero key is refused because Conn uses it to mark the listening side, where the peer's
    // key is not known beforehand.
    if (!v || v->size() != 32 || quorrel::allZero(v->data(), 32)) {
      refuse(reply, "missing or invalid peer-id");
      return;
    }
  }
  if (const vector<unsigned char>* v = item->find(qf::CONN_LOCAL_ID)) {
    Identity* id = identityFromLocalId(*v);
    if (!id) {
      refuse(reply, "invalid local-id");
      return;
    }
    // The identity was built only to see whether the local-id parses, so its reference goes back
    // at once.
    identityUnref(id);
  }
  bool storeDefault = false;
  // This reference is held until the function ends, and each exit below gives it back. ConnectSrc
  // takes its own in its constructor.
  Identity* id = identityForItem(item, storeDefault);
  ConnSource* s = static_cast<ConnSource*>(item->object());
  if (s && !item->inactive() && s->keep(item, id)) {
    identityUnref(id);
    return;
  }
  // The old source goes before a new one is made, so the two never run side by side for one item.
  stopSource(m, item);
  if (item->inactive() || !id) {
    identityUnref(id);
    return;
  }
  if (storeDefault) {
    // Written as the private key alone, the form the reader takes, so the
    // item keeps its identity over a restart.
    zl::message f;
    f.set(qf::CONN_LOCAL_ID, vector<unsigned char>(id->priv, id->priv + 32));
    qt::configUpdate(m, item->id(), f);
  }
  if (listen)
    s = new ListenSrc(item, id);
  else
    s = new ConnectSrc(item, id);
  identityUnref(id);
  item->attach(s);
  s->start();
}
