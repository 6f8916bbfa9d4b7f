#include "services/vrrp/ctsync_hook.h"

#include "core/iostream.h"
#include "services/vrrp/logs.h"

namespace vrrp {

CtsyncHook::CtsyncHook(zl::ThinRunner& runner, function<bool()> trackingActive)
    : mRunner(runner), mActive(static_cast<function<bool()>&&>(trackingActive)) {}

CtsyncHook::~CtsyncHook() { mRoles.clear(); }

unsigned CtsyncHook::role(unsigned id) const {
  auto it = mRoles.find(id);
  return it == mRoles.end() ? 0 : it->second->kind;
}

// The role's view of the instance. The peer is the configured
// remote-address, else the router heard while the instance was in the
// other state: a new master syncs to the master it heard as backup. When
// nothing was heard in that state the one heard in this state stands in: a
// router that is backup again after an interim mastership, during which its
// peer stayed silent, still knows the peer from its earlier time as backup
// (and hearing it again is no news that would tell the role).
CtsyncConfig CtsyncHook::configFor(const Instance& inst, unsigned peerWhile) const {
  const Entry& e = inst.entry();
  const unsigned otherwise = peerWhile == MASTER ? BACKUP : MASTER;
  CtsyncConfig c;
  c.name = std::string(e.name.c_str()) + " ";
  c.parent = inst.parentName().c_str();
  c.own4 = inst.primary();
  c.mask4 = inst.netmask();
  c.remoteSet = e.remoteAddress != 0;
  c.peer4 = c.remoteSet ? e.remoteAddress : inst.learnedPeer4(peerWhile);
  if (c.peer4 == 0) c.peer4 = inst.learnedPeer4(otherwise);
  if (c.peer4 == c.own4) c.peer4 = 0;
  c.own6 = inst.source6();
  c.peer6 = inst.learnedPeer6(peerWhile);
  if (c.peer6.empty()) c.peer6 = inst.learnedPeer6(otherwise);
  if (c.peer6 == c.own6) c.peer6 = IPAddr6{};
  c.priority = e.priority;
  return c;
}

void CtsyncHook::alignRole(Instance& inst) {
  const Entry& e = inst.entry();
  unsigned want = 0;
  if (e.syncConntrack && inst.added() && mActive && mActive()) {
    if (inst.state() == MASTER) want = 1;
    else if (inst.state() == BACKUP) want = 2;
  }
  if (want == 0) {
    stopRole(inst);
    return;
  }
  if (role(e.id) == want) return;
  stopRole(inst);
  create(inst, want);
}

void CtsyncHook::create(Instance& inst, unsigned kind) {
  const unsigned id = inst.entry().id;
  Instance* in = &inst;
  std::unique_ptr<Role> r(new Role);
  r->kind = kind;
  if (kind == 1) {
    infoLog() << inst.entry().name << " starting CTSYNC MASTER" << endl;
    r->master.reset(new CtsyncMaster(mRunner, configFor(inst, BACKUP)));
    r->master->knownPeer = [in](uint32_t a) {
      return a != 0 && (a == in->learnedPeer4(MASTER) || a == in->learnedPeer4(BACKUP));
    };
    if (inst.entry().preempt) {
      // A backup of higher priority that holds the whole table takes over.
      r->master->handover = [in](unsigned p) {
        if (in->entry().priority >= p) return false;
        infoLog() << in->entry().name << " now BACKUP due to CTSYNC report" << endl;
        in->restartMasterDown();
        in->scheduleState(BACKUP);
        return true;
      };
    }
  } else {
    infoLog() << inst.entry().name << " starting CTSYNC BACKUP" << endl;
    r->backup.reset(new CtsyncBackup(mRunner, configFor(inst, MASTER)));
    r->backup->masterAlive = [in] { in->restartMasterDown(); };
    r->backup->takeover = [in](unsigned p) {
      if (p >= in->entry().priority) return;
      infoLog() << in->entry().name << " now MASTER due to CTSYNC report" << endl;
      in->scheduleState(MASTER);
    };
  }
  // Started from the loop, not from inside the state change that made it.
  r->starter.setCallback([this, id] { startRole(id); });
  r->starter.start(0);
  mRoles[id] = static_cast<std::unique_ptr<Role>&&>(r);
}

void CtsyncHook::startRole(unsigned id) {
  auto it = mRoles.find(id);
  if (it == mRoles.end()) return;
  Role& r = *it->second;
  bool ok = r.master ? r.master->start() : r.backup->start();
  // A role that cannot start is dropped; the next status change tries again.
  if (!ok) mRoles.erase(it);
}

void CtsyncHook::stopRole(Instance& inst) {
  auto it = mRoles.find(inst.entry().id);
  if (it == mRoles.end()) return;
  infoLog() << inst.entry().name << " stop CTSYNC" << endl;
  std::unique_ptr<Role> r = static_cast<std::unique_ptr<Role>&&>(it->second);
  mRoles.erase(it);
  r->starter.stop();
  if (r->master) r->master->stop();
  if (r->backup) r->backup->stop();
}

void CtsyncHook::peerLearned(Instance& inst) {
  auto it = mRoles.find(inst.entry().id);
  if (it == mRoles.end()) return;
  Role& r = *it->second;
  // Heard while master: the backup's address; while backup: the master's.
  unsigned peer = inst.learnedPeer4(r.master ? MASTER : BACKUP);
  if (peer == 0) return;  // an IPv6 peer: the channel runs over IPv4
  if (r.master) r.master->peerLearned(peer);
  if (r.backup) r.backup->peerLearned(peer);
}

}  // namespace vrrp
