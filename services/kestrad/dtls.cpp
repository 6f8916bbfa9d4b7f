// DTLS transport: replay windows, fragment reassembly, flights and their
// retransmission, and the HelloVerifyRequest cookie.
#include "services/kestrad/dtls.h"

#include <string.h>

#include "core/iostream.h"
#include "platform/qcrypt/hmac.h"
#include "platform/qcrypt/rng.h"
#include "platform/qmsg/util.h"

namespace qtls {

static uint32_t get24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
static void put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}

DtlsFlightTransport::DtlsFlightTransport(TlsConnection& conn, const TlsConnection::OutputCallback* out)
    : mConn(conn), mOut(out) {}

std::unique_ptr<DtlsTransport> newDtlsTransport(TlsConnection& conn, const TlsConnection::OutputCallback* out) {
  return std::unique_ptr<DtlsTransport>(new DtlsFlightTransport(conn, out));
}

// ---------------------------------------------------------------------------
// Replay windows: one for epoch 0, one for the encrypted epoch.

bool DtlsFlightTransport::checkReplay(uint16_t epoch, uint64_t seq) {
  const Window& w = mWindows[epoch == 0 ? 0 : 1];
  if (seq < w.start) {
    cout << "[DTLS] ignoring low seq for epoch " << unsigned(epoch) << endl;
    return false;
  }
  if (seq - w.start <= 63 && (w.bitmap >> (63 - (seq - w.start))) & 1) {
    cout << "[DTLS] ignoring reply seq for epoch " << unsigned(epoch) << endl;
    return false;
  }
  return true;
}

void DtlsFlightTransport::markSeen(uint16_t epoch, uint64_t seq) {
  Window& w = mWindows[epoch == 0 ? 0 : 1];
  if (seq < w.start) return;
  uint64_t d = seq - w.start;
  if (d > 63) {
    // Slide the window up so that seq becomes its highest number; the bits
    // of the numbers kept move towards bit 0 by the same amount.
    uint64_t shift = d - 63;
    w.bitmap = shift >= 64 ? 0 : (w.bitmap >> shift);
    w.start = seq - 63;
    d = 63;
  }
  w.bitmap |= uint64_t(1) << (63 - d);
}

uint64_t DtlsFlightTransport::nextWriteSeq(uint16_t epoch) { return mWriteSeq[epoch == 0 ? 0 : 1]++; }

// ---------------------------------------------------------------------------
// Reassembly

DtlsFlightTransport::Pending* DtlsFlightTransport::findPending(uint16_t seq) {
  for (Pending& p : mPending)
    if (p.seq == seq) return &p;
  return nullptr;
}

void DtlsFlightTransport::handshakeRecord(const uint8_t* payload, size_t n) {
  // A record may carry several fragments one after the other; each is taken
  // in turn, and the walk stops at the first that is cut short.
  DestroyGuard guard(mConn);
  while (n >= DTLS_HANDSHAKE_HEADER) {
    size_t fragLen = get24(payload + 9);
    if (n < fragLen + DTLS_HANDSHAKE_HEADER) return;
    if (!fragmentIntake(payload, fragLen + DTLS_HANDSHAKE_HEADER)) return;
    if (guard.destroyed() || mConn.closed) return;
    payload += fragLen + DTLS_HANDSHAKE_HEADER;
    n -= fragLen + DTLS_HANDSHAKE_HEADER;
  }
}

size_t DtlsFlightTransport::pendingBytes() const {
  size_t n = 0;
  for (const Pending& p : mPending) n += p.msg.size();
  return n;
}

// One fragment (header and bytes). False when the connection went away.
bool DtlsFlightTransport::fragmentIntake(const uint8_t* p, size_t n) {
  uint8_t type = p[0];
  uint32_t total = get24(p + 1);
  uint16_t seq = uint16_t((p[4] << 8) | p[5]);
  uint32_t offset = get24(p + 6);
  uint32_t length = get24(p + 9);
  cout << "[TLS][DBG] Handshake msg rcvd: " << handshakeTypeName(type) << ", total-len: " << total
       << ", msgseq: " << unsigned(seq) << ", fragOffset: " << offset << ", fragLen: " << length << endl;

  if (seq < mExpectedMessageSeq) {
    cout << "[TLS][WARN] lower msg seq than expected. resend?" << endl;
    if (seq == uint16_t(mExpectedMessageSeq - 1) && offset == 0) {
      // The peer repeats the flight that our last flight answered: it lost ours.
      if (mInterval > 1) mInterval /= 2;
      DestroyGuard guard(mConn);
      sendFlight();
      if (guard.destroyed()) return false;
    }
    return true;
  }
  if (seq >= uint32_t(mExpectedMessageSeq) + 4) {
    cout << "[TLS][WARN] too big msg..." << endl;
    return true;
  }
  if (uint64_t(offset) + length > total) {
    cout << "[TLS][ERR] DTLS fragment overflow!!??" << endl;
    return true;
  }
  if (total > maxHandshakeBody(type)) {
    cout << "[TLS][ERR] DTLS message too big: " << total << endl;
    return true;
  }
  // The next message is checked like a TLS one on its first fragment. A
  // server still waiting for the ClientHello takes nothing ahead of it, so
  // before its ServerHello at most a ClientHello is buffered; after the
  // handshake nothing new is expected either.
  if (seq == mExpectedMessageSeq && !mConn.acceptsHandshake(type)) {
    cout << "[TLS][ERR] unexpected handshake message: " << handshakeTypeName(type) << endl;
    DestroyGuard guard(mConn);
    mConn.sendAlert(ALERT_UNEXPECTED_MESSAGE, TLS_ERR_UNEXPECTED_MESSAGE);
    return !guard.destroyed();
  }
  if (seq != mExpectedMessageSeq &&
      (mConn.established || (mConn.isServer() && mConn.acceptsHandshake(HS_CLIENT_HELLO)))) {
    cout << "[TLS][WARN] DTLS message ahead of the expected one dropped" << endl;
    return true;
  }
  Pending* pend = findPending(seq);
  if (pend && (get24(pend->msg.data() + 1) != total || pend->msg[0] != type)) {
    // Checked before the fragment joins the list, so that a changed
    // fragment cannot block the message's completion.
    cout << "[TLS][ERR] DTLS fragment changed!!??" << endl;
    return true;
  }
  if (mFragments.size() >= DTLS_MAX_FRAGMENTS) {
    cout << "[TLS][ERR] too much DTLS fragments" << endl;
    return true;
  }
  if (!pend) {
    // The message's whole room is accounted for before it is made.
    DestroyGuard guard(mConn);
    if (!mConn.holdHandshakeBytes(pendingBytes() + DTLS_HANDSHAKE_HEADER + total)) return !guard.destroyed();
    mPending.push_back(Pending());
    pend = &mPending.back();
    pend->seq = seq;
    pend->msg.resize(DTLS_HANDSHAKE_HEADER + total);
    memcpy(pend->msg.data(), p, 6);
    put24(pend->msg.data() + 6, 0);
    put24(pend->msg.data() + 9, total);
  }
  size_t at = 0;
  while (at < mFragments.size() &&
         (mFragments[at].seq < seq || (mFragments[at].seq == seq && mFragments[at].offset <= offset)))
    ++at;
  Fragment f = {seq, offset, length};
  mFragments.insert(mFragments.begin() + at, f);
  if (length) memcpy(pend->msg.data() + DTLS_HANDSHAKE_HEADER + offset, p + DTLS_HANDSHAKE_HEADER, length);
  return completeExpected();
}

// Hands over the expected message while it is complete (a message that
// arrived early is handed over as soon as its predecessor is). False when
// the connection went away.
bool DtlsFlightTransport::completeExpected() {
  for (;;) {
    Pending* pend = findPending(mExpectedMessageSeq);
    if (!pend) return true;
    uint32_t total = get24(pend->msg.data() + 1);
    uint64_t covered = 0;
    size_t i = 0;
    for (; i < mFragments.size() && mFragments[i].seq == mExpectedMessageSeq; ++i) {
      if (mFragments[i].offset > covered) break;
      uint64_t end = uint64_t(mFragments[i].offset) + mFragments[i].length;
      if (end > covered) covered = end;
    }
    if (covered != total) return true;
    size_t last = 0;
    while (last < mFragments.size() && mFragments[last].seq == mExpectedMessageSeq) ++last;
    mFragments.erase(mFragments.begin(), mFragments.begin() + last);
    vector<unsigned char> msg(std::move(pend->msg));
    mPending.erase(mPending.begin() + (pend - mPending.begin()));
    mConn.holdHandshakeBytes(pendingBytes());  // gives back: cannot fail

    DestroyGuard guard(mConn);
    bool ok = mConn.processHandshake(msg.data(), msg.size());
    if (guard.destroyed()) return false;
    if (!ok || mConn.closed) return true;
    ++mExpectedMessageSeq;
  }
}

// ---------------------------------------------------------------------------
// Flights

void DtlsFlightTransport::queueFlightRecord(uint8_t type, const uint8_t* data, size_t n, uint16_t recordVersion) {
  FlightRecord r;
  r.type = type;
  r.version = recordVersion;
  r.data.insert(r.data.end(), data, data + n);
  mFlight.push_back(std::move(r));
}

void DtlsFlightTransport::resetFlight() {
  mFlight.clear();
  mDeadline = 0;
  mInterval = DTLS_INITIAL_INTERVAL;
}

void DtlsFlightTransport::discardFlight() {
  mFlight.clear();
  mDeadline = 0;
}

bool DtlsFlightTransport::emit(vector<unsigned char>& datagram) {
  if (datagram.empty()) return true;
  DestroyGuard guard(mConn);
  if (mOut && *mOut) (*mOut)(datagram.data(), datagram.size());
  if (guard.destroyed()) return false;
  datagram.clear();
  return true;
}

void DtlsFlightTransport::sendFlight() {
  if (mFlight.empty()) return;
  if (!handshakeDone()) {
    uint32_t now = zl::getJiffies();
    mDeadline = now + mInterval;
    if (mDeadline == 0) mDeadline = 1;  // 0 means "none"
    mInterval = mInterval * 2 > DTLS_MAX_INTERVAL ? DTLS_MAX_INTERVAL : mInterval * 2;
  }
  vector<unsigned char> datagram;
  datagram.reserve(DTLS_DATAGRAM_BUDGET + 64);
  long budget = DTLS_DATAGRAM_BUDGET;
  bool encrypt = false;
  vector<unsigned char> plain, prot;
  // Copied: the callback may run code that starts a new flight.
  vector<FlightRecord> flight = mFlight;
  for (size_t r = 0; r < flight.size(); ++r) {
    const FlightRecord& rec = flight[r];
    if (rec.type == CT_CHANGE_CIPHER_SPEC) {
      mConn.appendRecord(datagram, rec.type, rec.version, 0, nextWriteSeq(0), rec.data.data(), rec.data.size());
      budget -= long(DTLS_HEADER_SIZE + rec.data.size());
      encrypt = true;
      if (budget < 26) {
        if (!emit(datagram)) return;
        budget = DTLS_DATAGRAM_BUDGET;
      }
      continue;
    }
    if (rec.data.size() < DTLS_HANDSHAKE_HEADER) continue;
    const uint8_t* body = rec.data.data() + DTLS_HANDSHAKE_HEADER;
    size_t bodyLen = rec.data.size() - DTLS_HANDSHAKE_HEADER;
    size_t sent = 0;
    do {
      size_t room = size_t(budget - long(DTLS_FRAGMENT_OVERHEAD));
      size_t frag = bodyLen - sent < room ? bodyLen - sent : room;
      plain.clear();
      plain.insert(plain.end(), rec.data.data(), rec.data.data() + DTLS_HANDSHAKE_HEADER);
      put24(plain.data() + 6, uint32_t(sent));
      put24(plain.data() + 9, uint32_t(frag));
      plain.insert(plain.end(), body + sent, body + sent + frag);
      if (!encrypt) {
        mConn.appendRecord(datagram, rec.type, rec.version, 0, nextWriteSeq(0), plain.data(), plain.size());
        budget -= long(frag + DTLS_FRAGMENT_OVERHEAD);
      } else {
        prot.clear();
        uint64_t seqUsed = 0;
        if (!mConn.encryptRecord(rec.type, plain.data(), plain.size(), prot, &seqUsed)) return;
        mConn.appendRecord(datagram, rec.type, rec.version, 1, seqUsed, prot.data(), prot.size());
        budget -= long(prot.size() + DTLS_FRAGMENT_OVERHEAD);
      }
      sent += frag;
      bool more = sent < bodyLen || r + 1 < flight.size();
      if (budget < 26 || !more) {
        if (!emit(datagram)) return;
        budget = DTLS_DATAGRAM_BUDGET;
      }
    } while (sent < bodyLen);
  }
  emit(datagram);
  secureWipe(plain.data(), plain.size());
}

void DtlsFlightTransport::onRetransmitTimer() {
  if (mDeadline == 0 || !jiffiesReached(zl::getJiffies(), mDeadline)) return;
  sendFlight();
}

// ---------------------------------------------------------------------------
// Cookie

namespace {
struct CookieSecret {
  uint8_t key[32];
  bool made = false;
};
CookieSecret gCookieSecret;
}  // namespace

void dtlsCookie(const uint8_t* clientRandom, const IPAddr6& peer, uint8_t out[DTLS_COOKIE_SIZE]) {
  if (!gCookieSecret.made) {
    qcrypt::getDefaultRng().fill(gCookieSecret.key, sizeof gCookieSecret.key);
    gCookieSecret.made = true;
  }
  qcrypt::HMAC mac(qcrypt::HASH_SHA256, gCookieSecret.key, sizeof gCookieSecret.key);
  mac.update(clientRandom, 32);
  mac.update(&peer, sizeof peer);
  uint8_t full[32];
  mac.final(full);
  memcpy(out, full, DTLS_COOKIE_SIZE);
  secureWipe(full, sizeof full);
}

bool dtlsCookieValid(const vector<unsigned char>& cookie, const uint8_t* clientRandom, const IPAddr6& peer) {
  if (cookie.size() != DTLS_COOKIE_SIZE) return false;
  uint8_t want[DTLS_COOKIE_SIZE];
  dtlsCookie(clientRandom, peer, want);
  uint8_t diff = 0;
  for (size_t i = 0; i < DTLS_COOKIE_SIZE; ++i) diff |= uint8_t(want[i] ^ cookie[i]);
  return diff == 0;
}

}  // namespace qtls
