#include "platform/qmsg/lstream.h"

#include "platform/qmsg/lstream_queue.h"

namespace zl {

namespace {

constexpr unsigned kMaxText = 2000 - 4;  // a record's text
// Text kept while waiting for a flush; beyond it the text goes out early.
constexpr unsigned kMaxPending = 64 * 1024;

}  // namespace

lstreambuf::lstreambuf(const unsigned* topics, ostream* echo) : id_(0), echo_(echo) {
  id_ = logq::addStream(topics);
}

lstreambuf::~lstreambuf() {
  if (!pending_.empty()) sendPending();
  logq::endStream(id_);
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

// A stream without an echo has nowhere to put its lines while the service
// is away and the queue is full, so it counts as muted then too: callers
// skip building text that would only be dropped.
bool lstreambuf::muted() {
  if (id_ == 0) return true;
  if (!echo_ && !logq::canKeep()) return true;
  return logq::muted(id_);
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
    logq::line(id_, p, chunk);
    p += chunk + skip;
    len -= chunk + skip;
    if (len == 0) break;
  }
}

lstream::lstream(const unsigned* topics, ostream* echo)
    : lstreambufHolder(topics, echo), ostream(&logbuf_) {}

lstream::~lstream() {}

void lstream::reconnectNow() { logq::reconnectNow(); }

int lstream::sendQueued() { return logq::sendQueued(); }

}  // namespace zl
