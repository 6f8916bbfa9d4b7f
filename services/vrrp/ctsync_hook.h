// Runs the conntrack sync roles of the VRRP instances: a sync master on an
// instance that is master, a sync backup on one that is backup, none in
// init and fail, none without sync-connection-tracking or while the network
// service reports connection tracking inactive. The roles talk to the peer
// router heard on the link (or the configured remote-address alone) and act
// on the instance through its public calls: a preempting master hands over
// to a higher-priority backup once that holds the whole table, and the
// backup takes over when told so.
#pragma once

#include <map>
#include <memory>

#include "core/function.h"
#include "platform/qmsg/runner.h"
#include "services/vrrp/ctsync_backup.h"
#include "services/vrrp/ctsync_master.h"
#include "services/vrrp/instance.h"

namespace vrrp {

class CtsyncHook : public SyncHook {
 public:
  // `trackingActive` tells whether connection tracking is active.
  CtsyncHook(zl::ThinRunner& runner, function<bool()> trackingActive);
  ~CtsyncHook() override;
  CtsyncHook(const CtsyncHook&) = delete;
  CtsyncHook& operator=(const CtsyncHook&) = delete;

  void alignRole(Instance& inst) override;
  void stopRole(Instance& inst) override;
  void peerLearned(Instance& inst) override;

  // The role of the instance with this id: 0 none, 1 master, 2 backup.
  unsigned role(unsigned id) const;

 private:
  struct Role {
    unsigned kind = 0;
    std::unique_ptr<CtsyncMaster> master;
    std::unique_ptr<CtsyncBackup> backup;
    zl::Timer starter;  // the deferred start
  };

  CtsyncConfig configFor(const Instance& inst, unsigned peerWhile) const;
  void create(Instance& inst, unsigned kind);
  void startRole(unsigned id);

  zl::ThinRunner& mRunner;
  function<bool()> mActive;
  std::map<unsigned, std::unique_ptr<Role>> mRoles;  // by entry id
};

}  // namespace vrrp
