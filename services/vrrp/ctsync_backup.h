// The conntrack sync backup: greets the master, applies its records in
// sequence order to the kernel's conntrack table, acknowledges them, and asks
// for resynchronisation when records are lost.
#pragma once

#include <stdint.h>

#include <vector>

#include "core/function.h"
#include "platform/qmsg/runner.h"
#include "services/vrrp/ct_netlink_attr.h"
#include "services/vrrp/ct_netlink_object.h"
#include "services/vrrp/ctsync_record.h"
#include "services/vrrp/ctsync_role.h"

namespace vrrp {

constexpr size_t kBackupBuffer = 32768;

class CtsyncBackup {
 public:
  enum State : unsigned { IDLE, STARTING, WAITING, OUT_OF_STEP, IN_STEP, STOPPING };

  CtsyncBackup(zl::ThinRunner& runner, const CtsyncConfig& cfg);
  ~CtsyncBackup();
  CtsyncBackup(const CtsyncBackup&) = delete;
  CtsyncBackup& operator=(const CtsyncBackup&) = delete;

  bool start();
  void stop();
  // The VRRP side learned the master's address.
  void peerLearned(uint32_t addr4);

  // The master showed a sign of life (restart the master-down timer).
  function<void()> masterAlive;
  // The master reported its priority at a handover.
  function<void(unsigned)> takeover;

  unsigned state() const { return mState; }
  const CtsyncCounters& counters() const { return mCount; }
  uint32_t lastInOrder() const { return mSeq; }

  // Takes one datagram as if it had arrived from `from` (the receive path).
  void takeDatagram(const uint8_t* p, size_t n, uint32_t from);

 private:
  void onUdp();
  void takeRecord(const uint8_t* p, const RecordHeader& h);
  bool apply(const uint8_t* p, const RecordHeader& h);
  void applyObjects(const uint8_t* p, size_t len);
  int request(unsigned req, const CtObject& o);
  void kernelFailed(int err);
  void keepalive(bool force, unsigned delay, bool quiet);
  void sendAck();
  void sendNack();
  void sendControl(unsigned tlv, unsigned value);
  void send(const uint8_t* p, size_t n);
  void clearStash() { mStash.clear(); }

  zl::ThinRunner& mRunner;
  CtsyncConfig mCfg;
  CtsyncCounters mCount;
  unsigned mState = IDLE;
  int mUdp = -1, mNl = -1;
  uint32_t mSeq = 0, mNlSeq = 0;
  unsigned mRecordSize = kRecordSizeDefault;
  std::vector<std::vector<uint8_t>> mStash;  // the records 1 and 2 beyond the expected one, in order
  std::vector<uint8_t> mBuf;
  zl::Timer mKeepalive;
  uint32_t mLastKernelLog = 0;
  bool mKernelLogged = false;
  AttrBuilder mOut;      // own records
  AttrBuilder mRequest;  // kernel requests
};

}  // namespace vrrp
