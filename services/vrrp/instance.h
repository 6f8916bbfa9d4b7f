// One VRRP router: the instance of one VRRP interface entry. When its
// interface can run it creates its kernel device, opens its VRRP socket,
// elects a master with the other routers on the link, holds the virtual
// addresses while master (device up) and reports each change.
#pragma once

#include "core/addr.h"
#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/kstub/vrrpdev.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/runner.h"
#include "services/vrrp/advert.h"
#include "services/vrrp/ah_replay.h"
#include "services/vrrp/entry.h"

namespace vrrp {

enum State : unsigned { INIT = 0, MASTER = 1, BACKUP = 2, FAIL = 3 };
const char* stateName(unsigned s);

class Instance;

// The connection-tracking synchronisation as the router sees it. The router
// calls it; the synchronisation side acts through the instance's public
// calls (restartMasterDown, scheduleState, the learned peers).
class SyncHook {
 public:
  virtual ~SyncHook() = default;
  // The status of a running instance changed (state, readiness, warning),
  // its entry was applied or the tracking state changed: start, stop or
  // swap the role to match the state (none in init and fail, none without
  // sync-connection-tracking or while tracking is inactive: see
  // VrrpService::conntrackActive).
  virtual void alignRole(Instance& inst) = 0;
  // The instance is being taken down: no role while it is down.
  virtual void stopRole(Instance& inst) = 0;
  // The instance recorded a new peer address (learnedPeer4/6).
  virtual void peerLearned(Instance& inst) = 0;
};

// What an instance asks of the program around it.
struct InstanceHost {
  kstub::VrrpDevice* device = nullptr;
  // The status of the instance changed (state, readiness, warning).
  function<void()> statusChanged;
  // Entering master, backup or fail.
  function<void(unsigned state)> entered;
  // Posts the status report and returns the post; the callback runs with
  // whatever reply comes.
  function<unsigned(function<void()>)> postStatus;
  function<void(unsigned post)> cancelPost;
  // Schedules the evaluation of a VRRP group (0: none).
  function<void(unsigned group)> markGroup;
  // Connection-tracking synchronisation, null when the program has none.
  SyncHook* sync = nullptr;
};

class Instance {
 public:
  Instance(const Entry& e, const string& devName, InstanceHost host);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const Entry& entry() const { return mEntry; }
  void setEntry(const Entry& e);
  const string& devName() const { return mDevName; }
  int devIndex() const { return mDevIndex; }
  unsigned state() const { return mState; }
  const string& warning() const { return mWarning; }
  const MacAddr& mac() const { return mParams.mac; }
  bool added() const { return mAdded; }
  bool parentValid() const { return mParentValid; }
  bool parentUp() const { return mParentUp; }
  unsigned primary() const { return mParams.primary; }
  const vector<unsigned>& vaddrs() const { return mParams.vaddrs; }
  bool ipv6() const { return mEntry.ipv6(); }
  const IPAddr6& source6() const { return mParams.source6; }
  const string& parentName() const { return mParentName; }  // kernel name

  // Without the group test the instance can run on its own; with it a
  // group member also needs its group in order.
  bool ready(bool withGroup = false) const;
  void bringUp();
  void takeDown(bool reset);

  // Groups: 0 none, else the id of the group's authority (own id for the
  // authority itself).
  unsigned group() const;
  bool isAuthority() const { return mEntry.groupAuthority == kGroupSelf || (mEntry.id && mEntry.groupAuthority == mEntry.id); }
  bool isMember() const { return mEntry.groupAuthority != 0 && !isAuthority(); }
  bool groupInOrder() const { return mGroupInOrder; }
  void setGroupInOrder(bool ok) { mGroupInOrder = ok; }
  // Clears group-authority (the instance is about to be removed).
  void leaveGroup() { mEntry.groupAuthority = 0; }

  void becomeMaster();
  void becomeBackup();
  void becomeFail(bool regroup);
  // A state change (MASTER or BACKUP) that runs from its own zero-delay
  // timer; a newer one replaces a pending one.
  void scheduleState(unsigned state);
  void restartMasterDown();

  // Peers heard on the link: the sender of the advertisements heard while
  // master (the backup's side) and while backup (the master). Only on-link
  // senders count: the parent's IPv4 subnet, IPv6 link-local.
  unsigned learnedPeer4(unsigned whileState) const { return whileState == MASTER ? mPeer4Master : mPeer4Backup; }
  const IPAddr6& learnedPeer6(unsigned whileState) const { return whileState == MASTER ? mPeer6Master : mPeer6Backup; }
  unsigned netmask() const { return mNetmask; }

  // AH send counter: the last number sent. It never goes back over a
  // restart; startAhFrom raises it to at least the given value.
  uint32_t ahSeq() const { return mAhSeq; }
  void startAhFrom(uint32_t seq) {
    if (seq > mAhSeq) mAhSeq = seq;
  }
  // The parent's object from the network service (empty: no valid parent).
  void parentChanged(const zl::message& obj);
  void addressesChanged(const vector<unsigned>& virt4);
  void addresses6Changed(const vector<IPAddr6>& virt6, const IPAddr6& source6);

  string prefix() const;

 private:
  void sendAdvert(unsigned priority);
  void announce();
  void onReadable();
  void take(const RecvResult& r);
  void warn(const string& text);
  void showWarning(const string& text);
  // The master-down interval and skew from the master's advertised interval
  // (version 3, once heard as backup), else from the configured one.
  unsigned masterDown() const;
  unsigned masterSkew() const;
  void armMasterDown(unsigned ticks);
  void deviceUp(bool up);
  void closeSocket();
  void changed();
  void bringUpContinue();
  void learnPeer(unsigned sender4, const IPAddr6& sender6);
  void markGroup();

  Entry mEntry;
  string mDevName;
  InstanceHost mHost;
  AdvertParams mParams;
  AhReplay mReplay;
  uint32_t mAhSeq = 0;
  bool mAdded = false;
  int mSocket = -1;
  int mDevIndex = -1;
  unsigned mState = INIT;
  string mWarning;
  bool mParentValid = false, mParentUp = false;
  int mParentIndex = -1;
  string mParentName;
  zl::Timer mAdvertTimer, mDownTimer, mWarnTimer;
  zl::Timer mRepeatTimer;  // the second round of announcements
  zl::Timer mStateTimer;   // the scheduled state change
  zl::Timer mWrapTimer;    // restart once the AH numbers are used up
  unsigned mScheduled = INIT;
  bool mGroupInOrder = false;
  unsigned mNetmask = 0;
  unsigned mPeer4Master = 0, mPeer4Backup = 0;
  IPAddr6 mPeer6Master{}, mPeer6Backup{};
  unsigned mStatusPost = 0xffffffffu;
  // Version 3: the interval the master advertises (Master_Adver_Interval),
  // 0 until one is heard.
  unsigned mMasterAdver = 0;
  // Warnings go out at most once a second; what comes meanwhile is counted
  // and the latest kept, shown when the second is over.
  zl::Timer mWarnGate;
  uint32_t mWarnShownAt = 0;
  bool mWarnShown = false;
  unsigned mWarnSuppressed = 0;
  string mWarnPending;
  uint64_t mWrongType = 0;  // packets of this VRID that were not advertisements
};

}  // namespace vrrp
