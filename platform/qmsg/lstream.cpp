#include "platform/qmsg/lstream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/qmsg/root.h"

namespace zl {

namespace {

constexpr unsigned kMaxRecord = 2000;
constexpr unsigned kHeader = 4;
constexpr unsigned kMaxText = kMaxRecord - kHeader;
// Text kept while waiting for a flush; beyond it the text goes out early.
constexpr unsigned kMaxPending = 64 * 1024;
constexpr uint64_t kRetryMs = 1000;
// How long a write may wait for room once part of a record is out.
constexpr int kFinishWriteMs = 200;

// The coarse clock is enough for a once-a-second retry and costs less: a
// muted stream asks on every line whether the socket is back.
uint64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void put16(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)((v >> 8) & 0xff);
}

unsigned get16(const unsigned char* p) { return unsigned(p[0]) | (unsigned(p[1]) << 8); }

}  // namespace

// The process's one connection to the log socket and its subscriptions.
class LogConnection {
 public:
  static LogConnection& get() {
    static LogConnection* c = new LogConnection;  // lives until exit
    return *c;
  }

  uint16_t allocateId() {
    for (unsigned tries = 0; tries < 0xffff; ++tries) {
      uint16_t id = nextId_++;
      if (nextId_ == 0) nextId_ = 1;
      if (id != 0 && !used(id)) {
        setUsed(id, true);
        muted_[id / 8] &= (unsigned char)~(1u << (id % 8));
        return id;
      }
    }
    return 0;  // 65535 streams alive: this one never sends
  }

  void releaseId(lstreambuf& s) {
    if (s.id_ == 0) return;
    if (fd_ >= 0 && s.subscribedOn_ == generation_) {
      unsigned char rec[8];
      put16(rec, 8);
      put16(rec + 2, 0);
      put16(rec + 4, 1);
      put16(rec + 6, s.id_);
      writeRecord(rec, sizeof rec);
    }
    setUsed(s.id_, false);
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
        unsigned id = get16(r + 2);
        unsigned state = get16(r + 4);
        if (state == 1)
          muted_[id / 8] |= (unsigned char)(1u << (id % 8));
        else if (state == 0)
          muted_[id / 8] &= (unsigned char)~(1u << (id % 8));
        pos += 6;
      }
      memmove(in_, in_ + pos, inFill_ - pos);
      inFill_ -= pos;
    }
  }

  // True while connected, or when a new try (at most one a second) works.
  bool reachable() { return ensureConnected(); }

  bool muted(uint16_t id) {
    poll();
    return fd_ >= 0 && (muted_[id / 8] & (1u << (id % 8))) != 0;
  }

  // Sends one text record for the stream (subscribing first when needed);
  // false when the line was dropped.
  bool sendText(lstreambuf& s, const char* text, unsigned len) {
    if (s.id_ == 0) return false;
    if (!ensureConnected()) return false;
    poll();
    if (fd_ < 0) return false;
    if (s.subscribedOn_ != generation_) {
      unsigned char rec[kMaxRecord];
      unsigned n = 8 + 2 * s.topicCount_;
      put16(rec, n);
      put16(rec + 2, 0);
      put16(rec + 4, 0);
      put16(rec + 6, s.id_);
      for (unsigned i = 0; i < s.topicCount_; ++i) put16(rec + 8 + 2 * i, s.topics_[i]);
      if (!writeRecord(rec, n)) return false;
      s.subscribedOn_ = generation_;
      muted_[s.id_ / 8] &= (unsigned char)~(1u << (s.id_ % 8));
      return sendText(s, text, len);
    }
    if (muted_[s.id_ / 8] & (1u << (s.id_ % 8))) return false;
    unsigned char rec[kMaxRecord];
    put16(rec, kHeader + len);
    put16(rec + 2, s.id_);
    memcpy(rec + kHeader, text, len);
    return writeRecord(rec, kHeader + len);
  }

  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    inFill_ = 0;
  }

  void reconnectNow() {
    disconnect();
    lastTryMs_ = 0;
    tried_ = false;
  }

 private:
  LogConnection() { memset(used_, 0, sizeof used_); memset(muted_, 0, sizeof muted_); }

  bool used(uint16_t id) const { return (used_[id / 8] & (1u << (id % 8))) != 0; }
  void setUsed(uint16_t id, bool on) {
    if (on)
      used_[id / 8] |= (unsigned char)(1u << (id % 8));
    else
      used_[id / 8] &= (unsigned char)~(1u << (id % 8));
  }

  bool ensureConnected() {
    if (fd_ >= 0) return true;
    uint64_t now = monotonicMs();
    if (tried_ && now - lastTryMs_ < kRetryMs) return false;
    tried_ = true;
    lastTryMs_ = now;
    string path = rootPath("/ram/logsocket");
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return false;
    memcpy(sa.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
      close(fd);
      return false;
    }
    fd_ = fd;
    inFill_ = 0;
    if (++generation_ == 0) generation_ = 1;
    memset(muted_, 0, sizeof muted_);
    return true;
  }

  // Writes a whole record or none of it; a record that went out only in
  // part ends the connection, as the service could not resynchronise.
  bool writeRecord(const unsigned char* rec, unsigned len) {
    unsigned done = 0;
    while (done < len) {
      ssize_t n = send(fd_, rec + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += unsigned(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (done == 0) return false;  // full: drop this line, keep the connection
        pollfd p = {fd_, POLLOUT, 0};
        if (::poll(&p, 1, kFinishWriteMs) > 0) continue;
      }
      disconnect();
      return false;
    }
    return true;
  }

  int fd_ = -1;
  unsigned generation_ = 0;
  bool tried_ = false;
  uint64_t lastTryMs_ = 0;
  uint16_t nextId_ = 1;
  unsigned char used_[8192];
  unsigned char muted_[8192];
  unsigned char in_[64];
  unsigned inFill_ = 0;
};

lstreambuf::lstreambuf(const unsigned* topics, ostream* echo)
    : id_(0), topicCount_(0), echo_(echo), subscribedOn_(0) {
  if (topics)
    for (; topics[topicCount_] != 0 && topicCount_ < sizeof topics_ / sizeof topics_[0]; ++topicCount_)
      topics_[topicCount_] = uint16_t(topics[topicCount_]);
  id_ = LogConnection::get().allocateId();
}

lstreambuf::~lstreambuf() {
  if (!pending_.empty()) sendPending();
  LogConnection::get().releaseId(*this);
}

unsigned lstreambuf::xsputn(const char* p, unsigned n) {
  pending_.append(p, n);
  if (pending_.size() > kMaxPending) sendPending();
  return n;
}

int lstreambuf::overflow(int c) {
  if (c < 0) return 0;
  pending_ += char(c);
  if (pending_.size() > kMaxPending) sendPending();
  return c;
}

int lstreambuf::sync() {
  if (!pending_.empty()) sendPending();
  return 0;
}

// A stream without an echo has nowhere to put its lines while the log
// socket cannot be reached, so it counts as muted then too: callers skip
// building text that would only be dropped.
bool lstreambuf::muted() {
  if (id_ == 0) return true;
  LogConnection& conn = LogConnection::get();
  if (!echo_ && !conn.reachable()) return true;
  return conn.muted(id_);
}

void lstreambuf::sendPending() {
  string text;
  text.swap(pending_);
  if (echo_) {
    echo_->write(text.data(), text.size());
    if (text.size() == 0 || text[text.size() - 1] != '\n') echo_->put('\n');
    echo_->flush();
  }
  unsigned len = text.size();
  if (len > 0 && text[len - 1] == '\n') --len;
  LogConnection& conn = LogConnection::get();
  const char* p = text.data();
  // Long text goes out in several records, cut after a line feed where
  // one is near enough, else at the record limit.
  while (true) {
    unsigned chunk = len;
    unsigned skip = 0;
    if (chunk > kMaxText) {
      chunk = kMaxText;
      for (unsigned i = kMaxText; i > kMaxText / 2; --i) {
        if (p[i - 1] == '\n') {
          chunk = i - 1;
          skip = 1;
          break;
        }
      }
    }
    conn.sendText(*this, p, chunk);
    p += chunk + skip;
    len -= chunk + skip;
    if (len == 0) break;
  }
}

lstream::lstream(const unsigned* topics, ostream* echo)
    : lstreambufHolder(topics, echo), ostream(&logbuf_) {}

lstream::~lstream() {}

void lstream::reconnectNow() { LogConnection::get().reconnectNow(); }

}  // namespace zl
