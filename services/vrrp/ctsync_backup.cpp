/*
 * Repeats a master's conntrack changes in the local kernel: sync records come in over UDP and go
 * out as netlink requests. Once the peer's address is known, hellos are sent on the keepalive
 * timer until the master's answer moves WAITING to IN_STEP. Datagrams pass from onUdp through
 * takeDatagram and takeRecord to apply, which puts data in sequence order, and on to applyObjects,
 * which makes the kernel requests. mSeq, the last number applied or adopted, is what acks and
 * nacks are built from. A gap the stash cannot bridge leads to OUT_OF_STEP, where data is refused
 * until a control record ends it.
 */
#include "services/vrrp/ctsync_backup.h"

#include <errno.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "services/vrrp/ctsync_stats.h"
#include "platform/qmsg/util.h"
#include "services/vrrp/ct_netlink_kernel.h"

namespace vrrp {

namespace {

const char kRole[] = "CTSYNC_BACKUP";

// The kernel request of each data TLV.
const unsigned kTlvRequest[] = {0, REQ_CT_CREATE, REQ_CT_UPDATE, REQ_CT_DELETE,
                                REQ_EXP_CREATE, REQ_EXP_UPDATE, REQ_EXP_DELETE};

}  // namespace

CtsyncBackup::CtsyncBackup(zl::ThinRunner& runner, const CtsyncConfig& cfg)
    : mRunner(runner), mCfg(cfg), mBuf(kBackupBuffer), mOut(512, true), mRequest(512, false) {
  mKeepalive.setCallback([this] { keepalive(false, 0, false); });
  // Hands out pointers to this object's own members, so the destructor has to detach.
  ctsyncAttach(this, CtsyncRoleView{2, &mCfg.name, &mState, &mCfg.peer4, &mCount});
}

CtsyncBackup::~CtsyncBackup() {
  stop();
  ctsyncDetach(this);
}

bool CtsyncBackup::start() {
  if (mState != IDLE) return false;
  mCount = CtsyncCounters();
  // Leaving IDLE before the sockets open lets the stop() in the netlink failure path do its work;
  // in IDLE it would return at once and leave the UDP socket open.
  mState = STARTING;
  clearStash();
  mUdp = openSyncSocket(mCfg, kRole, false);
  if (mUdp < 0) {
    mState = IDLE;
    return false;
  }
  mRunner.addSocket(mUdp, zl::ThinRunner::READ, [this](int, unsigned) { onUdp(); });
  mNl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (mNl < 0) {
    ctLogError(kRole, "could not open NETLINK socket", errno);
    stop();
    return false;
  }
  int one = 1;
  // With this option the kernel's error replies leave out the request's payload. Failure is only
  // logged, and the start goes on.
  if (setsockopt(mNl, 270, NETLINK_CAP_ACK, &one, sizeof one) != 0) {
    ctLogError(kRole, "netlink setsockopt NETLINK_CAP_ACK", errno);
  }
  // The answer to a request is waited for, but never for ever.
  timeval tv{1, 0};
  setsockopt(mNl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  mState = WAITING;
  // Without a peer nothing is sent yet; peerLearned sends the first hello.
  if (mCfg.peer4) keepalive(true, 0, false);
  return true;
}

void CtsyncBackup::stop() {
  if (mState == IDLE) return;
  mState = STOPPING;
  if (mUdp >= 0) {
    // Removed from the runner before the close, so that the runner never watches a closed or
    // reused descriptor.
    mRunner.removeSocket(mUdp);
    close(mUdp);
    mUdp = -1;
  }
  if (mNl >= 0) close(mNl);
  mNl = -1;
  mKeepalive.stop();
  mState = IDLE;
}

void CtsyncBackup::peerLearned(uint32_t addr4) {
  if (mCfg.remoteSet || addr4 == mCfg.own4) return;
  mCfg.peer4 = addr4;
  if (mState == WAITING) keepalive(true, 0, false);
}

void CtsyncBackup::onUdp() {
  // The cap keeps a steady stream from holding the runner's thread. mUdp is tested on each pass
  // because a callback run from takeDatagram may call stop().
  for (int i = 0; i < 1000 && mUdp >= 0; ++i) {
    uint32_t from = 0;
    bool cut = false;
    ssize_t n = recvSync(mUdp, mBuf.data(), mBuf.size(), &from, &cut);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) ctLogError(kRole, "UDP receive", errno);
      return;
    }
    if (cut) mCount.badRecords++;  // longer than the buffer: dropped whole
    if (n > 0) takeDatagram(mBuf.data(), size_t(n), from);
  }
}

void CtsyncBackup::takeDatagram(const uint8_t* p, size_t n, uint32_t from) {
  if (!mCfg.peer4 || from != mCfg.peer4) return;
  size_t off = 0;
  while (off < n && mState != IDLE) {
    RecordHeader h;
    int r = checkRecord(p + off, n - off, &h);
    if (r != 0) {
      // Damaged or cut short: counted, and what is buffered is dropped.
      mCount.badRecords++;
      clearStash();
      return;
    }
    mCount.recordsRecv++;
    mCount.bytesRecv += h.len;
    takeRecord(p + off, h);
    off += h.len;
  }
}

void CtsyncBackup::takeRecord(const uint8_t* p, const RecordHeader& h) {
  if (h.type == REC_PROBE) return;
  if (h.type != REC_CONTROL) {
    // Before the handshake, data is dropped silently. When out of step, each such record is
    // answered with another nack, except a nack itself.
    if (mState == OUT_OF_STEP || mState == WAITING) {
      if (mState == OUT_OF_STEP && h.type != REC_NACK) sendNack();
      return;
    }
    if (h.type == REC_DATA) {
      // Plain data is not acknowledged at once: the quiet restart pushes the timer back, so a
      // burst gets one ack, kPollPeriod after its last record. REC_DATA_ACK is answered
      // immediately.
      if (apply(p, h)) keepalive(true, kPollPeriod, true);
      if (masterAlive) masterAlive();
    } else if (h.type == REC_DATA_ACK) {
      if (apply(p, h)) sendAck();
      if (masterAlive) masterAlive();
    } else if (h.type == REC_POLL) {
      // The poll names the next number the master will send: anything between
      // the last one applied and it was lost (the stash cannot fill it now).
      if (int32_t(h.seq - (mSeq + 1)) > 0) {
        sendNack();
      } else {
        sendAck();
      }
      if (masterAlive) masterAlive();
    }
    return;
  }
  TlvIter it(p, h.len);
  Tlv t;
  while (mState != IDLE && it.next(&t)) {
    switch (t.type) {
      case TLV_HELLO:
        if (takeover) takeover(t.value);
        return;
      case TLV_INIT_DONE:
        // This record uses up a sequence number itself: with mSeq 20 it must carry 21, while 23
        // means records are missing and 21 is asked for.
        if (h.seq == mSeq + 1) {
          mSeq = h.seq;
          cout << mCfg.name.c_str() << "Initial CTSYNC complete" << endl;
          mState = IN_STEP;
          sendAck();
        } else {
          sendNack();
        }
        break;
      case TLV_PARAMS: {
        AttrIter ai(t.attrs, t.len, true);
        Attr a;
        while (ai.next(&a)) {
          if (a.type == 1 && a.num() >= 12 && a.num() <= kRecordSizeMax) mRecordSize = a.num();
        }
        break;
      }
      case TLV_RESYNC:
        if (mState == WAITING) break;
        // Adopts the master's number without applying what lay between. It is set before sendAck,
        // which reports mSeq.
        mSeq = h.seq;
        sendAck();
        mState = IN_STEP;
        break;
      case TLV_HELLO_ANSWER:
        mState = IN_STEP;
        mSeq = h.seq;
        sendControl(TLV_READY, 0);
        break;
      default: break;
    }
  }
}

bool CtsyncBackup::apply(const uint8_t* p, const RecordHeader& h) {
  // A copy of a record already applied is dropped: it must not throw the
  // backup out of step.
  if (int32_t(h.seq - mSeq) <= 0) return false;
  if (h.seq != mSeq + 1) {
    if (mStash.empty()) mCount.outOfOrder++;
    uint32_t ahead = h.seq - mSeq;
    // With mSeq 10, record 11 is expected; 12 and 13 are stashed until it comes, and 14 or later
    // causes a nack for 11.
    if (ahead == 2 || ahead == 3) {
      auto at = mStash.begin();
      while (at != mStash.end() && getBe32(at->data() + 4) - mSeq < ahead) ++at;
      if (at == mStash.end() || getBe32(at->data() + 4) != h.seq) mStash.insert(at, std::vector<uint8_t>(p, p + h.len));
    } else {
      sendNack();
    }
    return false;
  }
  // Advanced before the kernel is asked, so a refused request is counted but does not hold up the
  // sequence.
  mSeq = h.seq;
  applyObjects(p, h.len);
  while (!mStash.empty() && getBe32(mStash.front().data() + 4) == mSeq + 1) {
    std::vector<uint8_t> next = std::move(mStash.front());
    mStash.erase(mStash.begin());
    mSeq++;
    applyObjects(next.data(), next.size());
  }
  return true;
}

void CtsyncBackup::applyObjects(const uint8_t* p, size_t len) {
  TlvIter it(p, len);
  Tlv t;
  while (it.next(&t)) {
    if (t.type < TLV_CT_NEW || t.type > TLV_EXP_DELETE) continue;
    unsigned req = kTlvRequest[t.type];
    if (t.type <= TLV_CT_DELETE) {
      CtEntry e;
      e.parse(t.attrs, t.len, true);
      if (!e.orig.ip()) continue;
      e.timeout += kTimeoutExtra;
      if (t.type == TLV_CT_NEW && e.orig.ipv4() && !e.snat.flags &&
          memcmp(e.reply.dst.b, e.orig.src.b, 16) != 0) {
        // The master's entry was source-translated: keep the mapping.
        e.snat.flags = 0x1 | 0x4 | 0x8;
        e.snat.minAddr = e.reply.dst;
        // Equal bounds pin the port: a reply destination port of 40000 gives the range 40000 to
        // 40000.
        e.snat.minPort = e.snat.maxPort = e.reply.port[1];
      }
      int r = request(req, e);
      // An entry already in the table is deleted and the request repeated once; if the delete
      // fails, the -EEXIST is what gets reported.
      if (r == -EEXIST && request(REQ_CT_DELETE, e) == 0) r = request(req, e);
      if (r != 0) kernelFailed(r);
      if (t.type == TLV_CT_NEW) mCount.created++;
      if (t.type == TLV_CT_UPDATE) mCount.updated++;
      if (t.type == TLV_CT_DELETE) mCount.deleted++;
    } else {
      CtExpect x;
      x.parse(t.attrs, t.len, true);
      if (!x.tuple.ip()) continue;
      x.timeout += kTimeoutExtra;
      int r = request(req, x);
      if (r == -EEXIST && request(REQ_EXP_DELETE, x) == 0) r = request(req, x);
      if (r != 0) kernelFailed(r);
    }
  }
}

// Returns 0 or a negative errno, which kernelFailed relies on when it negates it. Blocks for the
// kernel's answer, within the socket's receive timeout.
int CtsyncBackup::request(unsigned req, const CtObject& o) {
  if (mNl < 0) return -EBADF;
  if (!buildRequest(mRequest, req, &o, ++mNlSeq, 0)) return -EMSGSIZE;
  mCount.nlMessages++;
  int r = nlSend(mNl, mRequest, kRole);
  if (r != 0) return r;
  return nlReadAck(mNl, kRole);
}

void CtsyncBackup::kernelFailed(int err) {
  mCount.kernelErrors[-err]++;
  uint32_t now = zl::getJiffies();
  // mKernelLogged lets the first failure through whatever the clock says; later ones are counted
  // but logged at most once per kKernelLogGap.
  if (mKernelLogged && now - mLastKernelLog < kKernelLogGap) return;
  mKernelLogged = true;
  mLastKernelLog = now;
  cout << "WARNING " << kRole << ": kernel request failed (" << -err << ") - " << strerror(-err) << endl;
}

// An armed timer is left alone unless force is set. Quiet only rearms it, and a delay of 0 means
// kHelloPeriod.
void CtsyncBackup::keepalive(bool force, unsigned delay, bool quiet) {
  if (mKeepalive.armed()) {
    if (!force) return;
    mKeepalive.stop();
  }
  if (!quiet) {
    if (mState == WAITING) {
      sendControl(TLV_HELLO, mCfg.priority);
    } else {
      sendAck();
    }
  }
  mKeepalive.start(delay ? delay : kHelloPeriod);
}

void CtsyncBackup::sendAck() {
  uint8_t rec[12];
  buildSimpleRecord(rec, sizeof rec, REC_ACK, mSeq);
  send(rec, sizeof rec);
}

void CtsyncBackup::sendNack() {
  // Only the step out of IN_STEP counts as a loss, so repeated nacks for one gap add nothing to
  // lost.
  if (mState == IN_STEP) {
    mState = OUT_OF_STEP;
    mCount.lost++;
  }
  clearStash();
  uint8_t rec[12];
  buildSimpleRecord(rec, sizeof rec, REC_NACK, mSeq + 1);
  send(rec, sizeof rec);
}

void CtsyncBackup::sendControl(unsigned tlv, unsigned value) {
  RecordWriter w(mOut);
  // Control records carry mSeq, so HELLO_ANSWER has to set it before READY is sent.
  w.begin(REC_CONTROL, mSeq);
  w.beginTlv(tlv, value);
  if (w.finish()) send(w.data(), w.size());
}

void CtsyncBackup::send(const uint8_t* p, size_t n) {
  if (mUdp < 0 || !mCfg.peer4) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kCtsyncPort);
  // peer4 is kept in network byte order and goes in unconverted.
  to.sin_addr.s_addr = mCfg.peer4;
  if (sendto(mUdp, p, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    mCount.sendFailures++;
    return;
  }
  mCount.recordsSent++;
  mCount.bytesSent += n;
}

}  // namespace vrrp
