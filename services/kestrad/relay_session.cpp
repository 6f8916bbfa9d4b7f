// One relayed session: the encrypted socket, the plain socket pair, the
// engine's callbacks, item framing, bounded pending output, the DTLS
// retransmission timer and the give-back of the record state.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/kestrad/relay.h"

namespace kestrad {

long readFD(int fd, void* buf, size_t n) {
  ssize_t r = read(fd, buf, n);
  if (r > 0) return long(r);
  if (r == 0) {
    if (n == 0) return 0;
    cout << "read EOF" << "\n";
    return -1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  cout << "read: " << strerror(errno) << endl;
  return -1;
}

long writeFD(int fd, const void* buf, size_t n) {
  ssize_t r = write(fd, buf, n);
  if (r >= 0) return long(r);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  cout << "write: " << strerror(errno) << endl;
  return -1;
}

// ---------------------------------------------------------------------------
// Pending output

size_t PendingOutput::size() const { return mDatagram ? mGramBytes : mBytes.size() - mStart; }

void PendingOutput::append(const uint8_t* p, size_t n) {
  if (mDatagram) {
    if (mGrams.size() >= MAX_PENDING_DATAGRAMS) return;  // a datagram socket may lose datagrams
    mGrams.push_back(vector<unsigned char>(p, p + n));
    mGramBytes += n;
    return;
  }
  if (mStart > 0 && mStart >= mBytes.size() / 2) {
    mBytes.erase(mBytes.begin(), mBytes.begin() + mStart);
    mStart = 0;
  }
  qtls::appendBytes(mBytes, p, n);
}

bool PendingOutput::flush(int fd) {
  if (mDatagram) {
    size_t sent = 0;
    bool ok = true;
    for (; sent < mGrams.size(); ++sent) {
      long w = writeFD(fd, mGrams[sent].data(), mGrams[sent].size());
      if (w < 0) ok = false;
      if (w <= 0) break;
      mGramBytes -= mGrams[sent].size();
    }
    mGrams.erase(mGrams.begin(), mGrams.begin() + sent);
    return ok;
  }
  while (mStart < mBytes.size()) {
    long w = writeFD(fd, mBytes.data() + mStart, mBytes.size() - mStart);
    if (w < 0) return false;
    if (w == 0) break;
    mStart += size_t(w);
  }
  if (mStart == mBytes.size()) clear();
  return true;
}

void PendingOutput::clear() {
  mBytes.clear();
  mStart = 0;
  mGrams.clear();
  mGramBytes = 0;
}

// ---------------------------------------------------------------------------
// Session

Session::Session(Relay& r, uint32_t i) : relay(r), id(i) {
  handshakeT.setCallback([this]() {
    cout << prefix() << "handshakingT" << endl;
    relay.failStart(this, "handshake timed out");
  });
  deferredEndT.setCallback([this]() { relay.destroySession(this); });
  retransmitT.setCallback([this]() {
    if (!conn) return;
    conn->onRetransmitTimer();
    armRetransmit();
  });
  givebackT.setCallback([this]() { onGivebackPoll(); });
}

Session::~Session() {
  closeSockets();
  conn.reset();
}

const string& Session::prefix() const {
  if (mPrefix.empty()) mPrefix = ::s("(%d:0x%x) ", int(getpid()), unsigned(id));
  return mPrefix;
}

void Session::closeSockets() {
  handshakeT.stop();
  deferredEndT.stop();
  retransmitT.stop();
  givebackT.stop();
  batching = false;
  // What a handler collected before the session ended gets the one write it
  // would have had (when nothing older is still pending in front of it).
  // (What the socket does not take is dropped with the session.)
  if (encFd >= 0 && !encBatch.empty() && encOut.empty()) encBatch.write(encFd);
  if (plainFd >= 0 && !plainBatch.empty() && plainOut.empty()) plainBatch.write(plainFd);
  encBatch.clear();
  plainBatch.clear();
  zl::ThinRunner& r = relay.runner();
  if (encFd >= 0) {
    r.removeSocket(encFd);
    close(encFd);
    encFd = -1;
  }
  if (plainFd >= 0) {
    r.removeSocket(plainFd);
    close(plainFd);
    plainFd = -1;
  }
  if (callerFd >= 0) {
    close(callerFd);
    callerFd = -1;
  }
  encFlags = plainFlags = 0;
}

// Watches each socket for what it can do now: reading stops while the
// other side's pending output is above the limit, writing is asked for
// while output is pending.
void Session::watchSockets() {
  zl::ThinRunner& r = relay.runner();
  if (encFd >= 0 && !encClosed) {
    unsigned f = 0;
    if (plainOut.size() + plainBatch.size() <= PENDING_LIMIT && !closing) f |= zl::ThinRunner::READ;
    if (!encOut.empty()) f |= zl::ThinRunner::WRITE;
    if (f != encFlags) {
      if (f == 0)
        r.removeSocket(encFd);
      else if (encFlags == 0)
        r.addSocket(encFd, f, [this](int fd, unsigned ev) { onEncryptedSocket(fd, ev); });
      else
        r.changeSocket(encFd, f);
      encFlags = f;
    }
  }
  if (plainFd >= 0 && !replyPending) {
    unsigned f = 0;
    if (encOut.size() + encBatch.size() <= PENDING_LIMIT && !closing) f |= zl::ThinRunner::READ;
    if (!plainOut.empty()) f |= zl::ThinRunner::WRITE;
    if (f != plainFlags) {
      if (f == 0)
        r.removeSocket(plainFd);
      else if (plainFlags == 0)
        r.addSocket(plainFd, f, [this](int fd, unsigned ev) { onPlainSocket(fd, ev); });
      else
        r.changeSocket(plainFd, f);
      plainFlags = f;
    }
  }
}

void Session::writeTo(int fd, PendingOutput& buf, const uint8_t* p, size_t n, bool plain) {
  if (fd < 0) return;
  if (batching) {
    (plain ? plainBatch : encBatch).copy(p, n);
    return;
  }
  bool wasEmpty = buf.empty();
  size_t done = 0;
  bool failed = false;
  if (wasEmpty) {
    long w = writeFD(fd, p, n);
    if (w < 0)
      failed = true;
    else if (datagram)
      done = w > 0 ? n : 0;
    else
      done = size_t(w);
  }
  if (!failed && done < n) buf.append(p + done, n - done);
  if (failed) {
    if (plain) drainPlainAfterFailure();
    if (!deferredEndT.armed()) deferredEndT.start(0);
  }
  if (wasEmpty && !buf.empty()) watchSockets();
}

void Session::writeBatch(int fd, PendingOutput& buf, OutputBatch& b, bool plain) {
  if (fd < 0) return;
  if (!buf.empty()) {
    // Behind what is already waiting; the loop watches the socket for it.
    b.eachFrom(0, [&buf](const uint8_t* p, size_t n) { buf.append(p, n); });
    return;
  }
  long w = b.write(fd);
  if (w < 0) {
    if (plain) drainPlainAfterFailure();
    if (!deferredEndT.armed()) deferredEndT.start(0);
    return;
  }
  // What the socket did not take waits, from where it stopped.
  b.eachFrom(size_t(w), [&buf](const uint8_t* p, size_t n) { buf.append(p, n); });
  if (!buf.empty()) watchSockets();
}

void Session::drainPlainAfterFailure() {
  if (!conn) return;
  uint8_t tmp[READ_BLOCK];
  for (int i = 0; i < 64 && plainFd >= 0; ++i) {
    long r = readFD(plainFd, tmp, sizeof tmp);
    if (r <= 0) break;
    conn->sendData(tmp, size_t(r));
  }
}

void Session::flushBatch() {
  batching = false;
  // Swapped out first: a failed write may feed the engine again, which then
  // writes directly.
  if (!encBatch.empty()) {
    OutputBatch b;
    b.swap(encBatch);
    writeBatch(encFd, encOut, b, false);
    b.clear();
    if (encBatch.empty()) encBatch.swap(b);  // keep the room for the next handler
  }
  if (!plainBatch.empty()) {
    OutputBatch b;
    b.swap(plainBatch);
    writeBatch(plainFd, plainOut, b, true);
    b.clear();
    if (plainBatch.empty()) plainBatch.swap(b);
  }
  watchSockets();
}

void Session::outputCallback(const uint8_t* p, size_t n) {
  // Per-chunk lines stay in the stream's buffer (no flush per line).
  cout << prefix() << "encr from SSL-layer: " << unsigned(n) << "\n";
  if (framing) {
    uint8_t h[ITEM_HEADER] = {0, 0, 0, 0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    writeTo(encFd, encOut, h, sizeof h, false);
  }
  writeTo(encFd, encOut, p, n, false);
}

void Session::dataCallback(const uint8_t* p, size_t n) {
  if (n == 0) return;
  cout << prefix() << "plain from SSL-layer: " << unsigned(n) << "\n";
  if (framing) {
    uint8_t h[ITEM_HEADER] = {0, 0, 0, 0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    writeTo(plainFd, plainOut, h, sizeof h, true);
  }
  if (referData && batching && plainFd >= 0)
    plainBatch.refer(p, n);
  else
    writeTo(plainFd, plainOut, p, n, true);
}

void Session::armRetransmit() {
  retransmitT.stop();
  if (!conn || !conn->isDatagram() || conn->closed) return;
  uint32_t d = conn->retransmitDeadline();
  if (d == 0) return;
  uint32_t now = zl::getJiffies();
  if (now - d < 0x80000000u) {
    conn->onRetransmitTimer();
    d = conn->retransmitDeadline();
    if (d == 0) return;
    now = zl::getJiffies();
    if (now - d < 0x80000000u) {
      retransmitT.start(1);
      return;
    }
  }
  retransmitT.start(d - now);
}

bool Session::afterFeed() {
  if (conn->closed) {
    string text = conn->errorString();
    handshakeT.stop();
    retransmitT.stop();
    if (replyPending) {
      relay.failStart(this, "ssl: " + text);
      return false;
    }
    return encEnded();
  }
  if (conn->established && replyPending) {
    // The peer's last flight (ChangeCipherSpec, Finished) goes out before
    // the caller hears of the session: the peer then does not wait while
    // the caller takes its answer.
    if (batching) {
      flushBatch();
      batching = true;
    }
    relay.answerStart(this);
    startRelaying();
  }
  if (conn->isDatagram()) armRetransmit();
  watchSockets();
  return true;
}

void Session::startRelaying() { watchSockets(); }

bool Session::feedEncrypted(const uint8_t* p, size_t n) {
  if (!conn || conn->closed) return true;
  conn->feed(p, n);
  return afterFeed();
}

// End of the encrypted side: the session ends once the caller has what is
// still pending for it.
bool Session::encEnded() {
  if (batching) flushBatch();
  if (plainOut.empty()) {
    relay.destroySession(this);
    return false;
  }
  encClosed = true;
  if (encFd >= 0) relay.runner().removeSocket(encFd);
  encFlags = 0;
  return true;
}

bool Session::readEncrypted() {
  // One buffer for all sessions (one thread; the bytes are consumed before
  // the next read).
  static uint8_t buf[ENC_READ_BLOCK > DATAGRAM_READ ? ENC_READ_BLOCK : DATAGRAM_READ];
  // Relaying a stream: the read lands in the engine's own buffer, which
  // decrypts it in place, and the batch refers to the plaintext there.
  const bool direct = !datagram && !framing && conn && conn->established && !conn->closed;
  const size_t want = datagram ? size_t(DATAGRAM_READ) : direct ? encRead : size_t(ENC_READ_BLOCK);
  uint8_t* into = direct ? conn->inputRoom(want) : buf;
  long n = readFD(encFd, into, want);
  if (n < 0) {
    cout << prefix() << "readEncrypted: readFD failure" << "\n";
    handshakeT.stop();
    if (replyPending) {
      relay.failStart(this, "internal error");
      return false;
    }
    encEnded();
    return false;
  }
  if (n == 0) return false;
  activity = true;
  if (direct) {
    referData = batching;
    conn->feedRoom(size_t(n));
    referData = false;
    adaptRead(size_t(n), want);
    return afterFeed() && size_t(n) == want;
  }
  if (!framing) return feedEncrypted(buf, size_t(n)) && size_t(n) == want;
  const uint8_t* p = buf;
  size_t left = size_t(n);
  while (left > 0) {
    if (encItem.inHeader) {
      size_t take = encItem.wanted < left ? encItem.wanted : left;
      memcpy(encItem.header + (ITEM_HEADER - encItem.wanted), p, take);
      p += take;
      left -= take;
      encItem.wanted -= uint32_t(take);
      if (encItem.wanted) continue;
      const uint8_t* h = encItem.header;
      uint32_t type = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
      uint32_t len = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
      if (type != 0) {
        cout << prefix() << "readEncrypted: unhandled item type " << type << endl;
        relay.destroySession(this);
        return false;
      }
      if (len == 0) {
        cout << prefix() << "readEncrypted: 0 len" << endl;
        relay.destroySession(this);
        return false;
      }
      encItem.inHeader = false;
      encItem.wanted = len;
    } else {
      size_t take = encItem.wanted < left ? encItem.wanted : left;
      encItem.wanted -= uint32_t(take);
      if (encItem.wanted == 0) encItem.reset();
      if (!feedEncrypted(p, take)) return false;
      p += take;
      left -= take;
      if (conn->closed) return false;
    }
  }
  return size_t(n) == want;
}

void Session::adaptRead(size_t n, size_t want) {
  if (n == want && encRead < MAX_ENC_READ) {
    encRead *= 2;
    // Room for four reads in the plain socket (the kernel doubles what is
    // set). Without the right to exceed the system's limit, what it allows.
    size_t room = 2 * encRead;
    if (room > plainSndbuf && plainFd >= 0) {
      int v = int(room);
      if (setsockopt(plainFd, SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) != 0)
        setsockopt(plainFd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
      plainSndbuf = room;
    }
  } else if (n < want / 4 && encRead > ENC_READ_BLOCK) {
    encRead /= 2;
  }
}

void Session::onEncryptedSocket(int, unsigned events) {
  uint32_t me = id;
  Relay& r = relay;
  batching = !datagram;
  handleEncryptedSocket(events);
  if (!r.alive(me)) return;
  flushBatch();
}

void Session::handleEncryptedSocket(unsigned events) {
  uint32_t me = id;
  Relay& r = relay;  // `this` may be gone after a read
  if (events & zl::ThinRunner::WRITE) {
    if (!encOut.flush(encFd)) {
      cout << prefix() << "onEncryptedSocket: writeFD failure" << endl;
      relay.destroySession(this);
      return;
    }
    if (encOut.empty() && closing) {
      relay.destroySession(this);
      return;
    }
    watchSockets();
  }
  // Several blocks per wake-up while the socket has more (stream only; a
  // datagram socket gives one datagram per read).
  for (int i = 0; i < (datagram ? 1 : 8); ++i) {
    if (!(events & ~unsigned(zl::ThinRunner::WRITE)) || !(encFlags & zl::ThinRunner::READ)) return;
    bool more = readEncrypted();
    if (!r.alive(me)) return;
    // The records of one read go out with one write.
    if (batching) {
      flushBatch();
      batching = true;
    }
    if (!more) return;
  }
}

// ---------------------------------------------------------------------------
// Plain side

void Session::plainEnded() {
  // Tell the peer that no more data comes, then end once that has gone out.
  closing = true;
  if (conn && !conn->closed) conn->sendAlert(qtls::ALERT_CLOSE_NOTIFY, 0);
  if (batching) flushBatch();
  if (encOut.empty() || encFd < 0) {
    relay.destroySession(this);
    return;
  }
  if (plainFd >= 0) relay.runner().removeSocket(plainFd);
  plainFlags = 0;
  watchSockets();
}

bool Session::readPlain() {
  // Shared like readEncrypted's; a stream read may carry several records.
  static uint8_t buf[ENC_READ_BLOCK > DATAGRAM_READ ? ENC_READ_BLOCK : DATAGRAM_READ];
  const size_t want = datagram ? size_t(DATAGRAM_READ) : size_t(ENC_READ_BLOCK);
  long n = readFD(plainFd, buf, want);
  if (n < 0) {
    cout << prefix() << "readPlain: readFD failure" << "\n";
    plainEnded();
    return false;
  }
  activity = true;
  if (n > 0) conn->sendData(buf, size_t(n));
  watchSockets();
  return size_t(n) == want;
}

void Session::readPlainChunked() {
  size_t total = 0;
  while (total < ENC_READ_BLOCK) {
    long n;
    if (plainItem.inHeader) {
      n = readFD(plainFd, plainItem.header + (ITEM_HEADER - plainItem.wanted), plainItem.wanted);
    } else {
      size_t room = MAX_PLAIN_SEND - plainBodyLen;
      size_t want = plainItem.wanted < room ? plainItem.wanted : room;
      n = readFD(plainFd, plainBody.data() + plainBodyLen, want);
    }
    if (n < 0) {
      cout << prefix() << "readPlainChunked: readFD failure" << endl;
      plainEnded();
      return;
    }
    if (n == 0) break;
    total += size_t(n);
    activity = true;
    if (plainItem.inHeader) {
      plainItem.wanted -= uint32_t(n);
      if (plainItem.wanted) continue;
      const uint8_t* h = plainItem.header;
      uint32_t type = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
      uint32_t len = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
      if (type != 0) {
        cout << prefix() << "readPlainChunked: unhandled item type" << endl;
        relay.destroySession(this);
        return;
      }
      if (len == 0) {
        cout << prefix() << "readPlainChunked: 0 len" << endl;
        relay.destroySession(this);
        return;
      }
      plainItem.inHeader = false;
      plainItem.wanted = len;
      plainBody.resize(MAX_PLAIN_SEND);
      plainBodyLen = 0;
      continue;
    }
    plainBodyLen += size_t(n);
    plainItem.wanted -= uint32_t(n);
    // An item below the engine's send size goes out as one record; a longer
    // one in pieces of that size.
    if (plainItem.wanted == 0 || plainBodyLen == MAX_PLAIN_SEND) {
      bool ok = conn->sendData(plainBody.data(), plainBodyLen);
      plainBodyLen = 0;
      if (!ok) {
        cout << prefix() << "readPlainChunked: writeSSL failure" << endl;
        relay.destroySession(this);
        return;
      }
      if (plainItem.wanted == 0) plainItem.reset();
    }
  }
  watchSockets();
}

void Session::onPlainSocket(int, unsigned events) {
  uint32_t me = id;
  Relay& r = relay;
  batching = !datagram;
  handlePlainSocket(events);
  if (!r.alive(me)) return;
  flushBatch();
}

void Session::handlePlainSocket(unsigned events) {
  uint32_t me = id;
  Relay& r = relay;  // `this` may be gone after a read
  if (events & zl::ThinRunner::WRITE) {
    if (!plainOut.flush(plainFd)) {
      cout << prefix() << "onPlainSocket: writeFD failure" << endl;
      relay.destroySession(this);
      return;
    }
    if (plainOut.empty() && encClosed) {
      relay.destroySession(this);
      return;
    }
    watchSockets();
  }
  for (int i = 0; i < (datagram || framing ? 1 : 8); ++i) {
    if (!(events & ~unsigned(zl::ThinRunner::WRITE)) || !(plainFlags & zl::ThinRunner::READ)) return;
    if (framing) {
      readPlainChunked();
      return;
    }
    bool more = readPlain();
    if (!r.alive(me)) return;
    // The records of one read go out with one write.
    if (batching) {
      flushBatch();
      batching = true;
    }
    if (!more) return;
  }
}

// ---------------------------------------------------------------------------
// Give-back

void Session::onGivebackPoll() {
  if (activity || !plainOut.empty() || !encOut.empty() || (framing && (!encItem.idle() || !plainItem.idle()))) {
    activity = false;
    givebackT.start(0);
    return;
  }
  cout << prefix() << "onBeforeSleep: giveBack complete" << endl;
  zl::message state = giveBackState();
  relay.runner().removeSocket(encFd);
  encFlags = 0;
  state.set(SYS_FD, uint32_t(encFd));
  givebackPending = false;
  relay.replyMessage(kept, state);
  // Wipe our copy of the keys; the bus has sent its own.
  for (unsigned f : {2u, 3u, 4u, 12u, 13u, 14u})
    if (vector<unsigned char>* v = state.find(zl::raw_id(f))) qtls::secureWipe(v->data(), v->size());
  close(encFd);
  encFd = -1;
  relay.destroySession(this);
}

zl::message Session::giveBackState() {
  zl::message m;
  qtls::TlsConnection& c = *conn;
  qtls::KeyMaterial& k = c.keys;
  uint32_t code = 0;
  if (c.suite.cipher == qtls::CIPHER_AES && c.suite.keyBits == 256)
    code = c.suite.mode == qtls::MODE_GCM ? 157 : 427;
  else
    cout << prefix() << "unkown getstate cipher: " << unsigned(c.suite.id) << endl;
  bool haveKeys = k.keyBlock.size() >= k.keyBlockLength() && k.keyBlockLength() > 0;
  m.set(zl::u32_id(1), code);
  m.set(zl::u32_id(11), code);
  if (haveKeys) {
    if (code) {
      m.set(zl::raw_id(2), vector<unsigned char>(k.readKey(), k.readKey() + k.encKeyLength));
      m.set(zl::raw_id(3), vector<unsigned char>(k.readIv(), k.readIv() + k.fixedIvLength));
      m.set(zl::raw_id(12), vector<unsigned char>(k.writeKey(), k.writeKey() + k.encKeyLength));
      m.set(zl::raw_id(13), vector<unsigned char>(k.writeIv(), k.writeIv() + k.fixedIvLength));
    }
    m.set(zl::raw_id(4), vector<unsigned char>(k.readMacKey(), k.readMacKey() + k.macKeyLength));
    m.set(zl::raw_id(14), vector<unsigned char>(k.writeMacKey(), k.writeMacKey() + k.macKeyLength));
  }
  vector<unsigned char> rs, ws;
  rs.resize(8);
  ws.resize(8);
  for (int i = 0; i < 8; ++i) {
    rs[i] = uint8_t(c.readSeq >> (56 - 8 * i));
    ws[i] = uint8_t(c.writeSeq >> (56 - 8 * i));
  }
  m.set(zl::raw_id(5), rs);
  m.set(zl::raw_id(15), ws);
  m.set(zl::string_id(23), qtls::versionName(c.version));
  if (const qcrypt::X509Certificate* peer = peerCertificate(c)) m.set(zl::raw_id(21), peer->serialize());
  m.set(zl::string_id(20), qtls::cipherSuiteName(c.suite));
  return m;
}

}  // namespace kestrad
