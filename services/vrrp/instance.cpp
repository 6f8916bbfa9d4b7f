/*
 * Runs one VRRP instance: it creates the kernel device and socket once the parent and addresses
 * allow it, then moves between master, backup and fail. Received advertisements, the master-down
 * timer, parent link changes and the group evaluation drive these moves. bringUp and takeDown
 * frame the running time; a takedown without reset keeps the state, so the next start resumes it
 * instead of electing again. Group members send no advertisements and do not elect, but take their
 * state from the group. State changes end in changed(), which also realigns the conntrack sync
 * role.
 */
#include "services/vrrp/instance.h"

#include <errno.h>
#include <stdio.h>
#include <net/if.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/kernel_if.h"
#include "platform/qmsg/util.h"
#include "services/vrrp/announce.h"
#include "services/vrrp/device.h"
#include "services/vrrp/logs.h"
#include "services/vrrp/timing.h"
#include "services/vrrp/vrrp_socket.h"

namespace vrrp {

namespace {

constexpr zl::u32_id kIfType(0x10001);
constexpr zl::u32_id kIfFlags(0x10003);
constexpr zl::u32_id kIfIndex(0x10004);
constexpr zl::string_id kIfKname(0x10005);
constexpr zl::string_id kIfName(0x10006);
constexpr unsigned kStartExtra = 500;   // extra master-down time when coming up
constexpr unsigned kRepeatDelay = 500;  // second round of ARPs / NAs
constexpr uint32_t kWarnGap = 100;      // ticks between two warnings shown

}  // namespace

const char* stateName(unsigned s) {
  switch (s) {
    case MASTER: return "master";
    case BACKUP: return "backup";
    case FAIL: return "fail";
    default: return "init";
  }
}

Instance::Instance(const Entry& e, const string& devName, InstanceHost host)
    : mDevName(devName), mHost(static_cast<InstanceHost&&>(host)) {
  setEntry(e);
  // AH numbers only grow, over restarts too: they start from the clock.
  mAhSeq = uint32_t(time(nullptr));
  // The timer re-arms itself after each advertisement. For a group member it returns before that,
  // so the cycle ends by itself.
  mAdvertTimer.setCallback([this] {
    if (isMember()) {
      cout << prefix() << "disable advertisements for group member" << endl;
      return;
    }
    sendAdvert(mEntry.priority);
    mAdvertTimer.start(advertisementInterval(mEntry.version, mEntry.interval));
  });
  // Members and failed instances ignore the expiry; otherwise no master was heard in time, or a
  // lower one was deliberately not allowed to restart the timer.
  mDownTimer.setCallback([this] {
    if (isMember() || mState == FAIL || !ready(true)) return;
    if (!mParentUp) {
      becomeFail(true);
      return;
    }
    infoLog() << mEntry.name << " now MASTER, master down timer" << endl;
    cout << prefix() << "entering MASTER, down timer" << endl;
    becomeMaster();
  });
  // Clears the shown warning once no further one has come for the time set in warn().
  mWarnTimer.setCallback([this] {
    if (mWarning.empty()) return;
    mWarning = string();
    changed();
  });
  mWarnGate.setCallback([this] {
    if (mWarnPending.empty()) return;
    // Emptied before it is shown, so that the next warn() sees nothing waiting.
    string text = static_cast<string&&>(mWarnPending);
    mWarnPending = string();
    showWarning(text);
  });
  mRepeatTimer.setCallback([this] { announce(); });
  // The restart runs from a timer because sendAdvert asks for it while its callers still use the
  // device and timers.
  mWrapTimer.setCallback([this] {
    takeDown(true);
    bringUp();
  });
  mStateTimer.setCallback([this] {
    unsigned st = mScheduled;
    // Cleared before the change, so that a state scheduled during it is not lost.
    mScheduled = INIT;
    if (st == MASTER && mState != MASTER) becomeMaster();
    else if (st == BACKUP && mState != BACKUP) becomeBackup();
  });
}

// No reset, so no priority 0 advertisement goes out. The host's device and sync objects must still
// exist here.
Instance::~Instance() { takeDown(false); }

// Copies the entry into the parameters that composing and receiving use. The addresses and device
// index there are left alone, as they come from other calls.
void Instance::setEntry(const Entry& e) {
  mEntry = e;
  mParams.version = e.version;
  mParams.ipv6 = e.ipv6();
  mParams.vrid = e.vrid;
  mParams.interval = e.interval;
  mParams.auth = e.auth;
  memset(mParams.key, 0, sizeof mParams.key);
  // At most 16 bytes are copied; a shorter password stays padded with the zeros set above.
  memcpy(mParams.key, e.password.c_str(), e.password.size() < 16 ? e.password.size() : 16);
  // The virtual MAC ends in the family byte and the VRID: VRID 7 gives 00:00:5e:00:01:07 for IPv4
  // and 00:00:5e:00:02:07 for IPv6.
  mParams.mac = MacAddr{{0, 0, 0x5e, 0, (unsigned char)(e.ipv6() ? 2 : 1), (unsigned char)e.vrid}};
  mReplay.setSilence(3 * masterDownInterval(e.version, e.priority, e.interval));
}

string Instance::prefix() const {
  string s(mEntry.name);
  s.append("-");
  s.append(mDevName);
  s.append("-");
  s.append(mParentName);
  s.append(": ");
  return s;
}

// Gives the authority and its members the same number: the authority with id 5 returns its own id,
// and a member holds 5 in groupAuthority.
unsigned Instance::group() const {
  if (mEntry.groupAuthority == 0) return 0;
  return isAuthority() ? mEntry.id : mEntry.groupAuthority;
}

bool Instance::ready(bool withGroup) const {
  if (mEntry.disabled || !mParentValid) return false;
  if (withGroup && isMember() && !mGroupInOrder) return false;
  // IPv6 needs only a source address, while IPv4 needs a primary and at least one virtual address.
  if (ipv6()) return !mParams.source6.empty();
  return mParams.primary != 0 && !mParams.vaddrs.empty();
}

// First half of the start: creates the device and posts the second half. mAdded is set at once, so
// another call before the post runs does nothing.
void Instance::bringUp() {
  if (mAdded || !ready()) return;
  mAdded = true;
  cout << prefix() << "init" << endl;
  mDevIndex = createDevice(*mHost.device, mDevName, ipv6() ? 2 : 1, mEntry.vrid, mParentIndex);
  mParams.devIndex = mDevIndex;
  // Going by deviceUp, modFlags takes the bits to clear and then the bits to set: modes 0 and 3
  // set 0x4000, other modes clear it.
  bool flag = mEntry.interfaceMode == 0 || mEntry.interfaceMode == 3;
  mHost.device->modFlags(mDevName.c_str(), flag ? 0 : 0x4000, flag ? 0x4000 : 0);
  mStatusPost = mHost.postStatus([this] {
    // 0xffffffff means no post is waiting; it is restored first so that takeDown does not cancel a
    // post that already ran.
    mStatusPost = 0xffffffffu;
    bringUpContinue();
  });
}

// Second half of the start. A lost link comes first, then a state kept from before is resumed, and
// only an instance in INIT picks a new one.
void Instance::bringUpContinue() {
  cout << prefix() << "init cont" << endl;
  mSocket = ipv6() ? openSocket6(prefix(), mParentName, mParentIndex)
                   : openSocket4(prefix(), mParentName, mParentIndex, mParams.primary, mEntry.auth);
  if (mSocket < 0) return;
  // The AH send counter is not reset here: receivers refuse numbers that
  // do not grow.
  mReplay.clear();
  zl::getRunner()->addSocket(mSocket, 1, [this](int, unsigned) { onReadable(); });
  if (!mParentUp) {
    // Passing true marks the group, so its other members follow into fail.
    becomeFail(true);
  } else if (mState == MASTER) {
    deviceUp(true);
    announce();
    mRepeatTimer.start(kRepeatDelay);
    sendAdvert(mEntry.priority);
    mAdvertTimer.start(advertisementInterval(mEntry.version, mEntry.interval));
    changed();
  } else if (mState == BACKUP) {
    deviceUp(false);
    // A master interval learned before the restart may be out of date, so the configured one
    // counts until the next advertisement.
    mMasterAdver = 0;
    armMasterDown(masterDown() + kStartExtra);
    changed();
  } else if (mState == FAIL) {
    changed();
  } else if (isMember()) {
    infoLog() << mEntry.name << " waiting for VRRP Group" << endl;
    // A member does not choose; the group evaluation will set its state.
    markGroup();
  } else if (mEntry.priority == 255) {
    infoLog() << mEntry.name << " now MASTER" << endl;
    becomeMaster();
  } else {
    infoLog() << mEntry.name << " now BACKUP" << endl;
    becomeBackup();
    // Replaces the shorter time becomeBackup has just armed, giving a running master longer to be
    // heard after a start.
    armMasterDown(masterDown() + kStartExtra);
  }
  cout << prefix() << "init done" << endl;
}

void Instance::closeSocket() {
  if (mSocket < 0) return;
  // Unregistered before the close, so the runner does not watch a descriptor number that may be
  // reused.
  zl::getRunner()->removeSocket(mSocket);
  close(mSocket);
  mSocket = -1;
}

// Undoes bringUp at whichever half it had reached. With reset a master resigns and the state
// returns to INIT; without it the state stays for the next bringUp.
void Instance::takeDown(bool reset) {
  if (!mAdded) return;
  // Cleared first, so the changed() at the end does not start a sync role again.
  mAdded = false;
  cout << prefix() << "uninit " << (reset ? 1 : 0) << endl;
  if (mHost.sync) mHost.sync->stopRole(*this);
  if (mSocket >= 0) {
    // Priority 0 tells the backups that the master is leaving, so they wait only the skew time. It
    // must go out before the device is removed, since sendAdvert sends through it.
    if (reset && mState == MASTER && !isMember()) sendAdvert(0);
    closeSocket();
  }
  if (mDevIndex >= 0) {
    deviceUp(false);
    removeDevice(*mHost.device, mDevName);
    mDevIndex = -1;
    mParams.devIndex = -1;
  }
  if (reset) mState = INIT;
  mWarning = string();
  mWarnTimer.stop();
  mWarnGate.stop();
  mWarnPending = string();
  mWarnSuppressed = 0;
  mWarnShown = false;
  mMasterAdver = 0;
  mDownTimer.stop();
  mAdvertTimer.stop();
  mRepeatTimer.stop();
  mStateTimer.stop();
  mScheduled = INIT;
  if (mStatusPost != 0xffffffffu) {
    // A second half still waiting would otherwise open a socket for a device that is gone.
    mHost.cancelPost(mStatusPost);
    mStatusPost = 0xffffffffu;
  }
  changed();
}

void Instance::deviceUp(bool up) {
  // A negative index means that no device was created, or that it is already removed.
  if (mDevIndex < 0) return;
  mHost.device->modFlags(mDevName.c_str(), up ? 0 : IFF_UP, up ? IFF_UP : 0);
}

void Instance::armMasterDown(unsigned ticks) { mDownTimer.start(ticks); }

// The device comes up before the advertisement because the frame leaves through it. For a member
// sendAdvert does nothing, and the advertisement timer started here fires once and ends.
void Instance::becomeMaster() {
  cout << prefix() << "now MASTER" << endl;
  mState = MASTER;
  mMasterAdver = 0;  // the next master's interval comes with its advertisements
  mWarning = string();
  mDownTimer.stop();
  deviceUp(true);
  announce();
  mRepeatTimer.start(kRepeatDelay);
  sendAdvert(mEntry.priority);
  mAdvertTimer.start(advertisementInterval(mEntry.version, mEntry.interval));
  changed();
  mHost.entered(MASTER);
  // Last, so that the group evaluation finds the new state in place. Only the authority's state
  // leads the group.
  if (isAuthority()) markGroup();
}

// Keeps mMasterAdver: when take() yields to a better master it stores that master's interval
// first, and the timer armed here already uses it.
void Instance::becomeBackup() {
  cout << prefix() << "now BACKUP" << endl;
  mState = BACKUP;
  mAdvertTimer.stop();
  mRepeatTimer.stop();
  deviceUp(false);
  armMasterDown(masterDown());
  changed();
  mHost.entered(BACKUP);
  if (isAuthority()) markGroup();
}

// The group evaluation passes regroup as false, because it is already spreading the failure and
// would otherwise mark the group again for each member.
void Instance::becomeFail(bool regroup) {
  cout << prefix() << "now FAIL" << endl;
  // Must precede deviceUp(false), as the resignation goes out through the device.
  if (mState == MASTER && !isMember()) sendAdvert(0);
  mState = FAIL;
  mAdvertTimer.stop();
  mDownTimer.stop();
  mRepeatTimer.stop();
  deviceUp(false);
  changed();
  mHost.entered(FAIL);
  if (regroup) markGroup();
}

void Instance::markGroup() {
  if (mHost.markGroup) mHost.markGroup(group());
}

// Defers the change to the timer, outside the caller. A second call before it fires replaces the
// first.
void Instance::scheduleState(unsigned state) {
  mScheduled = state;
  mStateTimer.start(0);
}

void Instance::restartMasterDown() { armMasterDown(masterDown()); }

// Uses the interval the master advertised, or the configured one while mMasterAdver is 0: with 100
// configured and 200 heard, 200 counts.
unsigned Instance::masterDown() const {
  return masterDownInterval(mEntry.version, mEntry.priority, mMasterAdver ? mMasterAdver : mEntry.interval);
}

unsigned Instance::masterSkew() const {
  return skewTime(mEntry.version, mEntry.priority, mMasterAdver ? mMasterAdver : mEntry.interval);
}

void Instance::sendAdvert(unsigned priority) {
  if (mDevIndex < 0 || isMember()) return;
  vector<unsigned char> frame;
  // The next AH number is only proposed here and counted after the frame was composed, so a failed
  // compose uses none up. A failed send still does.
  if (!composeAdvert(mParams, priority, mEntry.auth == 2 ? mAhSeq + 1 : 0, frame)) return;
  if (mEntry.auth == 2) ++mAhSeq;
  ssize_t n = mHost.device->send(frame.data(), frame.size());
  if (n != ssize_t(frame.size()))
    cout << prefix() << (ipv6() ? "send6 failed: " : "send failed: ") << int(n) << " " << strerror(errno) << endl;
  if (mEntry.auth == 2 && mAhSeq == 0xffffffffu) {
    // The numbers are used up: start them again from 0 with a fresh start
    // of the instance (the peers re-base after its silence).
    cout << prefix() << "anti-cycle" << endl;
    // The first advertisement after the restart carries 1, since the number sent is mAhSeq + 1.
    mAhSeq = 0;
    mWrapTimer.start(0);
  }
}

// Tells the neighbours that the virtual addresses are at the virtual MAC.
void Instance::announce() {
  // The frames leave through the parent interface, one for each virtual address. The repeat timer
  // calls this again to reach neighbours that missed the first round.
  if (ipv6()) {
    for (const IPAddr6& a : mParams.vaddrs6) {
      unsigned char f[kNaLen];
      unsolicitedNa(mParams.mac, a, f);
      sendLinkFrame(mParentIndex, f, sizeof f);
    }
    return;
  }
  for (unsigned a : mParams.vaddrs) {
    unsigned char f[kGarpLen];
    garpFrame(mParams.mac, a, f);
    sendLinkFrame(mParentIndex, f, sizeof f);
  }
}

// Reads one datagram per call and leaves the judgement to receiveV4 or receiveV6; only an accepted
// one can change the state.
void Instance::onReadable() {
  unsigned char buf[kReadMax];
  RecvResult r;
  if (ipv6()) {
    IPAddr6 from{};
    // Starts at a value that no real hop limit can have.
    int hop = -1;
    size_t n = read6(mSocket, buf, &from, &hop);
    r = receiveV6(mParams, buf, n, hop, from);
  } else {
    size_t n = read4(mSocket, buf);
    r = receiveV4(mParams, buf, n, &mReplay, zl::getJiffies());
  }
  switch (r.verdict) {
    case Verdict::Drop: return;
    case Verdict::Print: cout << prefix() << r.text << endl; return;
    case Verdict::Warn:
      if (!r.detail.empty()) cout << prefix() << r.detail << endl;
      if (r.type) {
        // Counted, and the count shown with the warning.
        char buf[40];
        snprintf(buf, sizeof buf, " (%llu discarded)", (unsigned long long)++mWrongType);
        r.text.append(buf);
      }
      warn(r.text);
      return;
    case Verdict::Accept: take(r); return;
  }
}

// Acts on an accepted advertisement. In INIT and FAIL it only clears the warning.
void Instance::take(const RecvResult& r) {
  const unsigned p = r.priority, sender4 = r.sender;
  const IPAddr6& sender6 = r.sender6;
  if (!mWarning.empty()) {
    mWarning = string();
    mWarnTimer.stop();
    changed();
  }
  if (mState == MASTER) {
    // Another router resigned while this one is master: answering at once shows the backups that a
    // master remains. The sender is not learned as a peer.
    if (p == 0) {
      sendAdvert(mEntry.priority);
      mAdvertTimer.start(advertisementInterval(mEntry.version, mEntry.interval));
      return;
    }
    learnPeer(sender4, sender6);
    // The peer is still learned for a member, but only the group may make it yield.
    if (isMember()) return;
    bool yields = ipv6() ? masterYields6(mEntry.priority, p, mParams.source6, sender6)
                         : masterYields(mEntry.priority, p, mParams.primary, sender4);
    if (yields) {
      // The new master's interval times the master-down timer (version 3).
      if (r.interval) mMasterAdver = r.interval;
      infoLog() << mEntry.name << " now BACKUP, got higher priority " << p << " from "
           << (ipv6() ? sender6.str(false) : IPAddr{sender4}.str()) << endl;
      becomeBackup();
    }
  } else if (mState == BACKUP) {
    // Version 3: the master's advertised interval, not the configured one,
    // times the master-down timer and its skew.
    if (r.interval) mMasterAdver = r.interval;
    if (p == 0) {
      // The master resigned, so only the skew time remains; it depends on the priority, so that
      // backups do not all take over together.
      armMasterDown(masterSkew());
    } else {
      learnPeer(sender4, sender6);
      // Without a restart the timer runs out despite the advertisements, and this instance takes
      // over from the master.
      if (backupRestartsTimer(mEntry.preempt, mEntry.syncConntrack, mEntry.priority, p)) armMasterDown(masterDown());
    }
  }
}

// Keeps the sender as the synchronisation peer of the current state. Only
// senders on the parent's link count: its IPv4 subnet, IPv6 link-local.
void Instance::learnPeer(unsigned sender4, const IPAddr6& sender6) {
  bool master = mState == MASTER;
  bool learned = false;
  if (!ipv6()) {
    // Master and backup keep separate peers, so a change of role does not overwrite the other's
    // address.
    unsigned& slot = master ? mPeer4Master : mPeer4Backup;
    bool onLink = mNetmask != 0 && (sender4 & mNetmask) == (mParams.primary & mNetmask);
    if (mEntry.remoteAddress == 0 && sender4 != 0 && sender4 != slot && onLink) {
      slot = sender4;
      learned = true;
    }
  } else {
    IPAddr6& slot = master ? mPeer6Master : mPeer6Backup;
    // Tests the prefix fe80::/10: a second byte of 0x80 to 0xbf passes, 0xc0 does not.
    bool linkLocal = sender6.b[0] == 0xfe && (sender6.b[1] & 0xc0) == 0x80;
    if (!sender6.empty() && sender6 != slot && linkLocal) {
      slot = sender6;
      learned = true;
    }
  }
  if (learned && mHost.sync) mHost.sync->peerLearned(*this);
}

void Instance::warn(const string& text) {
  // Each bad packet restarts the timer, so the warning stays for five intervals after the last
  // one.
  mWarnTimer.start(5 * advertisementInterval(mEntry.version, mEntry.interval));
  // The same text is already shown and nothing waits, so only its time is extended.
  if (mWarnPending.empty() && mWarning.compare(text.c_str()) == 0) return;
  // Unsigned subtraction stays right when the tick counter wraps: shown at 0xfffffff0 and now 0x10
  // gives 32, so the gate below waits 68 ticks.
  uint32_t since = zl::getJiffies() - mWarnShownAt;
  if (mWarnShown && since < kWarnGap) {
    // A flood of bad packets must not become a flood of log lines and
    // status reports: the latest waits for the end of the second, the
    // ones it replaces are counted.
    if (!mWarnPending.empty()) ++mWarnSuppressed;
    mWarnPending = text;
    if (!mWarnGate.armed()) mWarnGate.start(kWarnGap - since);
    return;
  }
  // The gap has passed but the gate has not fired yet; the newer text replaces the waiting one,
  // which is counted.
  if (!mWarnPending.empty()) {
    ++mWarnSuppressed;
    mWarnPending = string();
    mWarnGate.stop();
  }
  showWarning(text);
}

// Reports the number held back before the new text and starts a new gap. mWarnShown is needed
// because a tick value of 0 cannot stand for never shown.
void Instance::showWarning(const string& text) {
  if (mWarnSuppressed) {
    cout << prefix() << mWarnSuppressed << " more warnings suppressed" << endl;
    warnLog() << mEntry.name << " " << mWarnSuppressed << " more warnings suppressed" << endl;
    mWarnSuppressed = 0;
  }
  mWarnShown = true;
  mWarnShownAt = zl::getJiffies();
  cout << prefix() << "WARNING " << text << endl;
  warnLog() << mEntry.name << " " << text << endl;
  mWarning = text;
  changed();
}

void Instance::changed() {
  // A role needs a running instance; taking one down stops its role.
  if (mHost.sync && mAdded) mHost.sync->alignRole(*this);
  if (mHost.statusChanged) mHost.statusChanged();
}

void Instance::parentChanged(const zl::message& obj) {
  unsigned flags = obj.get(kIfFlags, 0u);
  // A parent of type 3 is itself a VRRP interface and is not valid.
  bool valid = (flags & 0x40) && obj.get(kIfType, 0u) != 3;
  bool up = (flags & 0x100) != 0;
  int index = obj.has(kIfIndex) ? int(obj.get(kIfIndex, 0u)) : -1;
  string kname = obj.get(kIfKname, "");
  if (up != mParentUp) {
    cout << prefix() << obj.get(kIfName, "") << " link " << (up ? "UP" : "DOWN") << endl;
    // Stored before the group is marked, because the evaluation reads it from each member.
    mParentUp = up;
    // A grouped instance leaves the reaction to the evaluation, so that all members change
    // together; one on its own reacts at once.
    if (group()) markGroup();
    else if (up && mState == FAIL) becomeBackup();
    else if (!up && mState != FAIL && mAdded) becomeFail(true);
  }
  // An invalid parent gives address 0, so an IPv4 instance is not ready either way.
  unsigned primary = valid ? zl::kernelGetIPAddr(kname.c_str()) : 0;
  if (valid != mParentValid || index != mParentIndex || kname.compare(mParentName.c_str()) != 0 ||
      primary != mParams.primary) {
    cout << prefix() << obj.get(kIfName, "") << ": new valid: " << (valid ? 1 : 0) << ", ifindex: " << index
         << ", ifname: " << kname << ", primaryip: " << IPAddr{primary}.str() << endl;
    mParentValid = valid;
    mParentIndex = index;
    mParentName = kname;
    mParams.primary = primary;
    mNetmask = valid ? zl::kernelGetNetMask(kname.c_str()) : 0;
    // With reset, since another parent or address here calls for a new election; the address
    // handlers below keep the state instead.
    takeDown(true);
    bringUp();
  }
}

void Instance::addressesChanged(const vector<unsigned>& virt4) {
  // Compared in order, so the same addresses in another order count as a change.
  bool same = virt4.size() == mParams.vaddrs.size();
  for (size_t i = 0; same && i < virt4.size(); ++i) same = virt4[i] == mParams.vaddrs[i];
  if (!same) {
    cout << prefix() << "virtual addrs: " << addrList(virt4) << endl;
    mParams.vaddrs = virt4;
    if (virt4.empty()) takeDown(false);
    // Does nothing for a running instance, which uses the new list from its next advertisement; it
    // starts one that lacked addresses.
    bringUp();
  }
  unsigned primary = mParentName.empty() ? 0 : zl::kernelGetIPAddr(mParentName.c_str());
  if (primary != mParams.primary) {
    cout << prefix() << "primary ip changed for " << mParentName << " " << IPAddr{primary}.str() << endl;
    mParams.primary = primary;
    mNetmask = mParentName.empty() ? 0 : zl::kernelGetNetMask(mParentName.c_str());
    // The socket was opened with the old primary address, so it must be opened again. The state is
    // kept, and a master resumes as master.
    takeDown(false);
    bringUp();
  }
}

void Instance::addresses6Changed(const vector<IPAddr6>& virt6, const IPAddr6& source6) {
  bool same = virt6.size() == mParams.vaddrs6.size();
  for (size_t i = 0; same && i < virt6.size(); ++i) same = virt6[i] == mParams.vaddrs6[i];
  if (!same) {
    cout << prefix() << "virtual addrs6: " << addrList6(virt6) << endl;
    // No restart is needed, since ready() does not look at the IPv6 list and the next
    // advertisement uses it.
    mParams.vaddrs6 = virt6;
  }
  if (source6 != mParams.source6) {
    cout << prefix() << "primary ip changed for " << mParentName << " " << source6.str(false) << endl;
    mParams.source6 = source6;
    // An empty source address leaves the instance down, because bringUp then finds it not ready.
    takeDown(false);
    bringUp();
  }
}

}  // namespace vrrp
