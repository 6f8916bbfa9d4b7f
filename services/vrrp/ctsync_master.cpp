/*
 * Mirrors the kernel's connection tracking table to a backup over UDP and keeps the copy current.
 * The backup's ready TLV opens the netlink socket and starts a dump; dump replies and live events
 * then take one path into mTable and onto mQueue, which the before-sleep hook drains record by
 * record. mCursor splits that queue: nodes before it were sent and await acknowledgement, nodes
 * from it on are still to be sent. Acknowledgements release nodes from the front, and a negative
 * one moves the cursor back to the start.
 */
#include "services/vrrp/ctsync_master.h"

#include <errno.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "services/vrrp/ctsync_stats.h"
#include "platform/qmsg/util.h"

namespace vrrp {

namespace {

const char kRole[] = "CTSYNC_MASTER";
const size_t kUdpRead = 8192;

}  // namespace

CtsyncMaster::CtsyncMaster(zl::ThinRunner& runner, const CtsyncConfig& cfg)
    : mRunner(runner),
      mCfg(cfg),
      mRecord(kRecordSizeMax + kMaxObjectBytes, true, false),
      mControl(512, true),
      mRequest(512, false),
      mNlBuf(8192) {
  mCursor = mQueue.end();
  mGcTimer.setCallback([this] { gc(); });
  mRestartTimer.setCallback([this] { start(); });
  // The view holds pointers into this object, which is why the destructor has to detach it.
  ctsyncAttach(this, CtsyncRoleView{1, &mCfg.name, &mState, &mCfg.peer4, &mCount});
}

CtsyncMaster::~CtsyncMaster() {
  stop();
  ctsyncDetach(this);
}

bool CtsyncMaster::start() {
  if (mState != IDLE) return false;
  mCount = CtsyncCounters();
  mState = STARTING;
  mPollMark = 0;
  // mSeq survives stop(), so a new run begins 10000 past the last number used (4207 becomes
  // 14207). Setting mLastAck to the same value means that nothing is in flight.
  mSeq += 10000;
  mLastAck = mSeq;
  mUdp = openSyncSocket(mCfg, kRole, true);
  if (mUdp < 0) {
    mState = IDLE;
    return false;
  }
  mRunner.addSocket(mUdp, zl::ThinRunner::READ, [this](int, unsigned ev) { onUdp(ev); });
  mHook = mRunner.addBeforeSleep([this] { beforeSleep(); });
  mState = WAITING;
  if (mCfg.peer4) {
    cout << mCfg.name.c_str() << "Waiting for CTSYNC Backup..." << endl;
    discoverSize();
  } else {
    cout << mCfg.name.c_str() << "Obtaining CTSYNC Backup IP address..." << endl;
  }
  return true;
}

// Does nothing in IDLE, so a second call has no effect. Sockets leave the runner before they are
// closed, since the next open may reuse the descriptor number. mSeq and the learned peer4 are kept
// for the next start.
void CtsyncMaster::stop() {
  if (mState == IDLE) return;
  mState = STOPPING;
  if (mUdp >= 0) {
    mRunner.removeSocket(mUdp);
    close(mUdp);
    mUdp = -1;
  }
  closeNetlink();
  mGcTimer.stop();
  mRetxTimer.stop();
  mKick.stop();
  if (mHook) mRunner.removeBeforeSleep(mHook);
  mHook = 0;
  clearTable();
  mMoreNl = mMoreSend = mInitDone = false;
  mDumpFamily = 0;
  mState = IDLE;
}

// Stops at once but starts from a zero-delay timer, so start() does not run inside the netlink
// read or poll callback that noticed the dead link. An armed timer means a restart is already
// pending.
void CtsyncMaster::restart() {
  if (mRestartTimer.armed()) return;
  stop();
  mRestartTimer.start(0);
}

void CtsyncMaster::clearTable() {
  mTable.clear();
  mQueue.clear();
  // The cursor may have pointed at a node that clear() destroyed; end() is the value that stands
  // for nothing left to send.
  mCursor = mQueue.end();
  memset(mGcCursor.data(), 0, mGcCursor.size());
}

void CtsyncMaster::peerLearned(uint32_t addr4) {
  // A configured remote address wins over a learned one. Before start() the address is only
  // stored, and start() then does the probing.
  if (mCfg.remoteSet || addr4 == mCfg.own4 || addr4 == mCfg.peer4) return;
  mCfg.peer4 = addr4;
  cout << mCfg.name.c_str() << "Waiting for CTSYNC Backup..." << endl;
  if (mUdp >= 0) discoverSize();
}

// --- the backup's records ---

void CtsyncMaster::onUdp(unsigned events) {
  // The record that could not be sent is still in mRecord and already has its number, so the same
  // bytes must go out before sendStep() builds another.
  if (mState == BLOCKED && (events & zl::ThinRunner::WRITE)) {
    if (sendRecord(mRecord.data(), mRecord.size())) {
      mRunner.changeSocket(mUdp, zl::ThinRunner::READ);
      mState = RUNNING;
    }
  }
  uint8_t buf[kUdpRead];
  for (int i = 0; i < 1000 && mUdp >= 0; ++i) {
    uint32_t from = 0;
    bool cut = false;
    // recvSync() returns 0 for a truncated datagram or one whose TTL is not 255; the header check
    // below then fails and the loop moves on to the next datagram.
    ssize_t n = recvSync(mUdp, buf, sizeof buf, &from, &cut);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) ctLogError(kRole, "UDP receive", errno);
      return;
    }
    size_t off = 0;
    RecordHeader h;
    // One datagram may hold several records. An accepted length is at least 12 and at most what is
    // left, so off moves forward and stays within n.
    while (mUdp >= 0 && checkRecordLoose(buf + off, size_t(n) - off, &h)) {
      takeRecord(buf + off, h.len, from);
      off += h.len;
    }
  }
}

// Walks the TLVs twice: the first pass looks for a hello, because that decides whether a sender
// other than the current backup may be accepted, and the second acts on the record.
void CtsyncMaster::takeRecord(const uint8_t* p, size_t n, uint32_t from) {
  RecordHeader h;
  checkRecordLoose(p, n, &h);
  bool hello = false;
  if (h.type == REC_CONTROL) {
    TlvIter it(p, h.len);
    Tlv t;
    while (it.next(&t)) {
      if (t.type == TLV_HELLO) {
        mBackupPrio = t.value;
        hello = true;
      }
    }
  }
  if (from != mCfg.peer4) {
    // A hello names a new backup only when it comes from a router the VRRP
    // side heard advertising with the instance's authentication; any other
    // host on the link could otherwise claim the table and the handover.
    if (!hello || mCfg.remoteSet || !knownPeer || !knownPeer(from)) return;
  }
  mCount.recordsRecv++;
  mCount.bytesRecv += n;
  if (h.type == REC_CONTROL) {
    if (hello) takeHello(from);
    TlvIter it(p, h.len);
    Tlv t;
    while (it.next(&t)) {
      if (t.type != TLV_READY || mState == DUMPING) continue;
      // The socket joins the event groups before the dump is requested, so changes made while the
      // dump runs arrive as events. After a failed open mNl is still negative, and a later ready
      // TLV tries again.
      if (mNl < 0) {
        cout << mCfg.name.c_str() << "CTSYNC Backup ready" << endl;
        if (!openNetlink()) {
          mState = NL_FAILED;
          return;
        }
      }
      clearTable();
      dump(2);
    }
  }
  if (h.type == REC_CONTROL || h.type == REC_ACK) {
    // In WAITING the number is not used and the record is answered like a hello. In the other
    // states a control record acknowledges by its number just as REC_ACK does.
    if (mState == WAITING) {
      if (!hello) takeHello(from);
    } else {
      acknowledged(h.seq);
    }
  } else if (h.type == REC_NACK) {
    nack(h.seq);
  }
}

void CtsyncMaster::takeHello(uint32_t from) {
  // For a new backup, peer4 must change before discoverSize() probes that address, and the size
  // must be known before the answer, whose TLV_PARAMS carries it.
  if (from != mCfg.peer4) {
    mState = WAITING;
    mCfg.peer4 = from;
    cout << mCfg.name.c_str() << "Waiting for CTSYNC Backup..." << endl;
    discoverSize();
  }
  if (mState != DUMPING) sendControl(TLV_HELLO_ANSWER, 0);
}

// Sent nodes stand in the order of their numbers, so the walk ends at the first one above n. The
// signed difference keeps that order across a wrap: 2 - 0xfffffffe is 4, so that node counts as
// acknowledged.
void CtsyncMaster::releaseAcked(uint32_t n) {
  while (!mQueue.empty() && mQueue.begin() != mCursor && int32_t(n - mQueue.front().seq) >= 0) {
    mQueue.front().obj->state |= kObjAcked;
    mQueue.pop_front();
  }
}

void CtsyncMaster::acknowledged(uint32_t n) {
  if (mPollMark && n != mLastAck) {
    mCount.rttTotal += zl::getJiffies() - mPollMark;
    mPollMark = 0;
  }
  mLastAck = n;
  releaseAcked(n);
  // A late acknowledgement of earlier data does not answer the control record
  // still waiting for its own: it keeps being sent again.
  if (mState == WAIT_ACK && mRetxTlv && mRetxRecord.size() >= 8 &&
      int32_t(n - getBe32(mRetxRecord.data() + 4)) < 0) {
    return;
  }
  if (mState == WAIT_ACK) mState = RUNNING;
  mRetxTimer.stop();
  mRetxTlv = 0;
  if (mCursor != mQueue.end()) {
    mMoreSend = true;
  } else if (mState == RUNNING && int32_t(mSeq - n) > 0) {
    // Nothing left to send, yet the backup has not had everything: the last
    // records may have been lost with nothing after them to show the gap. A
    // poll makes the backup report it (or acknowledge all).
    mPollMark = zl::getJiffies();
    // Zero in mPollMark means that no poll is outstanding, so a clock reading of 0 is stored as 1.
    if (!mPollMark) mPollMark = 1;
    mState = WAIT_ACK;
    sendPoll();
  }
}

void CtsyncMaster::nack(uint32_t n) {
  // A backup out of step answers every record with a negative
  // acknowledgement; while the resynchronisation point for that number is
  // out, the repeats are the same request and are not served again.
  if (mState == WAIT_ACK && mRetxTlv == TLV_RESYNC && n - 1 == mLastAck) return;
  // The end of the initial synchronisation that was waiting is announced
  // again once the backup is back in step.
  if (mState == WAIT_ACK && mRetxTlv == TLV_INIT_DONE) mInitDone = true;
  // A request for n implies that everything up to n - 1 has arrived: with mLastAck at 15, a
  // request for 21 also acknowledges 16 to 20.
  if (n - 1 != mLastAck) {
    mCount.lost++;
    mLastAck = n - 1;
  }
  releaseAcked(mLastAck);
  for (auto it = mQueue.begin(); it != mQueue.end();) {
    CtObject& o = *it->obj;
    // releaseAcked() has just marked what the backup received. A deleted object without that mark
    // never reached it, so there is nothing to delete over there and the node goes.
    if ((o.state & kObjDeleted) && !(o.state & kObjAcked)) {
      it = mQueue.erase(it);
      continue;
    }
    o.state |= kObjQueued;
    it->seq = placeholder();
    ++it;
  }
  // Set only after the loop, which may have erased the node the cursor pointed at.
  mCursor = mQueue.begin();
  sendControl(TLV_RESYNC, 0);
  mMoreSend = true;
}

// --- netlink ---

bool CtsyncMaster::openNetlink() {
  mNl = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (mNl < 0) {
    ctLogError(kRole, "cannot open NETLINK socket", errno);
    return false;
  }
  int want = kNlRcvBuf, got = 0;
  socklen_t gl = sizeof got;
  if (setsockopt(mNl, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
    ctLogError(kRole, "NL setsockopt SO_RCVBUF", errno);
  }
  if (getsockopt(mNl, SOL_SOCKET, SO_RCVBUF, &got, &gl) != 0) {
    ctLogError(kRole, "NL getsockopt SO_RCVBUF", errno);
  } else if (got < want) {
    // A smaller buffer is only reported: the sync still runs, but a burst of events overflows it
    // sooner.
    cout << "WARNING NL SO_RCVBUF mismatch! Requested: " << want << ", Actual: " << got << endl;
  }
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  // nl_groups is a bit mask, so 0x3f joins groups 1 to 6 at bind time.
  a.nl_groups = 0x3f;
  if (bind(mNl, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ctLogError(kRole, "Netlink bind failed", errno);
    cout << "WARNING CTSYNC NetLink FAILURE" << endl;
    closeNetlink();
    return false;
  }
  mRunner.addSocket(mNl, zl::ThinRunner::READ, [this](int, unsigned) { readNetlink(); });
  return true;
}

void CtsyncMaster::closeNetlink() {
  if (mNl < 0) return;
  mRunner.removeSocket(mNl);
  close(mNl);
  mNl = -1;
}

void CtsyncMaster::dump(uint8_t family) {
  if (!buildRequest(mRequest, REQ_CT_DUMP, nullptr, ++mNlSeq, family)) return;
  if (nlSend(mNl, mRequest, kRole) != 0) return;
  // Kept apart from mState because a negative acknowledgement can move the state to WAIT_ACK while
  // the dump is still running.
  mDumpFamily = family;
  mInitDone = false;
  mState = DUMPING;
}

void CtsyncMaster::readNetlink() {
  if (mNl < 0) return;
  if (mPollMark && zl::getJiffies() - mPollMark > kLinkDown) {
    cout << "WARNING CTSYNC link down" << endl;
    restart();
    return;
  }
  size_t total = 0;
  mMoreNl = false;
  while (mNl >= 0) {
    // About one record's worth is read per call; mMoreNl makes beforeSleep() continue, so reading
    // and sending alternate during a burst.
    if (total >= mRecordSize) {
      mMoreNl = true;
      break;
    }
    ssize_t n = recv(mNl, mNlBuf.data(), mNlBuf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // ENOBUFS means the kernel dropped events for lack of buffer space. The socket stays usable,
      // so the loss is counted and reading goes on.
      if (errno == ENOBUFS) {
        mCount.nlOverflows++;
        continue;
      }
      ctLogError(kRole, "NETLINK recv", errno);
      break;
    }
    if (n == 0) break;
    total += size_t(n);
    nlReadMessages(mNlBuf.data(), size_t(n), [this](const NlMessage& m) { takeMessage(m); });
  }
  if (mMoreSend) sendStep();
}

void CtsyncMaster::takeMessage(const NlMessage& m) {
  mCount.nlMessages++;
  if (m.kind == NlMessage::DONE) {
    // A dump ends even when a resynchronisation came in between.
    if (!mDumpFamily) return;
    if (mState == DUMPING) mState = RUNNING;
    // Family 2 is AF_INET and 10 is AF_INET6 on Linux. The second dump waits for the end of the
    // first because a netlink socket runs one dump at a time.
    if (mDumpFamily == 2) {
      mDumpFamily = 0;
      dump(10);
    } else {
      mDumpFamily = 0;
      mInitDone = true;
    }
    mMoreSend = true;
    return;
  }
  if (m.kind == NlMessage::ERROR) return;
  if (m.kind <= NlMessage::CT_DELETE) {
    entryEvent(m);
  } else {
    expectEvent(m);
  }
}

// Filters out flows the router itself starts and flows with the peer, among them the sync
// datagrams. IPv4 addresses sit in the last four of the sixteen bytes, in network order like own4
// and peer4. A configured address of zero counts as unset and matches nothing.
bool CtsyncMaster::ownTraffic(const CtTuple& t) const {
  if (t.ipv4()) {
    uint32_t src, dst;
    memcpy(&src, t.src.b + 12, 4);
    memcpy(&dst, t.dst.b + 12, 4);
    uint32_t bcast = mCfg.own4 | ~mCfg.mask4;
    if (mCfg.own4 && dst == bcast) return true;
    if (mCfg.peer4 && (src == mCfg.peer4 || dst == mCfg.peer4)) return true;
    return mCfg.own4 && src == mCfg.own4;
  }
  const IPAddr6 zero{};
  if (memcmp(mCfg.peer6.b, zero.b, 16) != 0 &&
      (memcmp(t.src.b, mCfg.peer6.b, 16) == 0 || memcmp(t.dst.b, mCfg.peer6.b, 16) == 0)) {
    return true;
  }
  return memcmp(mCfg.own6.b, zero.b, 16) != 0 && memcmp(t.src.b, mCfg.own6.b, 16) == 0;
}

// An object may stand in the queue more than once. kObjQueued tells whether it still has something
// to send, and sendStep() discards nodes it reaches after the flag was cleared.
void CtsyncMaster::queue(const std::shared_ptr<CtObject>& o) {
  o->state |= kObjQueued;
  mQueue.push_back(Node{o, placeholder()});
  if (mCursor == mQueue.end()) mCursor = std::prev(mQueue.end());
  mMoreSend = true;
}

void CtsyncMaster::entryEvent(const NlMessage& m) {
  auto e = std::make_shared<CtEntry>();
  e->parse(m.attrs, m.len, false);
  if (!e->orig.ip() || ownTraffic(e->orig)) return;
  Key k;
  e->orig.key(k.data());
  auto it = mTable.find(k);
  uint32_t now = ctNow();
  if (m.kind == NlMessage::CT_DELETE) {
    if (it == mTable.end()) return;
    markDeleted(*it->second);
    // The queue shares ownership, so the object outlives its table entry until the deletion has
    // been sent and acknowledged.
    queue(it->second);
    mTable.erase(it);
    return;
  }
  // A known entry is changed in place, so a node still waiting sends the newest state. An update
  // for an unknown entry falls through and is taken as new.
  if (m.kind == NlMessage::CT_UPDATE && it != mTable.end()) {
    CtEntry& known = *it->second;
    known.state &= ~kObjAsked;
    known.updated = now;
    known.parse(m.attrs, m.len, false);
    queue(it->second);
    return;
  }
  if (it != mTable.end()) {
    markDeleted(*it->second);
    mTable.erase(it);
  }
  e->created = e->updated = now;
  queue(e);
  mTable.emplace(k, e);
  if (!mGcTimer.armed()) mGcTimer.start(kGcPeriod);
}

void CtsyncMaster::expectEvent(const NlMessage& m) {
  if (m.kind == NlMessage::EXP_UPDATE) return;
  auto x = std::make_shared<CtExpect>();
  x->parse(m.attrs, m.len, false);
  if (!x->master.ip() || ownTraffic(x->master)) return;
  Key k;
  x->master.key(k.data());
  auto it = mTable.find(k);
  // Expectations hang on the table entry of their master connection, so one without a known master
  // is ignored.
  if (it == mTable.end()) return;
  auto& list = it->second->expects;
  Key tk, ok;
  x->tuple.key(tk.data());
  for (auto li = list.begin(); li != list.end(); ++li) {
    (*li)->tuple.key(ok.data());
    if (ok != tk) continue;
    (*li)->state |= kObjDeleted;
    if (m.kind == NlMessage::EXP_DELETE) {
      // Queued before erase() destroys the list's own pointer; li is not used after that.
      queue(*li);
      list.erase(li);
      return;
    }
    list.erase(li);
    break;
  }
  if (m.kind == NlMessage::EXP_DELETE) return;
  x->created = x->updated = ctNow();
  queue(x);
  list.push_back(x);
}

// --- sending ---

void CtsyncMaster::sendStep() {
  if (mState != DUMPING && mState != RUNNING) return;
  mMoreSend = false;
  uint32_t inFlight = mSeq - mLastAck;
  if (inFlight > kSyncWindow) {
    mPollMark = zl::getJiffies();
    if (!mPollMark) mPollMark = 1;
    mState = WAIT_ACK;
    sendPoll();
    return;
  }
  // From kAckLow on, one record in sixteen asks for an acknowledgement; above kAckHigh each one
  // does.
  unsigned type = (inFlight > kAckHigh || (inFlight >= kAckLow && inFlight % 16 == 0)) ? REC_DATA_ACK : REC_DATA;
  // mSeq takes this number only once the record is complete, so an empty or failed record leaves
  // no gap.
  uint32_t seq = mSeq + 1;
  RecordWriter w(mRecord);
  w.begin(type, seq);
  while (mCursor != mQueue.end()) {
    CtObject& o = *mCursor->obj;
    if (!(o.state & kObjQueued)) {
      mCursor = mQueue.erase(mCursor);
      continue;
    }
    if (w.count() >= kMaxTlvs) break;
    // The kind is chosen when sending, not when queueing: an object the backup has acknowledged
    // goes as an update, an unacknowledged one still goes as new, however often it changed.
    unsigned k = (o.state & kObjDeleted) ? CT_DELETE : (o.state & kObjAcked) ? CT_UPDATE : CT_NEW;
    unsigned tlv = (o.kind == 1 ? TLV_CT_NEW : TLV_EXP_NEW) + k;
    w.beginTlv(tlv);
    if (o.kind == 1) {
      static_cast<CtEntry&>(o).build(mRecord, k);
    } else {
      static_cast<CtExpect&>(o).build(mRecord, k);
    }
    // The builder has room beyond the record limit, so an object is written first and measured
    // afterwards. One that exceeds the limit while alone in the record can never fit.
    bool tooBig = mRecord.failed() || (w.count() == 1 && w.lengthWithTrailer() > mRecordSize);
    if (tooBig) {
      // An object no record can carry: counted and left out.
      w.dropLastTlv();
      mCount.oversize++;
      o.state &= ~kObjQueued;
      mCursor = mQueue.erase(mCursor);
      continue;
    }
    // With a limit of 1472, a record at 1400 cannot take 100 more bytes. The TLV is taken out and
    // its node stays at the cursor, still queued, to open the next record.
    if (w.lengthWithTrailer() > mRecordSize) {
      w.dropLastTlv();
      break;
    }
    o.state &= ~kObjQueued;
    mCursor->seq = seq;
    ++mCursor;
  }
  if (w.count() == 0) return;
  if (!w.finish()) return;
  mSeq = seq;
  if (!sendRecord(w.data(), w.size())) {
    mCount.sendFailures++;
    mMoreSend = true;
    // BLOCKED keeps sendStep() from overwriting mRecord until the socket is writable, as the
    // record's number is already used.
    mState = BLOCKED;
    mRunner.changeSocket(mUdp, zl::ThinRunner::READ | zl::ThinRunner::WRITE);
    return;
  }
  if (mCursor != mQueue.end()) mMoreSend = true;
}

bool CtsyncMaster::sendRecord(const uint8_t* p, size_t n) {
  if (mUdp < 0 || !mCfg.peer4) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kCtsyncPort);
  to.sin_addr.s_addr = mCfg.peer4;
  for (;;) {
    ssize_t r = sendto(mUdp, p, n, MSG_DONTWAIT | MSG_CONFIRM, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (r >= 0) {
      mCount.recordsSent++;
      mCount.bytesSent += n;
      return true;
    }
    // EMSGSIZE leads to a new probe, which leaves fragmentation allowed, and then the same bytes
    // are tried again. An unchanged size ends the loop.
    if (errno != EMSGSIZE) return false;
    unsigned before = mRecordSize;
    discoverSize();
    if (mRecordSize == before) return false;
  }
}

void CtsyncMaster::sendControl(unsigned tlv, unsigned value) {
  RecordWriter w(mControl);
  w.begin(REC_CONTROL, ++mSeq);
  w.beginTlv(tlv, value);
  w.beginTlv(TLV_PARAMS);
  mControl.putU16(0, 1, uint16_t(mRecordSize));
  if (!w.finish()) return;
  sendRecord(w.data(), w.size());
  if (tlv == TLV_INIT_DONE || tlv == TLV_RESYNC) {
    mState = WAIT_ACK;
    mRetxTlv = tlv;
    // The same record (same number) goes again every hello period while it
    // is unanswered: a new number would leave the backup a gap to report.
    mRetxRecord.assign(w.data(), w.data() + w.size());
    mRetxTimer.setCallback([this] { resendControl(); });
    mRetxTimer.start(kHelloPeriod);
  }
}

void CtsyncMaster::resendControl() {
  if (mState != WAIT_ACK || !mRetxTlv) return;
  sendRecord(mRetxRecord.data(), mRetxRecord.size());
  mRetxTimer.start(kHelloPeriod);
}

// Repeats every kPollPeriod until an acknowledgement ends the wait, and restarts the role once
// mPollMark is older than kLinkDown. Clearing mRetxTlv lets acknowledged() take any number as the
// answer.
void CtsyncMaster::sendPoll() {
  mRetxTlv = 0;
  // The poll names the number the next data record will carry; it does not
  // use it up (the backup applies nothing for a poll).
  uint8_t rec[12];
  buildSimpleRecord(rec, sizeof rec, REC_POLL, mSeq + 1);
  sendRecord(rec, sizeof rec);
  mRetxTimer.setCallback([this] {
    if (mState != WAIT_ACK || !mPollMark) return;
    if (zl::getJiffies() - mPollMark > kLinkDown) {
      cout << "WARNING CTSYNC link down" << endl;
      restart();
      return;
    }
    sendPoll();
  });
  mRetxTimer.start(kPollPeriod);
}

void CtsyncMaster::discoverSize() {
  static const unsigned kCandidates[] = {8220, 9000, 1500, 1280, 1024, 768, 576};
  // Probe mode forbids fragmentation and ignores the cached path MTU, so sendto() fails for a
  // datagram the outgoing interface cannot carry. No reply is awaited; the first size that can be
  // sent wins.
  int mode = IP_PMTUDISC_PROBE;
  if (setsockopt(mUdp, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) != 0) {
    ctLogError(kRole, "Enable IP_MTU_DISCOVER", errno);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kCtsyncPort);
  to.sin_addr.s_addr = mCfg.peer4;
  std::vector<uint8_t> probe(kRecordSizeMax);
  bool found = false;
  for (unsigned c : kCandidates) {
    // The IPv4 header takes 20 bytes and the UDP header 8, so 1500 leaves 1472.
    size_t size = c - 28;
    if (size > kRecordSizeMax) continue;
    buildProbe(probe.data(), size);
    ssize_t r = sendto(mUdp, probe.data(), size, MSG_DONTWAIT | MSG_CONFIRM, reinterpret_cast<sockaddr*>(&to),
                       sizeof to);
    if (r == ssize_t(size)) {
      if (size != mRecordSize) {
        mRecordSize = unsigned(size);
        cout << mCfg.name.c_str() << "Conntrack IP_MTU = " << mRecordSize << endl;
      }
      found = true;
      break;
    }
  }
  if (!found) {
    mRecordSize = kRecordSizeDefault;
    cout << "WARNING Failed to discover Conntrack IP_MTU. Set default " << kRecordSizeDefault << endl;
  }
  mode = IP_PMTUDISC_DONT;
  if (setsockopt(mUdp, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) != 0) {
    ctLogError(kRole, "Disable IP_MTU_DISCOVER", errno);
  }
}

void CtsyncMaster::beforeSleep() {
  if (mMoreNl) readNetlink();
  // Checked after readNetlink(), which may have stopped the role for a restart.
  if (mState == IDLE) return;
  if (mMoreSend) {
    sendStep();
    // More to send: the loop must not sleep before the next step.
    if (mMoreSend && (mState == RUNNING || mState == DUMPING)) mKick.start(0);
    return;
  }
  // Reached only with nothing left to send, so the dumped table has gone out before its completion
  // or a handover is announced.
  if (!mInitDone || mState != RUNNING) return;
  mInitDone = false;
  cout << mCfg.name.c_str() << "Initial CTSYNC complete" << endl;
  if (handover && handover(mBackupPrio)) {
    // The hello must go out before stop() closes the socket.
    sendControl(TLV_HELLO, mCfg.priority);
    stop();
    return;
  }
  sendControl(TLV_INIT_DONE, 0);
}

void CtsyncMaster::gc() {
  if (mState == DUMPING) {
    mGcTimer.start(kGcPeriod);
    return;
  }
  uint32_t now = ctNow();
  // mGcCursor is the key to resume at; lower_bound() finds the next entry even if that key was
  // erased since the last batch.
  auto it = mTable.lower_bound(mGcCursor);
  for (unsigned n = 0; n < kGcBatch && it != mTable.end(); ++n) {
    CtEntry& e = *it->second;
    // Negative while time is left. With updated 1000 and timeout 30, a now of 1032 gives 2: the
    // kernel is asked about the entry once, and an update clears kObjAsked. Beyond kTimeoutExtra
    // the entry is dropped.
    int32_t late = int32_t(now - (e.updated + e.timeout));
    if (late > int32_t(kTimeoutExtra)) {
      markDeleted(e);
      it = mTable.erase(it);
      continue;
    }
    if (late >= 2 && !(e.state & kObjAsked) && mNl >= 0) {
      if (buildRequest(mRequest, REQ_CT_GET, &e, ++mNlSeq, 0)) nlSend(mNl, mRequest, kRole);
      e.state |= kObjAsked;
    }
    ++it;
  }
  if (it != mTable.end()) {
    mGcCursor = it->first;
    mGcTimer.start(kGcPeriodMore);
  } else {
    memset(mGcCursor.data(), 0, mGcCursor.size());
    // An empty table leaves the timer off; entryEvent() arms it again with the next new entry.
    if (!mTable.empty()) mGcTimer.start(kGcPeriod);
  }
}

}  // namespace vrrp
