// Handshake memory: the pool shared by the connections of a process and a
// connection's account of what it holds.
#include "core/iostream.h"
#include "services/kestrad/include/qtls/tls.h"

namespace qtls {

bool HandshakePool::take(size_t n) {
  if (n > mLimit - mUsed) return false;
  mUsed += n;
  return true;
}

void HandshakePool::give(size_t n) { mUsed = n > mUsed ? 0 : mUsed - n; }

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
      sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL, "too many handshake bytes buffered");
      return false;
    }
    mPoolHeld = want;
  }
  return !closed;
}

}  // namespace qtls
