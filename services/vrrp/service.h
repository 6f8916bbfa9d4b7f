// The VRRP handler (handler 1): the network service's commands that add,
// change and remove VRRP interfaces, its interface notices, the address
// mirrors (handlers 100 and 101), the instance table and the status reports.
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/kstub/vrrpdev.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/mirror.h"
#include "platform/qmsg/runner.h"
#include "services/vrrp/instance.h"

namespace vrrp {

constexpr unsigned kBusTimeoutMs = 60000;  // the usual bus time-out
constexpr unsigned CMD_DEV_ADD = 0x10008;
constexpr unsigned CMD_DEV_SET = 0x10009;
constexpr unsigned CMD_DEV_REMOVE = 0x10007;
constexpr unsigned CMD_IFACE_CHANGED = 0x10004;
constexpr unsigned CMD_CONNTRACK_STATE = 0x1000f;
constexpr unsigned CMD_DEV_LIST = 6;
constexpr unsigned CMD_DEV_STATUS = 4;

class VrrpService : public zl::Handler {
 public:
  VrrpService();
  ~VrrpService() override;

  // Registers the handlers, subscribes to the interface notices and takes
  // every VRRP interface the network service lists.
  void start(zl::Looper& looper);
  // Every instance to init, down and gone; devices closed.
  void stop();

  void handleCmd(const zl::message& msg, unsigned cmd) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  // The AH send counters, kept over restarts of the program.
  void loadPermData(const zl::message& data) override;
  void savePermData(zl::message& data) override;

  // Connection-tracking synchronisation (may be null); set before start().
  void setSyncHook(SyncHook* hook) { mSync = hook; }
  // Connection tracking is active (the network service's [20, 17] state).
  bool conntrackActive() const { return mConntrackActive; }
  // Calls f for every instance, in id order.
  void forEachInstance(const function<void(Instance&)>& f);

 private:
  struct Slot {
    unsigned id;
    Instance* inst;
    unsigned busy;
  };

  void handleEntry(const zl::message& req, unsigned cmd);
  void applyEntry(const zl::message& req, unsigned cmd, const zl::message& parent);
  zl::message add(const zl::message& req, const zl::message& parent);
  zl::message set(const zl::message& req, const zl::message& parent);
  zl::message remove(const zl::message& req);
  void firstInstance();
  void lastInstanceGone();
  Slot* find(unsigned id);
  string freeDevName() const;
  void readAddresses(Instance& inst);
  void readAddresses6(Instance& inst);
  zl::message status(const Slot& s) const;
  void sendStatus(Slot& s);
  void entered(Instance& inst, unsigned state);
  InstanceHost hostFor(unsigned id);
  zl::message conntrackState(const zl::message& req);
  // Keeps the AH send counter of an instance for the permanent data.
  void remember(const Instance& inst);
  uint32_t savedSeq(unsigned id) const;

  // Groups (groups.cpp): marked groups are evaluated from a zero-delay
  // timer, all that were marked until then in one pass.
  void markGroup(unsigned group);
  void evaluateGroups();
  void evaluateGroup(unsigned group);
  void setGroupState(Slot& s, const Instance* authority, unsigned state);

  zl::Looper* mLooper = nullptr;
  zl::AMapMirror mAddr4;
  zl::AMapMirror mAddr6;
  kstub::VrrpDevice mDevice;
  vector<Slot> mSlots;  // ascending id
  SyncHook* mSync = nullptr;
  bool mConntrackActive = false;
  zl::Timer mConntrackEval;       // re-aligns the sync roles after a tracking change
  vector<unsigned> mGroupsMarked;  // ascending
  zl::Timer mGroupEval;
  struct SavedSeq {
    unsigned id;
    uint32_t seq;
  };
  vector<SavedSeq> mSavedSeq;  // AH send counters of the last run
};

}  // namespace vrrp
