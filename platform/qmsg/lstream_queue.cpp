#include "platform/qmsg/lstream_queue.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "core/hooks.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/root.h"

namespace zl {

namespace {

constexpr unsigned kMaxRecord = 2000;
constexpr unsigned kHeader = 4;
// Lines kept while the socket is full or the service away. Unsubscribe
// records and the dropped-lines notice may go a little beyond it.
constexpr unsigned kQueueMax = 256 * 1024;
// Bytes handed to one send() at most.
constexpr unsigned kSendChunk = 64 * 1024;
constexpr uint64_t kFirstRetryMs = 10;
constexpr uint64_t kMaxRetryMs = 1000;
// How often the loop comes back to a queue that waits for room.
constexpr int kRoomRetryMs = 10;
// How long the end of the last stream waits for the queue to go out.
constexpr int kExitDrainMs = 1000;

uint64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void put16(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)((v >> 8) & 0xff);
}

unsigned get16(const unsigned char* p) { return unsigned(p[0]) | (unsigned(p[1]) << 8); }

// A stream's subscription: kept until its unsubscribe record has left the
// queue, so that queued lines of an ended stream can still be announced.
struct Sub {
  uint16_t id;
  uint16_t topicCount;
  uint16_t topics[64];
  unsigned gen;     // connection on which it was subscribed, 0 = none
  unsigned queued;  // its text records in the queue
  bool alive;
};

// The process's one connection to the log socket, its subscriptions and the
// queue of records (text records and unsubscribe commands, whole, in order)
// not yet written. Subscribe records are put in front of a text record when
// it reaches the head of the queue on a connection that lacks them.
class LogConnection {
 public:
  static LogConnection& get() {
    static LogConnection* c = new LogConnection;  // lives until exit
    return *c;
  }

  uint16_t addStream(const unsigned* topics) {
    for (unsigned tries = 0; tries < 0xffff; ++tries) {
      uint16_t id = nextId_++;
      if (nextId_ == 0) nextId_ = 1;
      if (id == 0 || find(id)) continue;
      Sub s;
      memset(&s, 0, sizeof s);
      s.id = id;
      s.alive = true;
      if (topics)
        for (; topics[s.topicCount] != 0 && s.topicCount < 64; ++s.topicCount)
          s.topics[s.topicCount] = uint16_t(topics[s.topicCount]);
      unsigned i = 0;
      while (i < subs_.size() && subs_[i].id < id) ++i;
      subs_.insert(subs_.begin() + i, s);
      setMuted(id, false);
      ++alive_;
      return id;
    }
    return 0;  // 65535 streams alive: this one never sends
  }

  void endStream(uint16_t id) {
    Sub* s = find(id);
    if (!s) return;
    s->alive = false;
    --alive_;
    if (dropped_ && dropId_ == id) queueDropNotice(true);
    s = find(id);
    if (s->queued == 0 && (fd_ < 0 || s->gen != gen_)) {
      // Nothing of it is queued and this connection does not know it.
      subs_.erase(subs_.begin() + (s - subs_.begin()));
      if (alive_ == 0) drain();
      return;
    }
    unsigned char rec[8];
    put16(rec, 8);
    put16(rec + 2, 0);
    put16(rec + 4, 1);
    put16(rec + 6, id);
    append(rec, sizeof rec);
    sendQueued();
    if (alive_ == 0) drain();
  }

  bool muted(uint16_t id) {
    poll();
    return (muted_[id / 8] & (1u << (id % 8))) != 0;
  }

  // Lines of a stream without an echo are only worth making when they can
  // be kept.
  bool canKeep() {
    if (fd_ >= 0 || ensureConnected()) return true;
    return fill_ - head_ < kQueueMax;
  }

  // Queues one text record for the stream and sends what the socket takes.
  void line(uint16_t id, const char* text, unsigned len) {
    if (id == 0 || muted(id)) return;
    unsigned need = kHeader + len;
    if (dropped_ || fill_ - head_ + need > kQueueMax) sendQueued();
    if (dropped_ || fill_ - head_ + need > kQueueMax) {
      if (dropped_++ == 0) dropId_ = id;
      return;
    }
    appendText(id, text, len);
    sendQueued();
  }

  // See zl::lstream::sendQueued.
  int sendQueued() {
    if (head_ == fill_) return -1;
    if (ensureConnected()) {
      poll();
      if (fd_ >= 0) writeQueue();
    }
    if (dropped_) queueDropNotice(false);
    if (head_ == fill_) return -1;
    if (fd_ >= 0) return kRoomRetryMs;
    uint64_t now = monotonicMs();
    return nextTryMs_ > now ? int(nextTryMs_ - now) : 1;
  }

  void reconnectNow() {
    disconnect();
    nextTryMs_ = 0;
    retryMs_ = kFirstRetryMs;
    head_ = fill_ = 0;
    sent_ = 0;
    dropped_ = 0;
    for (unsigned i = 0; i < subs_.size();)
      if (subs_[i].alive) {
        subs_[i].gen = 0;
        subs_[i++].queued = 0;
      } else {
        subs_.erase(subs_.begin() + i);
      }
  }

 private:
  LogConnection() { memset(muted_, 0, sizeof muted_); }

  Sub* find(uint16_t id) {
    unsigned lo = 0, hi = subs_.size();
    while (lo < hi) {
      unsigned mid = (lo + hi) / 2;
      if (subs_[mid].id < id)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < subs_.size() && subs_[lo].id == id ? &subs_[lo] : nullptr;
  }

  void setMuted(uint16_t id, bool on) {
    if (on)
      muted_[id / 8] |= (unsigned char)(1u << (id % 8));
    else
      muted_[id / 8] &= (unsigned char)~(1u << (id % 8));
  }

  // Reads what the service sent without waiting.
  void poll() {
    if (fd_ < 0) return;
    while (true) {
      ssize_t n = recv(fd_, in_ + inFill_, sizeof in_ - inFill_, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) disconnect();
        return;
      }
      if (n == 0) {
        disconnect();
        return;
      }
      inFill_ += unsigned(n);
      unsigned pos = 0;
      while (inFill_ - pos >= 6) {
        const unsigned char* r = in_ + pos;
        if (get16(r) != 6) {
          // Not a notify record: the stream is out of step.
          disconnect();
          return;
        }
        unsigned state = get16(r + 4);
        if (state <= 1) setMuted(uint16_t(get16(r + 2)), state == 1);
        pos += 6;
      }
      memmove(in_, in_ + pos, inFill_ - pos);
      inFill_ -= pos;
    }
  }

  // True while connected, or when a try that is due now works.
  bool ensureConnected() {
    if (fd_ >= 0) return true;
    uint64_t now = monotonicMs();
    if (now < nextTryMs_) return false;
    int fd = openSocket();
    if (fd < 0) {
      busy_ = errno == EAGAIN;
      nextTryMs_ = now + retryMs_;
      retryMs_ = retryMs_ * 2 > kMaxRetryMs ? kMaxRetryMs : retryMs_ * 2;
      return false;
    }
    retryMs_ = kFirstRetryMs;
    fd_ = fd;
    inFill_ = 0;
    sent_ = 0;
    if (++gen_ == 0) gen_ = 1;
    memset(muted_, 0, sizeof muted_);
    return true;
  }

  static int openSocket() {
    string path = rootPath("/ram/logsocket");
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return -1;
    memcpy(sa.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    return fd;
  }

  // A record that went out only in part on a lost connection is sent whole
  // on the next one: the service never used the part it got.
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    inFill_ = 0;
    sent_ = 0;
  }

  void append(const unsigned char* rec, unsigned len) {
    reserve(len);
    memcpy(buf_ + fill_, rec, len);
    fill_ += len;
  }

  void appendText(uint16_t id, const char* text, unsigned len) {
    reserve(kHeader + len);
    put16(buf_ + fill_, kHeader + len);
    put16(buf_ + fill_ + 2, id);
    memcpy(buf_ + fill_ + kHeader, text, len);
    fill_ += kHeader + len;
    if (Sub* s = find(id)) ++s->queued;
  }

  // Room for `len` more bytes at the end, moving the queue to the front of
  // the buffer or growing it.
  void reserve(unsigned len) {
    if (head_ == fill_) head_ = fill_ = 0;
    if (fill_ + len <= cap_) return;
    if (head_ > 0) {
      memmove(buf_, buf_ + head_, fill_ - head_);
      fill_ -= head_;
      head_ = 0;
      if (fill_ + len <= cap_) return;
    }
    unsigned cap = cap_ ? cap_ : 4096;
    while (cap < fill_ + len) cap *= 2;
    unsigned char* b = static_cast<unsigned char*>(realloc(buf_, cap));
    if (!b) abortWithCause("lstream queue out of memory");
    buf_ = b;
    cap_ = cap;
  }

  // Puts `rec` in front of the queue's head record.
  void prepend(const unsigned char* rec, unsigned len) {
    if (head_ < len) {
      reserve(len);
      memmove(buf_ + head_ + len, buf_ + head_, fill_ - head_);
      fill_ += len;
    } else {
      head_ -= len;
    }
    memcpy(buf_ + head_, rec, len);
  }

  // Queues the notice of the dropped lines once room for a whole record has
  // come back (`force`: in any case); lines wait behind it.
  void queueDropNotice(bool force) {
    if (!force && fill_ - head_ + kMaxRecord > kQueueMax) return;
    char text[64];
    int n = snprintf(text, sizeof text, "%u log lines dropped", dropped_);
    dropped_ = 0;
    appendText(dropId_, text, unsigned(n));
  }

  // Makes the head record ready for this connection: a subscribe in front
  // of a text whose stream is not subscribed here, and unsubscribes of
  // streams never subscribed here are dropped. False when nothing is queued.
  bool prepareHead() {
    while (head_ < fill_) {
      const unsigned char* r = buf_ + head_;
      unsigned id = get16(r + 2);
      if (id != 0) {
        Sub* s = find(uint16_t(id));
        if (!s || s->gen == gen_) return true;
        unsigned char rec[8 + 2 * 64];
        unsigned n = 8 + 2 * s->topicCount;
        put16(rec, n);
        put16(rec + 2, 0);
        put16(rec + 4, 0);
        put16(rec + 6, id);
        for (unsigned i = 0; i < s->topicCount; ++i) put16(rec + 8 + 2 * i, s->topics[i]);
        s->gen = gen_;
        setMuted(uint16_t(id), false);
        prepend(rec, n);
        return true;
      }
      unsigned cmd = get16(r + 4);
      Sub* s = find(uint16_t(get16(r + 6)));
      if (cmd == 0 || (s && s->gen == gen_)) return true;
      popHead();
    }
    return false;
  }

  // The head record has been written (or needs not be).
  void popHead() {
    const unsigned char* r = buf_ + head_;
    unsigned len = get16(r);
    if (get16(r + 2) != 0) {
      if (Sub* s = find(uint16_t(get16(r + 2)))) --s->queued;
    } else {
      uint16_t id = uint16_t(get16(r + 6));
      Sub* s = find(id);
      if (get16(r + 4) == 0 && s) s->gen = gen_;
      if (get16(r + 4) == 1 && s && !s->alive) subs_.erase(subs_.begin() + (s - subs_.begin()));
    }
    head_ += len;
  }

  // Bytes from the head that can go in one send: whole records ready for
  // this connection.
  unsigned readyRun() {
    unsigned at = head_;
    while (at < fill_ && at - head_ < kSendChunk) {
      const unsigned char* r = buf_ + at;
      unsigned id = get16(r + 2);
      if (at != head_) {
        if (id == 0 && get16(r + 4) == 1) {
          Sub* s = find(uint16_t(get16(r + 6)));
          if (!s || s->gen != gen_) break;
        } else if (id != 0) {
          Sub* s = find(uint16_t(id));
          if (s && s->gen != gen_) break;
        }
      }
      at += get16(r);
    }
    return at - head_;
  }

  void writeQueue() {
    while (fd_ >= 0 && (sent_ > 0 || prepareHead())) {
      unsigned run = readyRun();
      ssize_t n = send(fd_, buf_ + head_ + sent_, run - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        disconnect();
        return;
      }
      sent_ += unsigned(n);
      while (head_ < fill_ && sent_ >= get16(buf_ + head_)) {
        sent_ -= get16(buf_ + head_);
        popHead();
      }
    }
  }

  // Sends the queue before the process ends, waiting at most a second for
  // room. A service that is away is tried once more at once, and again
  // while it is there but has not taken the connection yet (its listen
  // queue is full).
  void drain() {
    if (head_ == fill_) return;
    uint64_t end = monotonicMs() + kExitDrainMs;
    nextTryMs_ = 0;
    int wait;
    while ((wait = sendQueued()) >= 0) {
      uint64_t now = monotonicMs();
      if (now >= end || (fd_ < 0 && !busy_)) return;
      if (uint64_t(wait) > end - now) wait = int(end - now);
      pollfd p = {fd_, POLLOUT, 0};
      ::poll(&p, fd_ >= 0 ? 1 : 0, wait);
    }
  }

  int fd_ = -1;
  unsigned gen_ = 0;
  uint64_t nextTryMs_ = 0;
  uint64_t retryMs_ = kFirstRetryMs;
  bool busy_ = false;  // the last try found the service's listen queue full
  uint16_t nextId_ = 1;
  unsigned alive_ = 0;
  vector<Sub> subs_;  // sorted by id
  unsigned char muted_[8192];
  unsigned char in_[64];
  unsigned inFill_ = 0;
  // The queue: buf_[head_, fill_); sent_ bytes of it are on this connection.
  unsigned char* buf_ = nullptr;
  unsigned cap_ = 0;
  unsigned head_ = 0;
  unsigned fill_ = 0;
  unsigned sent_ = 0;
  unsigned dropped_ = 0;
  uint16_t dropId_ = 0;
};

}  // namespace

namespace logq {

uint16_t addStream(const unsigned* topics) { return LogConnection::get().addStream(topics); }
void endStream(uint16_t id) { LogConnection::get().endStream(id); }
bool muted(uint16_t id) { return LogConnection::get().muted(id); }
bool canKeep() { return LogConnection::get().canKeep(); }
void line(uint16_t id, const char* text, unsigned len) { LogConnection::get().line(id, text, len); }
int sendQueued() { return LogConnection::get().sendQueued(); }
void reconnectNow() { LogConnection::get().reconnectNow(); }

}  // namespace logq

}  // namespace zl
