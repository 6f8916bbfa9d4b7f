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

  bool ready() const;
  void bringUp();
  void takeDown(bool reset);
  // The parent's object from the network service (empty: no valid parent).
  void parentChanged(const zl::message& obj);
  void addressesChanged(const vector<unsigned>& virt4);
  void addresses6Changed(const vector<IPAddr6>& virt6, const IPAddr6& source6);

  string prefix() const;

 private:
  void becomeMaster();
  void becomeBackup();
  void becomeFail();
  void sendAdvert(unsigned priority);
  void announce();
  void onReadable();
  void take(unsigned p, unsigned sender4, const IPAddr6& sender6);
  void warn(const string& text);
  void armMasterDown(unsigned ticks);
  void deviceUp(bool up);
  void closeSocket();
  void changed();
  void bringUpContinue();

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
  unsigned mStatusPost = 0xffffffffu;
};

}  // namespace vrrp
