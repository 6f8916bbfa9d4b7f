// The transport's input side: reading, framing and the limits on
// incomplete frames.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/qmsg/runner.h"
#include "platform/qmsg/transport.h"

namespace zl {

namespace {

const unsigned kFdsPerRead = 16;
const unsigned kReadChunk = 64 * 1024;
const unsigned kReadBudget = 1u << 20;  // bytes read per event, for fairness

uint32_t getLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

}  // namespace

void Transport::readConn(Conn* c) {
  // An exchange inside a delivery reads again: only the outermost read uses
  // the kept frame list.
  vector<message> nestedFrames;
  vector<message>& frames = reading_ ? nestedFrames : frames_;
  ++reading_;
  unsigned budget = 0;
  bool closed = false;
  if (rbuf_.size() < kReadChunk) rbuf_.resize(kReadChunk);
  while (budget < kReadBudget) {
    iovec iov{rbuf_.data(), kReadChunk};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * kFdsPerRead)];
    msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t r = recvmsg(c->fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
      break;
    }
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      unsigned n = unsigned((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      for (unsigned i = 0; i < n; ++i) {
        int got;
        memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
        c->fdsIn.push_back(got);
      }
    }
    if (r == 0) {
      closed = true;
      break;
    }
    if ((mh.msg_flags & MSG_CTRUNC) || c->fdsIn.size() > MAX_FDS_QUEUED) {
      closed = true;  // more descriptors than any frame carries: a broken peer
      break;
    }
    budget += unsigned(r);
    if (!takeInput(c, unsigned(r), frames)) {
      closed = true;
      break;
    }
    if (unsigned(r) < kReadChunk) break;  // drained: no extra call for EAGAIN
  }
  // Frames that came before the end are handled before the disconnect.
  // What their handling sends is written together afterwards.
  ++delivering_;
  deliver(c, frames);
  if (--delivering_ == 0) flushQueued();
  recycle(frames);
  --reading_;
  if (closed) dropConn(c);
}

// Takes the `n` bytes just read into rbuf_. Whole frames are parsed straight
// out of the read buffer; only an incomplete frame is copied into c->in,
// whose block is taken at the frame's full size once its length is known.
bool Transport::takeInput(Conn* c, unsigned n, vector<message>& frames) {
  const unsigned char* p = rbuf_.data();
  while (n > 0) {
    if (c->in.empty()) {
      int used = parseFrames(c, p, n, frames);
      if (used < 0) return false;
      p += used;
      n -= unsigned(used);
      if (n == 0) break;
    }
    // The length word first, then the rest of the frame.
    unsigned have = unsigned(c->in.size());
    unsigned want = have < 4 ? 4 : 4 + getLe32(c->in.data());
    unsigned take = want - have < n ? want - have : n;
    c->in.insert(c->in.end(), p, p + take);
    p += take;
    n -= take;
    have += take;
    c->inProgressMs = nowMs();
    if (want == 4 && have == 4) {
      uint32_t len = getLe32(c->in.data());
      if (len < 2 || len > MAX_FLAT_LENGTH || !holdInput(c, 4 + len)) return false;
    } else if (have == want) {
      int used = parseFrames(c, c->in.data(), have, frames);
      releaseInput(c);
      if (used != int(have)) return false;
    }
  }
  if (!c->in.empty()) armStallCheck();
  return true;
}

// Counts an incomplete frame's block against IN_LIMIT; false when it does
// not fit.
bool Transport::holdInput(Conn* c, unsigned bytes) {
  if (bytes > IN_LIMIT - inHeld_) return false;
  c->in.reserve(bytes);
  c->inHeld = bytes;
  inHeld_ += bytes;
  return true;
}

void Transport::releaseInput(Conn* c) {
  inHeld_ -= c->inHeld;
  c->inHeld = 0;
  vector<unsigned char> none;
  c->in.swap(none);  // frees the block
}

// One timer, due when the oldest incomplete frame has waited STALL_MS.
void Transport::armStallCheck() {
  if (stallTimer_) return;
  uint64_t oldest = 0;
  bool any = false;
  for (Conn* c : conns_) {
    if (c->dead || c->in.empty()) continue;
    if (!any || c->inProgressMs < oldest) oldest = c->inProgressMs;
    any = true;
  }
  if (!any) return;
  uint64_t due = oldest + STALL_MS, now = nowMs();
  unsigned ticks = due > now ? unsigned((due - now + 9) / 10) : 0;
  stallTimer_ = runner_->addTimer(ticks, [this]() {
    stallTimer_ = 0;
    dropStalled();
  });
}

void Transport::dropStalled() {
  Busy busy(this);
  uint64_t now = nowMs();
  for (unsigned i = 0; i < conns_.size(); ++i) {
    Conn* c = conns_[i];
    if (!c->dead && !c->in.empty() && now - c->inProgressMs >= STALL_MS) dropConn(c);
  }
  armStallCheck();
}

// Takes every complete frame out of p[0, n). Returns the bytes used, -1 for
// a malformed frame.
int Transport::parseFrames(Conn* c, const unsigned char* p, unsigned n, vector<message>& frames) {
  unsigned off = 0;
  for (;;) {
    unsigned avail = n - off;
    if (avail < 4) break;
    uint32_t len = getLe32(p + off);
    if (len < 2 || len > MAX_FLAT_LENGTH) return -1;
    if (avail - 4 < len) break;
    if (spare_.empty()) {
      frames.push_back(message());
    } else {
      frames.push_back(static_cast<message&&>(spare_.back()));
      spare_.pop_back();
    }
    message& m = frames.back();
    if (!m.unflatten(p + off + 4, len)) {
      frames.pop_back();
      return -1;
    }
    off += 4 + len;
    bool isReply = m.has(wire::REPLY);
    m.remove(wire::CONN);
    if (!isReply) m.set(wire::CONN, uint32_t(c->id));
    if (m.has(SYS_FD)) {
      if (c->fdsIn.empty()) {
        m.remove(SYS_FD);  // claims a descriptor that did not come
      } else {
        m.set(SYS_FD, uint32_t(c->fdsIn[0]));
        c->fdsIn.erase(c->fdsIn.begin());
      }
    }
    unsigned from = wire::firstWord(m, SYS_FROM);
    if (!isReply) {
      // A disconnection is the local loop's own news, never a peer's; and a
      // request names as its sender only the peer that sent it.
      if (m.get(SYS_CMD, 0u) == CMD_DISCONNECTED || !senderAllowed(c, from)) {
        if (const uint32_t* fd = m.find(SYS_FD)) close(int(*fd));
        frames.pop_back();
        continue;
      }
    }
    if (!c->peer && from) c->peer = from;
  }
  return int(off);
}

// Empties the frame list, keeping the field blocks of a few delivered
// frames (those the sink left in place, of a usual size) for the next
// frames read: most frames then cost no allocation of their own.
void Transport::recycle(vector<message>& frames) {
  for (message& m : frames) {
    if (spare_.size() >= kSpareFrames) break;
    size_t cap = m.f_.capacity();
    if (cap == 0 || cap > kSpareFields) continue;
    m.clear();
    spare_.push_back(static_cast<message&&>(m));
  }
  frames.clear();
}

void Transport::deliver(Conn* c, vector<message>& frames) {
  // The sink may send, exchange or drop connections meanwhile: `c` is only
  // compared, never used, after the first delivery.
  (void)c;
  for (message& m : frames) sink_->onFrame(m);
}

}  // namespace zl
