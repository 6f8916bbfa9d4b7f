// DTLS transport of a datagram connection: replay windows, handshake
// fragment reassembly, the flight buffer cut into datagrams of at most 1232
// bytes, retransmission with a doubling interval, and the HelloVerifyRequest
// cookie of the server.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "core/addr.h"
#include "core/vector.h"
#include "services/kestrad/include/qtls/handshake_msgs.h"
#include "services/kestrad/include/qtls/tls.h"

namespace qtls {

enum : size_t {
  DTLS_DATAGRAM_BUDGET = 1232,  // bytes of one datagram of a flight
  DTLS_FRAGMENT_OVERHEAD = 25,  // record header (13) and handshake header (12)
  DTLS_MAX_FRAGMENTS = 100,
  DTLS_COOKIE_SIZE = 20,
};

enum : uint32_t {
  DTLS_INITIAL_INTERVAL = 100,  // jiffies: one second
  DTLS_MAX_INTERVAL = 6000,     // one minute
};

class DtlsFlightTransport : public DtlsTransport {
 public:
  // `out` is the connection's output callback (it lives as long as the
  // connection, which owns this transport).
  DtlsFlightTransport(TlsConnection& conn, const TlsConnection::OutputCallback* out);

  bool checkReplay(uint16_t epoch, uint64_t seq) override;
  void markSeen(uint16_t epoch, uint64_t seq) override;
  void handshakeRecord(const uint8_t* payload, size_t n) override;
  void queueFlightRecord(uint8_t type, const uint8_t* data, size_t n, uint16_t recordVersion) override;
  void sendFlight() override;
  void discardFlight() override;
  uint64_t nextWriteSeq(uint16_t epoch) override;
  void resetFlight() override;
  uint32_t retransmitDeadline() const override { return mDeadline; }
  void onRetransmitTimer() override;

  // message_seq of the next handshake message built; increments it.
  uint16_t takeMessageSeq() { return mSendMessageSeq++; }
  uint16_t expectedMessageSeq() const { return mExpectedMessageSeq; }
  uint32_t retransmitInterval() const { return mInterval; }
  size_t fragmentCount() const { return mFragments.size(); }
  size_t flightSize() const { return mFlight.size(); }

 private:
  struct Fragment {
    uint16_t seq;
    uint32_t offset;
    uint32_t length;
  };
  struct Pending {
    uint16_t seq;
    vector<unsigned char> msg;  // whole-message header and room for the body
  };
  struct FlightRecord {
    uint8_t type;
    uint16_t version;
    vector<unsigned char> data;  // handshake message (12-byte header and body) or the CCS byte
  };
  struct Window {
    uint64_t start = 0;   // lowest number covered
    uint64_t bitmap = 0;  // bit 63 - (n - start) stands for number n
  };

  bool fragmentIntake(const uint8_t* p, size_t n);
  bool completeExpected();
  Pending* findPending(uint16_t seq);
  // Bytes of the messages being reassembled.
  size_t pendingBytes() const;
  // Hands a datagram to the output callback; false when the connection
  // went away meanwhile.
  bool emit(vector<unsigned char>& datagram);
  bool handshakeDone() const { return mConn.established; }

  TlsConnection& mConn;
  const TlsConnection::OutputCallback* mOut;
  uint16_t mSendMessageSeq = 0;
  uint16_t mExpectedMessageSeq = 0;
  vector<Pending> mPending;
  vector<Fragment> mFragments;  // sorted by seq, then offset
  vector<FlightRecord> mFlight;
  uint64_t mWriteSeq[2] = {0, 0};
  uint32_t mDeadline = 0;
  uint32_t mInterval = DTLS_INITIAL_INTERVAL;
  Window mWindows[2];
};

std::unique_ptr<DtlsTransport> newDtlsTransport(TlsConnection& conn, const TlsConnection::OutputCallback* out);

// The transport of a datagram connection (the connection must be one).
inline DtlsFlightTransport& dtlsOf(TlsConnection& conn) { return static_cast<DtlsFlightTransport&>(*conn.dtls); }

// Cookie of a ClientHello for the HelloVerifyRequest: a MAC under a secret
// of this process over the client's random and address.
void dtlsCookie(const uint8_t* clientRandom, const IPAddr6& peer, uint8_t out[DTLS_COOKIE_SIZE]);
bool dtlsCookieValid(const vector<unsigned char>& cookie, const uint8_t* clientRandom, const IPAddr6& peer);

// True when jiffy value `now` has reached `deadline` (with wrap-around).
inline bool jiffiesReached(uint32_t now, uint32_t deadline) { return now - deadline < 0x80000000u; }

}  // namespace qtls
