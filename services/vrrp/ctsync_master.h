// The conntrack sync master: follows the kernel's conntrack and expectation
// events, keeps its own copy of the table, and sends every change to the
// backup in numbered records with acknowledgements, a send window, polls
// and resynchronisation.
#pragma once

#include <stdint.h>

#include <array>
#include <list>
#include <map>
#include <memory>

#include "core/function.h"
#include "platform/qmsg/runner.h"
#include "services/vrrp/ct_netlink_attr.h"
#include "services/vrrp/ct_netlink_kernel.h"
#include "services/vrrp/ct_netlink_object.h"
#include "services/vrrp/ctsync_record.h"
#include "services/vrrp/ctsync_role.h"

namespace vrrp {

// The largest object (its attributes) a data record takes; the record
// builder holds the largest record plus one such object.
constexpr size_t kMaxObjectBytes = 8192;

class CtsyncMaster {
 public:
  enum State : unsigned { IDLE, STARTING, WAITING, DUMPING, RUNNING, BLOCKED, WAIT_ACK, STOPPING, NL_FAILED };

  CtsyncMaster(zl::ThinRunner& runner, const CtsyncConfig& cfg);
  ~CtsyncMaster();
  CtsyncMaster(const CtsyncMaster&) = delete;
  CtsyncMaster& operator=(const CtsyncMaster&) = delete;

  bool start();
  void stop();
  // The VRRP side learned the backup's address.
  void peerLearned(uint32_t addr4);

  // Asked after the initial synchronisation with the backup's priority: true
  // when this router hands over (then the master stops).
  function<bool(unsigned)> handover;
  // True when the VRRP side heard this address advertising on the link and
  // accepted it (the instance's authentication passed). Without it only the
  // configured or learned backup address is taken.
  function<bool(uint32_t)> knownPeer;

  unsigned state() const { return mState; }
  const CtsyncCounters& counters() const { return mCount; }
  size_t tableSize() const { return mTable.size(); }
  uint32_t backup() const { return mCfg.peer4; }

 private:
  using Key = std::array<uint8_t, CtTuple::kKeySize>;
  struct Node {
    std::shared_ptr<CtObject> obj;
    uint32_t seq;
  };

  void onUdp(unsigned events);
  void takeRecord(const uint8_t* p, size_t n, uint32_t from);
  void takeHello(uint32_t from);
  void acknowledged(uint32_t n);
  void releaseAcked(uint32_t n);
  void nack(uint32_t n);
  bool openNetlink();
  void closeNetlink();
  void dump(uint8_t family);
  void readNetlink();
  void takeMessage(const NlMessage& m);
  bool ownTraffic(const CtTuple& t) const;
  void entryEvent(const NlMessage& m);
  void expectEvent(const NlMessage& m);
  void queue(const std::shared_ptr<CtObject>& o);
  void sendStep();
  bool sendRecord(const uint8_t* p, size_t n);
  void sendControl(unsigned tlv, unsigned value);
  void resendControl();
  void sendPoll();
  void discoverSize();
  void beforeSleep();
  void gc();
  void restart();
  void clearTable();
  uint32_t placeholder() const { return mSeq + 10000000u; }

  zl::ThinRunner& mRunner;
  CtsyncConfig mCfg;
  CtsyncCounters mCount;
  unsigned mState = IDLE;
  int mUdp = -1, mNl = -1;
  unsigned mHook = 0;
  uint32_t mSeq = 0, mLastAck = 0;
  uint32_t mPollMark = 0;
  uint32_t mNlSeq = 0;
  unsigned mRecordSize = kRecordSizeDefault;
  unsigned mBackupPrio = 0;
  bool mMoreNl = false, mMoreSend = false, mInitDone = false;
  uint8_t mDumpFamily = 0;
  std::map<Key, std::shared_ptr<CtEntry>> mTable;
  std::list<Node> mQueue;
  std::list<Node>::iterator mCursor;
  Key mGcCursor{};
  zl::Timer mGcTimer, mRetxTimer, mRestartTimer;
  zl::Timer mKick;  // zero-delay: keeps the loop awake while records wait
  unsigned mRetxTlv = 0;
  std::vector<uint8_t> mRetxRecord;  // the control record waiting for its acknowledgement
  AttrBuilder mRecord;   // data records (may wait in state BLOCKED)
  AttrBuilder mControl;  // control records
  AttrBuilder mRequest;  // kernel requests
  std::vector<uint8_t> mNlBuf;
};

}  // namespace vrrp
