// The records that the conntrack sync master and backup exchange over UDP:
// an 8-byte header {version 2 and type, TLV count, length, sequence}, TLVs
// {type, value byte, length} holding big-endian attributes, and a CRC-32
// trailer. Size probes carry only a length and no checksum.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "services/vrrp/ct_netlink_attr.h"

namespace vrrp {

constexpr unsigned kCtsyncPort = 8275;

enum RecordType : unsigned {
  REC_CONTROL = 0, REC_DATA = 1, REC_DATA_ACK = 2, REC_ACK = 3, REC_NACK = 4, REC_POLL = 5, REC_PROBE = 15
};
enum TlvType : unsigned {
  TLV_CT_NEW = 1, TLV_CT_UPDATE = 2, TLV_CT_DELETE = 3, TLV_EXP_NEW = 4, TLV_EXP_UPDATE = 5,
  TLV_EXP_DELETE = 6, TLV_HELLO = 7, TLV_INIT_DONE = 8, TLV_PARAMS = 9, TLV_RESYNC = 10,
  TLV_HELLO_ANSWER = 11, TLV_READY = 12, TLV_END = 13
};
constexpr unsigned kMaxTlvs = 255;

uint32_t crc32Of(const uint8_t* p, size_t n);

// Writes one record at the end of a network-order builder.
class RecordWriter {
 public:
  explicit RecordWriter(AttrBuilder& b) : mB(b) {}
  // Starts a record (the builder is emptied first).
  bool begin(unsigned type, uint32_t seq);
  // Opens a TLV; its attributes are then put on the builder at top level.
  bool beginTlv(unsigned type, unsigned value = 0);
  // Takes the last TLV out again (count, length, bytes).
  void dropLastTlv();
  unsigned count() const;
  // Header, TLVs so far, and the trailer still to come.
  size_t lengthWithTrailer() const { return mB.size() - mStart + 4; }
  // Closes the last TLV, appends the trailer and stores the CRC. False when
  // the builder ran out of room.
  bool finish();
  const uint8_t* data() const { return mB.data() + mStart; }
  size_t size() const { return mB.size() - mStart; }

 private:
  void closeTlv();

  AttrBuilder& mB;
  size_t mStart = 0;
  size_t mTlv = 0;  // offset of the open TLV, 0 when none
};

// A whole record built in one go: header, optional TLVs with no attributes
// and the CRC (acknowledgements, negative acknowledgements, polls).
size_t buildSimpleRecord(uint8_t* out, size_t cap, unsigned type, uint32_t seq);
// A size probe of `len` bytes.
void buildProbe(uint8_t* out, size_t len);

struct RecordHeader {
  unsigned type = 0, count = 0;
  size_t len = 0;
  uint32_t seq = 0;
};

// The backup's check: at least 8 bytes and the record length present,
// version 2, length not 0; a probe is then valid, any other record needs at
// least 12 bytes and a matching CRC-32. 0 when valid, else -1 (bad record)
// or -2 (more bytes needed).
int checkRecord(const uint8_t* p, size_t n, RecordHeader* h);
// The master's check: version 2, length at least 12 and within n.
bool checkRecordLoose(const uint8_t* p, size_t n, RecordHeader* h);

struct Tlv {
  unsigned type = 0, value = 0;
  const uint8_t* attrs = nullptr;  // after the 4-byte TLV header
  size_t len = 0;
};

// Walks the TLVs of a checked record: from offset 8 to the trailer; a TLV
// whose header or length does not fit, or whose type is 13 or more, ends it.
class TlvIter {
 public:
  TlvIter(const uint8_t* rec, size_t recLen);
  bool next(Tlv* t);

 private:
  const uint8_t* mP;
  size_t mOff, mEnd;
};

}  // namespace vrrp
