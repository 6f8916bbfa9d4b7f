// The BER subset that SNMP uses: InStream reads one received message,
// OutStream writes one, back-patching sequence lengths on close. Both carry
// the SNMPv3 header (V3Params) and the positions the v3 security step needs.
//
// Lengths: definite only, up to four length bytes. Values: INTEGER (32 bits),
// the unsigned 32-bit application types, Counter64, OCTET STRING, OBJECT
// IDENTIFIER, NULL and the exception values. Readers never trust a length:
// content that runs past the data or past the enclosing sequence fails the
// read. Diagnostics go to cout, prefixed "SNMP InStream: " / "SNMP OutStream: ".
#pragma once

#include <stdint.h>

#include "core/ostream.h"
#include "core/string.h"
#include "core/vector.h"
#include "services/snmp/oid.h"

namespace ber {
enum : unsigned char {
  INTEGER = 0x02,
  OCTETS = 0x04,
  NUL = 0x05,
  OBJECT_ID = 0x06,
  SEQUENCE = 0x30,
  IPADDRESS = 0x40,
  COUNTER32 = 0x41,
  GAUGE32 = 0x42,
  TIMETICKS = 0x43,
  OPAQUE = 0x44,
  COUNTER64 = 0x46,
  NO_SUCH_OBJECT = 0x80,
  NO_SUCH_INSTANCE = 0x81,
  END_OF_MIB_VIEW = 0x82,
  PDU_GET = 0xA0,
  PDU_GETNEXT = 0xA1,
  PDU_RESPONSE = 0xA2,
  PDU_SET = 0xA3,
  PDU_TRAP1 = 0xA4,
  PDU_GETBULK = 0xA5,
  PDU_INFORM = 0xA6,
  PDU_TRAP2 = 0xA7,
  PDU_REPORT = 0xA8,
};

// Content decoders, shared by the reader and by code that holds a value's
// raw content (a SET's new value).
// INTEGER into 32 bits: up to 4 bytes sign-extended, or 5 bytes whose first
// is 0; 0 bytes read as 0.
bool decodeU32(const unsigned char* p, unsigned len, uint32_t& v);
// Up to 8 bytes, or 9 whose first is 0 (a value with bit 63 set).
bool decodeU64(const unsigned char* p, unsigned len, uint64_t& v);
// Base-128 sub-identifiers; the first one holds the first two arcs
// (0..39 -> 0.x, 40..79 -> 1.x, 80 and more -> 2.x). A sub-identifier above
// 32 bits or a group still open at the end fails. Empty content reads 0.0.
bool decodeOid(const unsigned char* p, unsigned len, Oid& out);
}  // namespace ber

// The SNMPv3 message header fields, as read from a request and echoed in
// its reply.
struct V3Params {
  uint32_t msgID = 0;
  uint32_t msgMaxSize = 0;
  string msgFlags;  // exactly one byte: 1 auth, 2 priv, 4 reportable
  uint32_t msgSecurityModel = 3;
  string engineID;
  uint32_t engineBoots = 0;
  uint32_t engineTime = 0;
  string userName;
  string authParams;
  unsigned authOffset = 0;  // offset of authParams' value in the whole message
  string privParams;
  string contextEngineID;
  string contextName;

  unsigned flags() const { return msgFlags.size() == 1 ? (unsigned char)msgFlags[0] : 0; }
};

class InStream {
 public:
  InStream(const unsigned char* data, unsigned len);
  explicit InStream(const vector<unsigned char>& bytes);

  unsigned pos() const { return pos_; }
  unsigned size() const { return unsigned(buf_.size()); }
  const vector<unsigned char>& bytes() const { return buf_; }
  // The tag at the read position, -1 at the end of the data.
  int peekTag() const { return pos_ < buf_.size() ? buf_[pos_] : -1; }
  // True at the end of the data or of the innermost open sequence.
  bool atEnd() const;

  // Reads a tag and its length and checks the content fits; on success the
  // position is at the content. -1 on failure.
  int enterSeq();
  // Skips to the end of the innermost sequence and closes it.
  void exitSeq();
  unsigned depth() const { return unsigned(seqEnd_.size()); }

  bool readU32(uint32_t& v);
  bool readU64(uint64_t& v);
  bool readString(string& out);
  bool readOid(Oid& out);
  // Any value: its tag and content, the position moves past it.
  bool readAny(unsigned char& tag, const unsigned char*& content, unsigned& len);

  // The message version (enters the message sequence on first use): 0..3,
  // -1 when unreadable or above 3.
  int getVersion();
  // After the version: msgGlobalData and msgSecurityParameters; for a
  // noAuthNoPriv message also the scoped PDU's context fields. Sets level().
  bool readV3Header(V3Params& p);
  // Enters the scoped PDU and reads contextEngineID and contextName.
  bool readScopedHeader(V3Params& p);
  unsigned level() const { return level_; }

  // Replaces the bytes from `from` on with `plain` and continues reading at
  // `from` (the decrypted scoped PDU); open sequences end where the new
  // data ends.
  void replaceTail(unsigned from, const vector<unsigned char>& plain);

  // Two hex digits and a blank per byte, a new line after 16 and at the end.
  static void hexDump(ostream& os, const unsigned char* p, unsigned len);

 private:
  // Tag, length and bounds; `len` is the content length.
  bool header(unsigned& len);
  int readLength();
  bool checkBounds(long len);

  vector<unsigned char> buf_;
  unsigned pos_ = 0;
  vector<unsigned> seqEnd_;
  int version_ = -2;  // -2: not read yet
  unsigned level_ = 0;
};

class OutStream {
 public:
  vector<unsigned char> bytes;
  unsigned level = 0;         // v3 security level of the message written
  unsigned authOffset = 0;    // offset of the authentication parameters' value
  unsigned scopedOffset = 0;  // offset where the scoped PDU starts

  unsigned size() const { return unsigned(bytes.size()); }
  unsigned depth() const { return unsigned(open_.size()); }
  // Empty again, as a new writer, keeping the blocks it has.
  void reset() {
    bytes.clear();
    level = 0;
    authOffset = 0;
    scopedOffset = 0;
    open_.clear();
  }

  void enterSeq(unsigned char tag = ber::SEQUENCE);
  // Closes the innermost sequence and returns its content length; lengths of
  // any size up to four length bytes are written.
  unsigned exitSeq();
  // Cuts the output back to `n` bytes (n must not lie before an open
  // sequence's start).
  void truncate(unsigned n);

  void writeLength(unsigned n);
  // INTEGER (tag 2) as a signed 32-bit number; the other tags (Counter32,
  // Gauge32, TimeTicks) as an unsigned one; both in the fewest bytes.
  void writeInt(uint32_t v, unsigned char tag = ber::INTEGER);
  void writeU64(uint64_t v, unsigned char tag = ber::COUNTER64);
  void writeBytes(const void* data, unsigned len, unsigned char tag = ber::OCTETS);
  void writeString(const string& s, unsigned char tag = ber::OCTETS) { writeBytes(s.data(), s.size(), tag); }
  // False (nothing written) for an OID that BER cannot hold: fewer than two
  // sub-identifiers, a first one above 2, or a second of 40 or more under 0 or 1.
  bool writeOid(const Oid& oid, unsigned char tag = ber::OBJECT_ID);
  void writeEmpty(unsigned char tag) { writeBytes(nullptr, 0, tag); }
  // Header of a v3 message (the caller has opened the message sequence and
  // written the version): msgGlobalData, msgSecurityParameters, and the
  // opened scoped PDU with its context fields (the caller closes it).
  void writeV3Header(const V3Params& p);

 private:
  void shiftOffsets(unsigned at, unsigned by);
  vector<unsigned> open_;  // offset just after each open sequence's length byte
};
