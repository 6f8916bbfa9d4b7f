#include "services/quorrel/setup.h"

#include "platform/qbox/aomap.h"
#include "platform/qmsg/looper.h"
#include "services/quorrel/fields.h"
#include "services/quorrel/local.h"
#include "services/quorrel/remote.h"
#include "services/quorrel/store.h"
#include "services/quorrel/tables.h"

namespace qt {

namespace {

// Hundredths of a second the grouped fdatasyncs wait at most.
const unsigned kSyncTicks = 2;

CfgMan* makeManager(CfgMan::ChangeCb cb, const uint32_t* cfg, unsigned ncfg, const uint32_t* st,
                    unsigned nst, unsigned handler) {
  CfgMan* m = new CfgMan();
  m->setChangeCallback(static_cast<CfgMan::ChangeCb&&>(cb));
  m->mergeConfigIds(cfg, ncfg);
  m->mergeStateIds(st, nst);
  if (handler == qf::H_CONN) m->addWriteOnly(qf::CONN_LOCAL_ID.tagged());
  m->setHandler(handler);
  return m;
}

}  // namespace

void createTables(CfgMan::ChangeCb peerCallback, CfgMan::ChangeCb connCallback) {
  // Restoring a record runs its change callback, which reaches into the
  // other tables (a local object names its peer and store and notes its
  // install in its own table): every manager exists before any store is
  // read, and restored objects start installing once every table is back.
  peerMan = makeManager(static_cast<CfgMan::ChangeCb&&>(peerCallback), qf::PEER_CONFIG, 4,
                        qf::PEER_STATE, 1, qf::H_PEER);
  storeMan = makeManager(storeChanged, qf::STORE_CONFIG, 2, qf::STORE_STATE, 2, qf::H_STORE);
  localMan = makeManager(localChanged, qf::LOCAL_CONFIG, 11, qf::LOCAL_STATE, 6, qf::H_LOCAL);
  remoteMan = makeManager(remoteChanged, qf::REMOTE_CONFIG, 8, qf::REMOTE_STATE, 2, qf::H_REMOTE);
  rules = new AOmap(qf::RULE_PATH, 1, 0xfffffffdu);
  zl::getLooper()->addHandler(qf::H_RULE, rules);
  connMan = makeManager(static_cast<CfgMan::ChangeCb&&>(connCallback), qf::CONN_CONFIG, 8,
                        qf::CONN_STATE, 5, qf::H_CONN);
  localHoldInstalls(true);
  peerMan->setStore(qf::PEER_PATH, false);
  storeMan->setStore(qf::STORE_PATH, false);
  localMan->setStore(qf::LOCAL_PATH, false);
  remoteMan->setStore(qf::REMOTE_PATH, false);
  rules->init();
  connMan->setStore(qf::CONN_PATH, false);
  // Objects from a peer and the cookies of every frame change once per
  // object: their fdatasyncs are grouped instead of one per loop pass (each
  // write is still in the file before the loop sleeps, and user commands
  // still sync before their reply). The cookies tell the peer what this side
  // holds, so they never reach the disk ahead of the objects: after a crash
  // that lost objects, the stored cookies are older than the peer's record
  // of them, and the next Init restarts the exchange, which hands every
  // object over again.
  localMan->store().setSyncDelay(kSyncTicks);
  peerMan->store().setSyncDelay(kSyncTicks);
  peerMan->store().setSyncAfter(&localMan->store());
  localHoldInstalls(false);
}

}  // namespace qt
