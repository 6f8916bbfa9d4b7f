// The record layer: record framing for TLS and DTLS, the processing of one
// received record, sending records, alerts in both directions, the names
// and texts of versions, types and error codes, and the accounting of
// buffered handshake bytes.
#include <stdio.h>
#include <string.h>

#include "core/iostream.h"
#include "services/kestrad/include/qtls/tls.h"

namespace qtls {

// ---------------------------------------------------------------------------
// Names and texts

const char* versionName(uint16_t v) {
  // DTLS 1.0 is based on TLS 1.1, so those two share a name, as do both 1.2 versions. An unknown
  // version gives an empty string, not null.
  switch (v) {
    case VERSION_TLS10:
      return "TLSv1";
    case VERSION_TLS11:
    case VERSION_DTLS10:
      return "TLSv1.1";
    case VERSION_TLS12:
    case VERSION_DTLS12:
      return "TLSv1.2";
  }
  return "";
}

namespace {

string unknownName(unsigned v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "unkown(%u)", v);
  return string(buf);
}

// "0x" and four hex digits, written into buf (7 bytes) without a format
// pass or an allocation: the per-record trace uses it.
const char* hex16(unsigned v, char* buf) {
  static const char digits[] = "0123456789abcdef";
  buf[0] = '0';
  buf[1] = 'x';
  // Takes the highest four bits first: 0x0303 is shifted by 12, 8, 4 and 0 and gives the digits 0,
  // 3, 0, 3. Bits above the low 16 are dropped.
  for (int i = 0; i < 4; ++i) buf[2 + i] = digits[(v >> (12 - 4 * i)) & 15];
  buf[6] = 0;
  return buf;
}

// The name of a known content type, or null.
const char* knownContentType(uint8_t type) {
  switch (type) {
    case CT_CHANGE_CIPHER_SPEC:
      return "CHANGE_CIPHER_SPEC";
    case CT_ALERT:
      return "ALERT";
    case CT_HANDSHAKE:
      return "HANDSHAKE";
    case CT_APP_DATA:
      return "APP_DATA";
  }
  return nullptr;
}

// The per-record trace's type field: a known name or "unkown(N)".
void traceContentType(uint8_t type) {
  if (const char* n = knownContentType(type))
    cout << n;
  else
    cout << unknownName(type);
}

// Indexed directly by error code, so the order must follow the numeric values of the codes. A text
// inserted in the middle would shift the meaning of those after it; index 0 stands for no error.
const char* const kErrorTexts[] = {
    "",
    "fatal alert handshake",
    "no common version",
    "fatal alert received",
    "too many warnings received",
    "close notify received",
    "record overflow",
    "unexpected message",
    "decode error",
    "illegal parameter",
    "unsupported extension",
    "wrong alert structure",
    "wrong ccs structure",
    "unknown content type",
    "empty certificate chain received",
    "hostname validation failed",
    "issuer certificate must be CA",
    "certificate not yet valid",
    "certificate expired",
    "no trusted CA certificate found",
    "unsupported certificate key",
    "unsupported certificate algo",
    "invalid certificate signature",
    "revoked by CRL",
    "CRL not found",
    "name constraint not satisfied",
    "too big ClientHello message",
    "key exchange error",
    "invalid Finished message hash",
    "peer suggested unsupported TLS version",
    "no common ciphers",
    "no common signature hash algos",
    "internal error",
    "decrypt too small record",
    "decrypt too small payload",
    "decryption error",
};

// Network byte order; bits above the low 16 are lost, so callers must keep lengths within that
// range.
inline void put16(uint8_t* p, unsigned v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

inline void put48(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 6; ++i) p[i] = uint8_t(v >> (40 - 8 * i));
}

inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

inline uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

const char* errorCodeText(uint32_t code) {
  if (code < sizeof(kErrorTexts) / sizeof(kErrorTexts[0])) return kErrorTexts[code];
  return "";
}

string contentTypeName(uint8_t type) {
  if (const char* n = knownContentType(type)) return string(n);
  return unknownName(type);
}

string handshakeTypeName(uint8_t type) {
  switch (type) {
    case HS_HELLO_REQUEST:
      return "HELLO_REQUEST";
    case HS_CLIENT_HELLO:
      return "CLIENT_HELLO";
    case HS_SERVER_HELLO:
      return "SERVER_HELLO";
    case HS_HELLO_VERIFY_REQUEST:
      return "HELLO_VERIFY_REQUEST";
    case HS_CERTIFICATE:
      return "CERTIFICATE";
    case HS_SERVER_KEX:
      return "SERVER_KEX";
    case HS_CERTIFICATE_REQUEST:
      return "CERTIFICATE_REQUEST";
    case HS_SERVER_HELLO_DONE:
      return "SERVER_HELLO_DONE";
    case HS_CERTIFICATE_VERIFY:
      return "CERTIFICATE_VERIFY";
    case HS_CLIENT_KEX:
      return "CLIENT_KEX";
    case HS_FINISHED:
      return "FINISHED";
  }
  return unknownName(type);
}

// ---------------------------------------------------------------------------
// Handshake memory: the pool shared by the connections of a process and a
// connection's account of what it holds.

bool HandshakePool::take(size_t n) {
  // Comparing with the remaining room avoids the overflow that mUsed + n could have. With a limit
  // of 100 and 90 in use, take(20) compares 20 with 10 and refuses, leaving the count as it was.
  if (n > mLimit - mUsed) return false;
  mUsed += n;
  return true;
}

void HandshakePool::give(size_t n) { mUsed = n > mUsed ? 0 : mUsed - n; }

// n is the total now held, not an increase. The part above HANDSHAKE_ALLOWANCE is charged to the
// shared pool, and the difference from the last call is taken or given back: going from 500 to 200
// bytes above the allowance returns 300. False means the connection is closed and the caller must
// stop.
bool TlsConnection::holdHandshakeBytes(size_t n) {
  HandshakePool* pool = conf->handshakePool.get();
  if (!pool) return !closed;
  const size_t want = n > HANDSHAKE_ALLOWANCE ? n - HANDSHAKE_ALLOWANCE : 0;
  if (want < mPoolHeld) {
    pool->give(mPoolHeld - want);
    mPoolHeld = want;
  } else if (want > mPoolHeld) {
    if (!pool->take(want - mPoolHeld)) {
      cout << "[TLS][ERR] handshake memory exhausted: " << (unsigned long)n << " bytes refused" << endl;
      // mPoolHeld still has the old amount, which is what the destructor must return. Nothing of
      // the connection is touched after this call, since the output callback it reaches may
      // destroy the object.
      sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL, "too many handshake bytes buffered");
      return false;
    }
    mPoolHeld = want;
  }
  return !closed;
}

// ---------------------------------------------------------------------------
// Destroy guard

DestroyGuard::DestroyGuard(TlsConnection& c) : mConn(&c), mPrev(c.destroyedFlag) { c.destroyedFlag = &mDestroyed; }

// Guards nest like the calls that hold them, and the connection knows just the innermost flag. If
// it was destroyed, the news is passed outward to the next guard; if it lives, that guard's flag
// is put back. This works as long as guards are locals that end in reverse order.
DestroyGuard::~DestroyGuard() {
  if (mDestroyed) {
    if (mPrev) *mPrev = true;
  } else {
    mConn->destroyedFlag = mPrev;
  }
}

// ---------------------------------------------------------------------------
// Connection

TlsConnection::TlsConnection(Side s, std::shared_ptr<const TlsConfig> c, OutputCallback out, DataCallback data)
    : side(s), conf(std::move(c)), mOutputCallback(std::move(out)), mDataCallback(std::move(data)) {
  mOut.reserve(RECORD_BUFFER_SIZE + DTLS_HEADER_SIZE);
}

TlsConnection::~TlsConnection() {
  // Tells the innermost guard on the stack that its caller must not touch members any more.
  if (destroyedFlag) *destroyedFlag = true;
  if (mPoolHeld && conf->handshakePool) conf->handshakePool->give(mPoolHeld);
  secureWipe(masterSecret, sizeof(masterSecret));
  // Records are decrypted in place, so the input buffers can hold plaintext as well as ciphertext.
  if (mIn) secureWipe(mIn.get(), mInEnd);
  secureWipe(mHsIn.data(), mHsIn.size());
  secureWipe(mScratch.data(), mScratch.size());
}

// A text given with the alert takes precedence over the general text of the code.
string TlsConnection::errorString() const {
  if (!errorText.empty()) return errorText;
  return string(errorCodeText(errorCode));
}

uint32_t TlsConnection::retransmitDeadline() const { return dtls ? dtls->retransmitDeadline() : 0; }

void TlsConnection::onRetransmitTimer() {
  if (dtls && !closed) dtls->onRetransmitTimer();
}

// ---- receiving ----

void TlsConnection::feed(const uint8_t* data, size_t n) {
  if (closed || n == 0) return;
  if (isDatagram())
    feedDatagram(data, n);
  else
    feedStream(data, n);
}

// Moves the unread bytes to the front: with start 100 and end 130, 30 bytes move to offset 0 and
// the end becomes 30. Pointers into the buffer from earlier records, such as a payload given to
// the data callback, are not valid afterwards.
void TlsConnection::compactInput() {
  if (mInStart == mInEnd) {
    mInStart = mInEnd = 0;
    return;
  }
  // At most one partial record is left in front.
  if (mInStart > 0) {
    memmove(mIn.get(), mIn.get() + mInStart, mInEnd - mInStart);
    mInEnd -= mInStart;
    mInStart = 0;
  }
}

// Returns a place where n bytes can be written. They do not count as input until mInEnd is
// advanced, which feedRoom does for a caller that reads straight into this place and feedStream
// does for its own copy.
uint8_t* TlsConnection::inputRoom(size_t n) {
  compactInput();
  // Grown to what is asked for, and given back once far larger than that
  // (a bulk transfer's room is not kept for an idle connection).
  const size_t need = mInEnd + n;
  if (mInSize - mInEnd < n || (mInSize > 4 * need && mInSize > 4 * RECORD_BUFFER_SIZE)) {
    size_t want = need;
    if (want < RECORD_BUFFER_SIZE + DTLS_HEADER_SIZE) want = RECORD_BUFFER_SIZE + DTLS_HEADER_SIZE;
    // Doubling applies just when the buffer is too small. Growing from 40000 to a need of 50000
    // gives 80000, if the minimum above is lower; when an oversized buffer is given back, mInSize
    // is not below need and the smaller size stands.
    if (want < 2 * mInSize && mInSize < need) want = 2 * mInSize;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[want]);
    if (mInEnd) {
      memcpy(grown.get(), mIn.get(), mInEnd);
      secureWipe(mIn.get(), mInEnd);
    }
    mIn = std::move(grown);
    mInSize = want;
  }
  return mIn.get() + mInEnd;
}

void TlsConnection::feedRoom(size_t k) {
  if (closed || k == 0 || isDatagram()) return;
  // A count larger than the room handed out is cut to it, so mInEnd cannot pass the end of the
  // buffer.
  if (k > mInSize - mInEnd) k = mInSize - mInEnd;
  mInEnd += k;
  processInput();
}

void TlsConnection::feedStream(const uint8_t* data, size_t n) {
  // inputRoom may move the old bytes and change mInEnd, so it has to run before the end is
  // advanced.
  memcpy(inputRoom(n), data, n);
  mInEnd += n;
  processInput();
}

void TlsConnection::processInput() {
  // Handling a record can run the data or output callback, and either may destroy the connection.
  DestroyGuard guard(*this);
  while (!closed) {
    const size_t avail = mInEnd - mInStart;
    if (avail < TLS_HEADER_SIZE) break;
    uint8_t* h = mIn.get() + mInStart;
    // Length is in bytes 3 and 4 of the header: 0x01 0x2C means 300, so 305 bytes must be there
    // before the record is handled.
    const size_t len = (size_t(h[3]) << 8) | h[4];
    // Tested before the body has arrived, so the buffer never waits for an oversized record to
    // fill.
    if (len > TLS_MAX_RECORD) {
      cout << "[TLS][WARN] too big record: " << (unsigned long)len << endl;
      sendAlert(ALERT_RECORD_OVERFLOW, TLS_ERR_RECORD_OVERFLOW);
      return;
    }
    if (avail < len + TLS_HEADER_SIZE) break;
    // Per-record trace: written with the next flush.
    char version[8];
    cout << "[RECORD][TLS] type: ";
    traceContentType(h[0]);
    cout << ", version: " << hex16((h[1] << 8) | h[2], version) << ", len: " << (unsigned long)len << '\n';
    // The record counts as consumed before it is handled, because afterwards the members may no
    // longer exist.
    mInStart += len + TLS_HEADER_SIZE;
    processRecord(h[0], 0, 0, h + TLS_HEADER_SIZE, len);
    if (guard.destroyed()) return;
  }
  // The processed bytes stay until the next input: what the data callback
  // was handed is still there for the caller to write out.
}

void TlsConnection::feedDatagram(const uint8_t* data, size_t n) {
  DestroyGuard guard(*this);
  size_t off = 0;
  // More than 12 bytes means a whole 13-byte header. The subtraction cannot wrap, since off
  // advances only over records already found to fit in n. A datagram may carry several records.
  while (!closed && n - off > 12) {
    const uint8_t* h = data + off;
    const size_t len = (size_t(h[11]) << 8) | h[12];
    if (len > DTLS_MAX_RECORD) {
      cout << "[TLS][WARN] too big record: " << (unsigned long)len << endl;
      sendAlert(ALERT_RECORD_OVERFLOW, TLS_ERR_RECORD_OVERFLOW);
      return;
    }
    if (n - off < len + DTLS_HEADER_SIZE) return;  // the rest of the datagram is lost
    // Header bytes 3 and 4 are the epoch, bytes 5 to 10 the 48-bit sequence number.
    const uint16_t epoch = uint16_t((h[3] << 8) | h[4]);
    uint64_t seq = 0;
    for (int i = 5; i < 11; ++i) seq = (seq << 8) | h[i];
    cout << "[RECORD][DTLS] type: ";
    traceContentType(h[0]);
    cout << ", epoch: " << unsigned(epoch)
         << ", seq: " << (unsigned long long)seq << ", len: " << (unsigned long)len << '\n';
    mScratch.clear();
    // Decryption writes over its input, and the caller's datagram is const, so each record is
    // worked on in a copy.
    mScratch.insert(mScratch.end(), h + DTLS_HEADER_SIZE, h + DTLS_HEADER_SIZE + len);
    processRecord(h[0], epoch, seq, mScratch.data(), len);
    if (guard.destroyed()) return;
    off += len + DTLS_HEADER_SIZE;
  }
}

// Decrypts in place, points plain at the result inside frag and returns its length, or -1. After
// -1 a stream connection has been closed with an alert, while a datagram connection goes on
// without the record, except when there is no read cipher.
long TlsConnection::decryptRecord(uint8_t type, uint16_t epoch, uint64_t seq, uint8_t* frag, size_t n,
                                  uint8_t** plain) {
  const bool dgram = isDatagram();
  if (!readCipher) {
    sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
    return -1;
  }
  const size_t ex = keys.explicitLength;
  // A datagram peer's bad records are dropped: anyone who can send to the
  // socket could otherwise end the session with one forged datagram.
  if (n < ex) {
    cout << "[TLS][WARN] too small encrypted record" << endl;
    if (!dgram) sendAlert(ALERT_BAD_RECORD_MAC, TLS_ERR_SMALL_RECORD);
    return -1;
  }
  const bool gcm = keys.mode == MODE_GCM;
  // GCM ends with a 16-byte tag; without this test the length put into ad below would wrap.
  if (gcm && n - ex < 16) {
    cout << "[TLS][WARN] too small encrypted record" << endl;
    if (!dgram) sendAlert(ALERT_BAD_RECORD_MAC, TLS_ERR_SMALL_PAYLOAD);
    return -1;
  }
  uint8_t ad[13];
  // A stream's sequence number is counted here and never sent, so each record must pass exactly
  // once and in order. DTLS reads it from the header and puts the epoch on top: epoch 1, number 5
  // gives 0x0001000000000005.
  const uint64_t s = dgram ? ((uint64_t(epoch) << 48) | (seq & 0xffffffffffffULL)) : readSeq++;
  put64(ad, s);
  ad[8] = type;
  put16(ad + 9, version);
  // With GCM the plaintext length is known in advance: 40 bytes less 8 explicit and 16 of tag
  // leave 16. In the other modes padding hides it, so the length of the encrypted part goes in.
  put16(ad + 11, unsigned(gcm ? n - ex - 16 : n - ex));

  uint8_t nextIv[16];
  const size_t bs = keys.ivLength;
  const bool chained = !gcm && keys.explicitLength == 0;
  if (gcm) {
    uint8_t nonce[12];
    // Four fixed bytes from the key material and the eight sent with the record form the nonce.
    memcpy(nonce, keys.readIv(), 4);
    memcpy(nonce + 4, frag, 8);
    keys.readNonce = get64(frag);
    readCipher->setIV(nonce, sizeof(nonce));
  } else if (chained) {
    // The last ciphertext block is the IV of the next record. It is saved first because decrypting
    // in place overwrites it.
    if (n >= bs) memcpy(nextIv, frag + n - bs, bs);
    readCipher->setIV(keys.readIv(), bs);
  } else {
    readCipher->setIV(frag, bs);
  }
  long r = readCipher->decrypt(frag + ex, n - ex, ad, sizeof(ad), frag + ex);
  if (r < 0) {
    cout << "[TLS][WARN] decrypt error" << endl;
    if (!dgram) sendAlert(ALERT_BAD_RECORD_MAC, TLS_ERR_DECRYPT);
    return -1;
  }
  if (chained) memcpy(keys.readIv(), nextIv, bs);
  *plain = frag + ex;
  return r;
}

void TlsConnection::processRecord(uint8_t type, uint16_t epoch, uint64_t seq, uint8_t* frag, size_t n) {
  if (closed) return;
  if (type == CT_APP_DATA && !established) {
    sendAlert(ALERT_UNEXPECTED_MESSAGE, TLS_ERR_UNEXPECTED_MESSAGE);
    return;
  }
  const bool dgram = isDatagram();
  bool encrypted = readEncrypted;
  if (dgram) {
    if (!dtls) {
      sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
      return;
    }
    // Asked before decrypting, so a repeated record costs little and has no effect.
    if (!dtls->checkReplay(epoch, seq)) return;
    if (epoch == 1 && !readEncrypted) return;
    if (epoch > 1) return;  // only epochs 0 and 1 exist
    // Application data is only ever sent protected; an epoch-0 copy is forged.
    if (epoch == 0 && type == CT_APP_DATA) return;
    // The epoch decides, not readEncrypted: late or repeated clear handshake records can still
    // arrive after the switch to encryption.
    encrypted = epoch != 0;
    if (!encrypted) dtls->markSeen(0, seq);
  }
  uint8_t* payload = frag;
  size_t len = n;
  if (encrypted) {
    long r = decryptRecord(type, epoch, seq, frag, n, &payload);
    if (r < 0) return;
    len = size_t(r);
    // Marked only once decryption has succeeded; otherwise a forged record could use up the number
    // of a genuine one.
    if (dgram) dtls->markSeen(epoch, seq);
  }
  // Makes the warning limit count warnings in a row: data or handshake bytes in between start it
  // again.
  if (len > 0 && type != CT_ALERT) warningCount = 0;
  // Empty records cost a peer nothing and carry nothing: a stream of them
  // would keep the connection busy for ever. (A DTLS record is a datagram
  // of its own and bad ones are dropped, so it is not counted.)
  if (!dgram) {
    if (len > 0) {
      mEmptyRecords = 0;
    } else if (++mEmptyRecords > MAX_EMPTY_RECORDS) {
      cout << "[TLS][ERR] too many empty records" << endl;
      sendAlert(ALERT_UNEXPECTED_MESSAGE, TLS_ERR_UNEXPECTED_MESSAGE, "too many empty records");
      return;
    }
  }

  switch (type) {
    case CT_ALERT:
      processAlert(payload, len);
      return;
    case CT_CHANGE_CIPHER_SPEC:
      if (len != 1 || payload[0] != 1) {
        sendAlert(ALERT_DECODE_ERROR, TLS_ERR_CCS_STRUCTURE);
        return;
      }
      processChangeCipherSpec();
      return;
    case CT_APP_DATA:
      // Application data shows that the peer has finished its handshake, so the last flight need
      // not be kept for resending.
      if (dgram) dtls->discardFlight();
      // The payload lies in the connection's own buffer, and nothing of the connection is used
      // after the call because the callback may destroy it.
      if (len > 0 && mDataCallback) mDataCallback(payload, len);
      return;
    case CT_HANDSHAKE:
      if (dgram)
        dtls->handshakeRecord(payload, len);
      else
        processHandshakeRecord(payload, len);
      return;
  }
  cout << "[TLS][ERR] Unkown content type" << endl;
  sendAlert(ALERT_UNEXPECTED_MESSAGE, TLS_ERR_UNKNOWN_CONTENT_TYPE);
}

void TlsConnection::processAlert(const uint8_t* p, size_t n) {
  if (n != 2) {
    sendAlert(ALERT_DECODE_ERROR, TLS_ERR_ALERT_STRUCTURE);
    return;
  }
  const uint8_t level = p[0], descr = p[1];
  cout << "[TLS][INF] ALERT received. lvl: " << unsigned(level) << ", descr: " << unsigned(descr) << endl;
  // Any level other than 1 is taken as fatal. The connection closes without an alert in reply.
  if (level != 1) {
    closed = true;
    errorCode = descr == ALERT_HANDSHAKE_FAILURE   ? TLS_ERR_FATAL_ALERT_HANDSHAKE
                : descr == ALERT_PROTOCOL_VERSION ? TLS_ERR_NO_COMMON_VERSION
                                                  : TLS_ERR_FATAL_ALERT;
    return;
  }
  ++warningCount;
  if (warningCount >= 5) {
    sendAlert(ALERT_UNEXPECTED_MESSAGE, TLS_ERR_TOO_MANY_WARNINGS);
    return;
  }
  if (descr == ALERT_CLOSE_NOTIFY) {
    cout << "[TLS][INF] Close notify rcvd" << endl;
    // Answers with a close notify of our own, and sendAlert closes the connection.
    sendAlert(ALERT_CLOSE_NOTIFY, TLS_ERR_CLOSE_NOTIFY);
  }
}

void TlsConnection::processHandshakeRecord(const uint8_t* p, size_t n) {
  DestroyGuard guard(*this);
  // The room grows to what is needed, not geometrically: an incomplete
  // message has its whole size reserved (below), so only bytes beyond it
  // (from the same record) grow the buffer.
  if (mHsIn.size() + n > mHsIn.capacity()) mHsIn.reserve(mHsIn.size() + n);
  mHsIn.insert(mHsIn.end(), p, p + n);
  size_t off = 0;
  size_t held = 0;  // the whole of the message left incomplete at the front
  // A message starts with a type byte and a 24-bit length. One record may hold several messages
  // and one message may span records, so complete ones are handled in turn and the remainder
  // waits.
  while (!closed && mHsIn.size() - off >= 4) {
    const uint8_t* m = mHsIn.data() + off;
    const size_t len = (size_t(m[1]) << 16) | (size_t(m[2]) << 8) | m[3];
    // Checked on the header: a message that is refused is never buffered.
    if (!acceptsHandshake(m[0])) {
      cout << "[TLS][ERR] unexpected handshake message: " << handshakeTypeName(m[0]) << endl;
      sendAlert(ALERT_UNEXPECTED_MESSAGE, TLS_ERR_UNEXPECTED_MESSAGE);
      return;
    }
    if (m[0] == HS_CLIENT_HELLO && len > MAX_CLIENT_HELLO) {
      cout << "[TLS][ERR] too big ClientHello: " << (unsigned long)len << endl;
      sendAlert(ALERT_ILLEGAL_PARAMETER, TLS_ERR_CLIENT_HELLO_TOO_BIG);
      return;
    }
    if (len > maxHandshakeBody(m[0])) {
      cout << "[TLS][ERR] too big handshake message: " << (unsigned long)len << endl;
      sendAlert(ALERT_ILLEGAL_PARAMETER, TLS_ERR_ILLEGAL_PARAMETER);
      return;
    }
    // Say a record brings a complete message of 100 bytes and the first 10 bytes of one with a
    // 300-byte body. off is then 100 and held 304; the 10 bytes move to the front, while 304 are
    // accounted for and reserved.
    if (mHsIn.size() - off < len + 4) {
      held = len + 4;
      break;
    }
    cout << "[TLS][DBG] Hanshake msg rcvd: " << handshakeTypeName(m[0]) << endl;
    bool ok = processHandshake(m, len + 4);
    // Tested before ok and before mHsIn is used again, since both the buffer and the connection
    // may be gone.
    if (guard.destroyed()) return;
    if (!ok) return;
    off += len + 4;
  }
  if (closed) return;
  if (off == mHsIn.size()) {
    mHsIn.clear();
    // The room of a large message is not kept for the life of the session.
    if (mHsIn.capacity() > HANDSHAKE_ALLOWANCE) vector<unsigned char>().swap(mHsIn);
  } else if (off > 0) {
    mHsIn.erase(mHsIn.begin(), mHsIn.begin() + off);
  }
  // The incomplete message is accounted for as a whole once its header is
  // known, and gets room for exactly that (not a doubled buffer).
  if (!holdHandshakeBytes(held ? held : mHsIn.size())) return;
  if (held > mHsIn.capacity()) mHsIn.reserve(held);
}

// ---- sending ----

void TlsConnection::appendRecord(vector<unsigned char>& out, uint8_t type, uint16_t recVersion, uint16_t epoch,
                                 uint64_t seq, const uint8_t* fragment, size_t n) const {
  // Sized for the longer DTLS header of 13 bytes; a stream uses the first 5 and ignores epoch and
  // seq.
  uint8_t h[DTLS_HEADER_SIZE];
  h[0] = type;
  put16(h + 1, recVersion);
  size_t hl;
  if (isDatagram()) {
    put16(h + 3, epoch);
    put48(h + 5, seq);
    put16(h + 11, unsigned(n));
    hl = DTLS_HEADER_SIZE;
  } else {
    put16(h + 3, unsigned(n));
    hl = TLS_HEADER_SIZE;
  }
  out.insert(out.end(), h, h + hl);
  out.insert(out.end(), fragment, fragment + n);
}

// Appends the explicit nonce or IV, if the mode has one, and the ciphertext to out, but no record
// header. When it fails, out has the size it had before.
bool TlsConnection::encryptRecord(uint8_t type, const uint8_t* in, size_t n, vector<unsigned char>& out,
                                  uint64_t* seqUsed) {
  if (!writeCipher) return false;
  uint64_t s;
  if (isDatagram()) {
    if (!dtls) return false;
    uint64_t num = dtls->nextWriteSeq(1) & 0xffffffffffffULL;
    if (seqUsed) *seqUsed = num;
    s = (uint64_t(1) << 48) | num;
  } else {
    s = writeSeq++;
    if (seqUsed) *seqUsed = s;
  }
  uint8_t ad[13];
  put64(ad, s);
  ad[8] = type;
  put16(ad + 9, version);
  put16(ad + 11, unsigned(n));

  const bool gcm = keys.mode == MODE_GCM;
  const size_t ex = keys.explicitLength;
  const size_t bs = keys.ivLength;
  uint8_t iv[16];
  if (gcm) {
    memcpy(iv, keys.writeIv(), 4);
    // The counter goes up with each record because a GCM nonce must not be used twice with one
    // key.
    put64(iv + 4, keys.writeNonce++);
    writeCipher->setIV(iv, 12);
  } else if (ex == 0) {
    writeCipher->setIV(keys.writeIv(), bs);
  } else {
    // A fresh random IV for each record, sent in front of the ciphertext.
    if (!conf->rng->fill(iv, bs)) return false;
    writeCipher->setIV(iv, bs);
  }
  // Kept as an offset because the resize can move the buffer.
  const size_t start = out.size();
  const size_t ctLen = writeCipher->ciphertextLength(n);
  out.resize(start + ex + ctLen);
  uint8_t* dst = out.data() + start;
  if (ex) memcpy(dst, gcm ? iv + 4 : iv, ex);
  if (!writeCipher->encrypt(in, n, ad, sizeof(ad), dst + ex)) {
    out.resize(start);
    return false;
  }
  // Without an explicit IV, records are chained: the last block just written becomes the next IV.
  // With 48 bytes of ciphertext and 16-byte blocks, that is bytes 32 to 47.
  if (!gcm && ex == 0) memcpy(keys.writeIv(), dst + ex + ctLen - bs, bs);
  return true;
}

bool TlsConnection::sendPlainRecord(uint8_t type, const uint8_t* p, size_t n, uint16_t recVersion) {
  // One payload may need several records (large handshake messages, large
  // application writes).
  if (recVersion == 0) recVersion = version;
  size_t off = 0;
  // The body runs at least once, so an empty payload still makes one record. A payload one byte
  // over MAX_PLAINTEXT makes two.
  do {
    const size_t chunk = n - off < MAX_PLAINTEXT ? n - off : MAX_PLAINTEXT;
    const size_t hl = isDatagram() ? DTLS_HEADER_SIZE : TLS_HEADER_SIZE;
    const size_t start = mOut.size();
    uint64_t seq = 0;
    uint16_t epoch = 0;
    if (writeEncrypted) {
      // Leaves a gap for the header, which needs the sequence number and encrypted length that
      // encryptRecord yields. On failure the gap is taken back, so no half record remains in mOut.
      mOut.resize(start + hl);
      if (!encryptRecord(type, p + off, chunk, mOut, &seq)) {
        mOut.resize(start);
        return false;
      }
      epoch = 1;
      const size_t fragLen = mOut.size() - start - hl;
      // Header in front of the fragment written by encryptRecord (the same
      // bytes appendRecord writes).
      uint8_t* h = mOut.data() + start;
      h[0] = type;
      put16(h + 1, recVersion);
      if (isDatagram()) {
        put16(h + 3, epoch);
        put48(h + 5, seq);
        put16(h + 11, unsigned(fragLen));
      } else {
        put16(h + 3, unsigned(fragLen));
      }
    } else {
      if (isDatagram()) {
        if (!dtls) return false;
        seq = dtls->nextWriteSeq(0);
      }
      appendRecord(mOut, type, recVersion, 0, seq, p + off, chunk);
    }
    off += chunk;
  } while (off < n);
  return true;
}

void TlsConnection::queueHandshake(const uint8_t* msg, size_t n, bool addToTranscript, uint16_t recordVersion) {
  if (closed) return;
  // The transcript takes the message without record headers, so how it is split into records does
  // not affect it.
  if (addToTranscript) transcript.add(msg, n);
  const uint16_t recVersion = recordVersion ? recordVersion : version;
  if (isDatagram()) {
    // DTLS stores the message as part of a flight instead of writing to mOut, so that the flight
    // can be sent again; flush starts the sending.
    if (dtls) dtls->queueFlightRecord(CT_HANDSHAKE, msg, n, recVersion);
    return;
  }
  if (!sendPlainRecord(CT_HANDSHAKE, msg, n, recVersion)) {
    closed = true;
    errorCode = TLS_ERR_INTERNAL;
  }
}

void TlsConnection::queueChangeCipherSpec() {
  if (closed) return;
  static const uint8_t one = 1;
  if (isDatagram()) {
    if (dtls) dtls->queueFlightRecord(CT_CHANGE_CIPHER_SPEC, &one, 1, version);
  } else if (!sendPlainRecord(CT_CHANGE_CIPHER_SPEC, &one, 1)) {
    closed = true;
    errorCode = TLS_ERR_INTERNAL;
    return;
  }
  // Set after the record is queued: the change-cipher-spec itself goes out under the old state,
  // and what follows is encrypted.
  writeEncrypted = true;
}

bool TlsConnection::sendData(const uint8_t* data, size_t n) {
  if (closed || !established) return false;
  // sendPlainRecord would make an empty record here, so an empty write ends early as a success.
  if (n == 0) return true;
  if (!sendPlainRecord(CT_APP_DATA, data, n)) {
    closed = true;
    errorCode = TLS_ERR_INTERNAL;
    return false;
  }
  flush();
  return true;
}

void TlsConnection::sendAlert(uint8_t description, uint32_t code, const string& text) {
  if (closed) return;
  // Set before anything is sent, so a nested call from the output callback returns at once and the
  // first error stays recorded. sendPlainRecord does not look at closed, so the alert still goes
  // out.
  closed = true;
  errorCode = code;
  errorText = text;
  const uint8_t level = description == ALERT_CLOSE_NOTIFY ? 1 : 2;
  // Affects only the log; the level was already chosen above.
  switch (description) {
    case 0:
    case 20:
    case 40:
    case 47:
    case 48:
    case 50:
    case 51:
    case 70:
      break;
    default:
      cout << "[TLS][WARN] Set level for alert" << endl;
  }
  cout << "[TLS][INF] ALERT sent. lvl: " << unsigned(level) << ", descr: " << unsigned(description) << endl;
  const uint8_t alert[2] = {level, description};
  if (!sendPlainRecord(CT_ALERT, alert, sizeof(alert))) return;
  flush();
}

void TlsConnection::flush() {
  // Records waiting in mOut, such as alerts and application data, go first for datagrams too. The
  // DTLS flight is sent only when mOut is empty.
  if (!isDatagram() || !mOut.empty()) {
    if (mOut.empty() || !mOutputCallback) return;
    DestroyGuard guard(*this);
    mOutputCallback(mOut.data(), mOut.size());
    // The callback may have destroyed the connection, and mOut with it.
    if (guard.destroyed()) return;
    mOut.clear();
    return;
  }
  if (dtls) dtls->sendFlight();
}

}  // namespace qtls
