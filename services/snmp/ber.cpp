/*
 * Turns SNMP messages from bytes into values and back. Reading keeps a private copy of the
 * message, one cursor and a stack of sequence ends; a typed read passes header() for the length
 * and bounds checks, moves the cursor past the content and then decodes it. Writing appends to one
 * byte vector, where a sequence opens with a placeholder length that is filled in or widened on
 * closing, innermost first. getVersion() has to run before readV3Header(), since it opens the
 * message sequence. Both directions record offsets into the whole message for the v3 security
 * step.
 */
#include "services/snmp/ber.h"

#include <string.h>

#include "core/iostream.h"

static const char kIn[] = "SNMP InStream: ";
static const char kOut[] = "SNMP OutStream: ";

namespace ber {

// v is set only on success. An unsigned value with bit 31 set needs the five-byte form: 00 FF FF
// FF FF gives 0xffffffff.
bool decodeU32(const unsigned char* p, unsigned len, uint32_t& v) {
  if (len > 5) {
    cout << kIn << "I don't support such large integers" << endl;
    return false;
  }
  if (len == 5) {
    if (p[0] != 0) {
      cout << kIn << "I don't support such large integers 2" << endl;
      return false;
    }
    ++p;
    --len;
    uint32_t r = 0;
    for (unsigned i = 0; i < len; ++i) r = (r << 8) | p[i];
    v = r;
    return true;
  }
  if (len == 0) {
    v = 0;
    return true;
  }
  // Starting from all ones makes the shifts sign-extend: the single byte FE gives 0xfffffffe (-2),
  // while 00 80 starts from 0 and gives 128. Four bytes push the fill out entirely.
  uint32_t r = (p[0] & 0x80) ? 0xffffffffu : 0;
  for (unsigned i = 0; i < len; ++i) r = (r << 8) | p[i];
  v = r;
  return true;
}

bool decodeU64(const unsigned char* p, unsigned len, uint64_t& v) {
  // Dropping the zero leaves eight bytes, so the size check below still rejects nine bytes that
  // start with anything else.
  if (len == 9 && p[0] == 0) {
    ++p;
    --len;
  }
  if (len > 8) {
    cout << kIn << "invalid counter64 size" << endl;
    return false;
  }
  // Unlike decodeU32, short content is not sign-extended: the single byte FF gives 255.
  uint64_t r = 0;
  for (unsigned i = 0; i < len; ++i) r = (r << 8) | p[i];
  v = r;
  return true;
}

bool decodeOid(const unsigned char* p, unsigned len, Oid& out) {
  out.ids.clear();
  out.access = Oid::ACC_DEFAULT;
  if (len == 0) {
    out.ids.push_back(0);
    out.ids.push_back(0);
    return true;
  }
  // v gathers seven bits per byte, and open tells whether a sub-identifier has begun but not
  // ended. For 2B 06 01 the first group is 43, which gives 1.3, and the result is 1.3.6.1.
  uint64_t v = 0;
  bool open = false;
  bool first = true;
  for (unsigned i = 0; i < len; ++i) {
    // Only the first byte of a group is tested, because 80 is valid further on, as in 81 80 00 for
    // 16384.
    if (!open && p[i] == 0x80) {
      // A leading 0x80 pads a group; X.690 forbids it.
      cout << kIn << "malformed oid" << endl;
      return false;
    }
    v = (v << 7) | (p[i] & 0x7f);
    // The first group may exceed 32 bits by 80, since 80 is subtracted from it under arc 2 and the
    // rest then fits. Testing after each byte also keeps v from overflowing 64 bits.
    if (v > 0xffffffffull + (first ? 80 : 0)) {
      cout << kIn << "oid sub-identifier too large" << endl;
      return false;
    }
    if (p[i] & 0x80) {
      open = true;
      continue;
    }
    open = false;
    if (first) {
      if (v < 40) {
        out.ids.push_back(0);
        out.ids.push_back(uint32_t(v));
      } else if (v < 80) {
        out.ids.push_back(1);
        out.ids.push_back(uint32_t(v - 40));
      } else {
        out.ids.push_back(2);
        out.ids.push_back(uint32_t(v - 80));
      }
      first = false;
    } else {
      out.ids.push_back(uint32_t(v));
    }
    v = 0;
  }
  if (open) {
    cout << kIn << "malformed oid" << endl;
    out.ids.clear();
    return false;
  }
  return true;
}

}  // namespace ber

// --- InStream ---------------------------------------------------------------

InStream::InStream(const unsigned char* data, unsigned len) : buf_(data, data + len) {}
InStream::InStream(const vector<unsigned char>& bytes) : buf_(bytes) {}

bool InStream::atEnd() const {
  if (pos_ >= buf_.size()) return true;
  return !seqEnd_.empty() && pos_ >= seqEnd_.back();
}

// Moves past the length bytes and returns the length, or -1 on failure. For 82 01 0A the first
// byte announces two more, and the result is 1 * 256 + 10 = 266.
int InStream::readLength() {
  if (pos_ >= buf_.size()) return -1;
  unsigned char b = buf_[pos_++];
  if (b < 0x80) return b;
  if (b == 0x80) {
    cout << kIn << "we don't support indefinite lengths" << endl;
    return -1;
  }
  unsigned n = b & 0x7f;
  if (n > 4) {
    cout << kIn << "we can't support data lengths that long" << endl;
    return -1;
  }
  if (buf_.size() - pos_ < n) return -1;
  uint64_t len = 0;
  for (unsigned i = 0; i < n; ++i) len = (len << 8) | buf_[pos_++];
  // Keeps the result within int, so that a negative value can only mean failure.
  if (len > 0x7fffffff) return -1;
  return int(len);
}

// A negative len is readLength's failure passed straight on, which is why header() does not test
// for it separately.
bool InStream::checkBounds(long len) {
  if (len < 0) return false;
  if (size_t(len) > buf_.size() - pos_) {
    cout << "asn after end, len " << len << endl;
    return false;
  }
  // The innermost end is enough to test, because a sequence is entered only if its length fits the
  // one around it.
  if (!seqEnd_.empty() && pos_ + size_t(len) > seqEnd_.back()) {
    cout << "asn exceeds seq, len " << len << " > seq " << seqEnd_.back() << " , ptr " << pos_ << endl;
    return false;
  }
  return true;
}

// On success the cursor is at the first content byte and the caller has to move it on by len. On
// failure it may already be past the tag and length, so the same read cannot be repeated.
bool InStream::header(unsigned& len) {
  if (pos_ >= buf_.size()) return false;
  if (!seqEnd_.empty() && pos_ >= seqEnd_.back()) return false;
  ++pos_;  // the tag is the caller's business
  int l = readLength();
  if (!checkBounds(l)) return false;
  len = unsigned(l);
  return true;
}

int InStream::enterSeq() {
  unsigned len = 0;
  if (!header(len)) {
    // A failed entry still pushes an end, at the current position. The sequence then reads as
    // empty, and a later exitSeq stays paired with this call.
    seqEnd_.push_back(pos_ < buf_.size() ? pos_ : unsigned(buf_.size()));
    return -1;
  }
  seqEnd_.push_back(pos_ + len);
  return int(len);
}

void InStream::exitSeq() {
  if (seqEnd_.empty()) {
    cout << kIn << "exitSeq when seqEndp is empty!" << endl;
    return;
  }
  pos_ = seqEnd_.back();
  seqEnd_.pop_back();
}

bool InStream::readU32(uint32_t& v) {
  unsigned len;
  if (!header(len)) return false;
  const unsigned char* p = buf_.data() + pos_;
  // The cursor moves on before decoding, so a value that does not decode is still stepped over.
  pos_ += len;
  return ber::decodeU32(p, len, v);
}

bool InStream::readU64(uint64_t& v) {
  unsigned len;
  if (!header(len)) return false;
  const unsigned char* p = buf_.data() + pos_;
  pos_ += len;
  return ber::decodeU64(p, len, v);
}

bool InStream::readString(string& out) {
  unsigned len;
  if (!header(len)) return false;
  out.assign(reinterpret_cast<const char*>(buf_.data() + pos_), len);
  pos_ += len;
  return true;
}

bool InStream::readOid(Oid& out) {
  unsigned len;
  if (!header(len)) return false;
  const unsigned char* p = buf_.data() + pos_;
  pos_ += len;
  return ber::decodeOid(p, len, out);
}

bool InStream::readAny(unsigned char& tag, const unsigned char*& content, unsigned& len) {
  if (pos_ >= buf_.size()) return false;
  tag = buf_[pos_];
  if (!header(len)) return false;
  // This points into buf_ and is not a copy; it stops being valid once replaceTail changes the
  // buffer or the stream is destroyed.
  content = buf_.data() + pos_;
  pos_ += len;
  return true;
}

// The result is kept, failure included, because reading it moves the cursor. The message sequence
// stays open afterwards, so the following reads happen inside it.
int InStream::getVersion() {
  if (version_ != -2) return version_;
  uint32_t v = 0;
  if (enterSeq() < 0 || !readU32(v) || v > 3)
    version_ = -1;
  else
    version_ = int(v);
  return version_;
}

bool InStream::readV3Header(V3Params& p) {
  if (enterSeq() < 0) return false;
  if (!readU32(p.msgID) || !readU32(p.msgMaxSize) || !readString(p.msgFlags) || !readU32(p.msgSecurityModel))
    return false;
  exitSeq();
  if (p.msgFlags.size() != 1) return false;

  // msgSecurityParameters: an OCTET STRING holding the USM sequence.
  unsigned len;
  if (!header(len)) return false;
  unsigned base = pos_;
  // A separate reader over the copied content, whose positions count from base and not from the
  // start of the message.
  InStream sec(buf_.data() + base, len);
  pos_ += len;
  if (sec.enterSeq() < 0) return false;
  if (!sec.readString(p.engineID) || !sec.readU32(p.engineBoots) || !sec.readU32(p.engineTime) ||
      !sec.readString(p.userName))
    return false;
  // After this read sec stands just behind the value. With base 40, sec at 35 and a 12-byte value,
  // the offset in the message is 40 + 35 - 12 = 63.
  if (!sec.readString(p.authParams)) return false;
  // The value starts after the tag and length bytes.
  p.authOffset = base + sec.pos() - unsigned(p.authParams.size());
  if (!sec.readString(p.privParams)) return false;

  // The level becomes 1 for auth, 2 for auth with priv and 0 otherwise. For 1 and 2 the cursor is
  // left at the scoped PDU and the caller has to call readScopedHeader, at level 2 after
  // replaceTail has put the decrypted bytes there.
  unsigned flags = p.flags();
  level_ = 0;
  if (flags & 1) level_ = 1;
  if ((flags & 2) || level_ == 0) {
    if (level_ == 1) {
      level_ = 2;
    } else {
      // noAuthNoPriv (a lone privacy bit counts as none): read the context now.
      return readScopedHeader(p);
    }
  }
  return true;
}

bool InStream::readScopedHeader(V3Params& p) {
  if (enterSeq() < 0) return false;
  return readString(p.contextEngineID) && readString(p.contextName);
}

void InStream::replaceTail(unsigned from, const vector<unsigned char>& plain) {
  if (from > buf_.size()) from = unsigned(buf_.size());
  buf_.erase(buf_.begin() + from, buf_.end());
  buf_.insert(buf_.end(), plain.begin(), plain.end());
  // The old ends were computed from the length before the replacement, and the bounds checks would
  // measure the new data against them.
  for (unsigned& e : seqEnd_) e = unsigned(buf_.size());
  pos_ = from;
}

void InStream::hexDump(ostream& os, const unsigned char* p, unsigned len) {
  static const char hex[] = "0123456789abcdef";
  char b[4] = {0, 0, ' ', 0};
  for (unsigned i = 0; i < len; ++i) {
    b[0] = hex[p[i] >> 4];
    b[1] = hex[p[i] & 15];
    os << b;
    if (i % 16 == 15) os << '\n';
  }
  os << '\n';
}

// --- OutStream ----------------------------------------------------------------

void OutStream::writeLength(unsigned n) {
  if (n < 0x80) {
    bytes.push_back((unsigned char)n);
    return;
  }
  // Smallest number of bytes that holds n, sent high byte first: 266 becomes 82 01 0A.
  unsigned k = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffff ? 3 : 4;
  bytes.push_back((unsigned char)(0x80 | k));
  for (unsigned i = k; i-- > 0;) bytes.push_back((unsigned char)(n >> (8 * i)));
}

void OutStream::enterSeq(unsigned char tag) {
  bytes.push_back(tag);
  // Placeholder for the length. open_ keeps the offset behind it, where the content starts and
  // where exitSeq inserts further length bytes.
  bytes.push_back(0);
  open_.push_back(size());
}

void OutStream::shiftOffsets(unsigned at, unsigned by) {
  // An offset exactly at the insertion point moves too, as the new bytes go in before it. An unset
  // offset stays 0, because at least a tag and a length byte precede any insertion.
  if (authOffset >= at) authOffset += by;
  if (scopedOffset >= at) scopedOffset += by;
}

unsigned OutStream::exitSeq() {
  if (open_.empty()) {
    cout << kOut << "no sequence" << endl;
    abort();
  }
  unsigned off = open_.back();
  open_.pop_back();
  unsigned len = size() - off;
  if (len < 0x80) {
    bytes[off - 1] = (unsigned char)len;
    return len;
  }
  // With 300 content bytes k is 2: the placeholder becomes 82, and 01 2C is inserted at off,
  // moving the content by two. Sequences still open start before off, so their stored offsets
  // remain right.
  unsigned k = len <= 0xff ? 1 : len <= 0xffff ? 2 : len <= 0xffffff ? 3 : 4;
  bytes[off - 1] = (unsigned char)(0x80 | k);
  unsigned char lb[4];
  for (unsigned i = 0; i < k; ++i) lb[i] = (unsigned char)(len >> (8 * (k - 1 - i)));
  bytes.insert(bytes.begin() + off, lb, lb + k);
  shiftOffsets(off, k);
  return len;
}

void OutStream::truncate(unsigned n) {
  // Only the bytes are cut; open_ and the recorded offsets keep their values. An n at or past the
  // end changes nothing.
  if (n < bytes.size()) bytes.erase(bytes.begin() + n, bytes.end());
}

void OutStream::writeInt(uint32_t v, unsigned char tag) {
  unsigned char b[5];
  unsigned n = 0;
  if (tag == ber::INTEGER) {
    int32_t s = int32_t(v);
    // Fewest bytes of the two's complement form.
    unsigned k = 4;
    // The leading byte can go while it and the top bit of the next byte all equal the sign: 127
    // shrinks to 7F, -1 to FF, but 128 stays 00 80.
    while (k > 1) {
      int32_t top = s >> (8 * (k - 1) - 1);
      if (top != 0 && top != -1) break;
      --k;
    }
    for (unsigned i = k; i-- > 0;) b[n++] = (unsigned char)(v >> (8 * i));
  } else {
    // The mask covers the leading byte and the top bit of the next, so a zero byte is kept where
    // the number would otherwise look negative: 0x80 gives 00 80. Only a value with bit 31 set
    // needs a fifth byte.
    unsigned k = 4;
    while (k > 1 && ((v >> (8 * (k - 1) - 1)) & 0x1ff) == 0) --k;
    if (v & 0x80000000u) b[n++] = 0;
    for (unsigned i = k; i-- > 0;) b[n++] = (unsigned char)(v >> (8 * i));
  }
  writeBytes(b, n, tag);
}

void OutStream::writeU64(uint64_t v, unsigned char tag) {
  unsigned char b[9];
  unsigned n = 0;
  unsigned k = 8;
  while (k > 1 && ((v >> (8 * (k - 1) - 1)) & 0x1ff) == 0) --k;
  // Bit 63 set takes all eight bytes plus this zero, hence the nine bytes of b.
  if (v >> 63) b[n++] = 0;
  for (unsigned i = k; i-- > 0;) b[n++] = (unsigned char)(v >> (8 * i));
  writeBytes(b, n, tag);
}

void OutStream::writeBytes(const void* data, unsigned len, unsigned char tag) {
  bytes.push_back(tag);
  writeLength(len);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // writeEmpty passes a null pointer with length 0, so nothing may be inserted then.
  if (len) bytes.insert(bytes.end(), p, p + len);
}

// Bytes of v in base 128 (at least one).
static unsigned base128Size(uint64_t v) {
  unsigned n = 1;
  while (v >>= 7) ++n;
  return n;
}

// Writes v in base 128 at p (base128Size(v) bytes), the last byte without
// the continuation bit; returns the end.
static unsigned char* base128(unsigned char* p, uint64_t v) {
  unsigned n = base128Size(v);
  // Filled from the back, since the low seven bits come off first: 840 is 6 * 128 + 72 and becomes
  // 86 48.
  for (unsigned i = n; i-- > 0;) {
    p[i] = (unsigned char)((v & 0x7f) | (i + 1 < n ? 0x80 : 0));
    v >>= 7;
  }
  return p + n;
}

bool OutStream::writeOid(const Oid& oid, unsigned char tag) {
  if (oid.size() < 2) {
    cout << kOut << "cannot encode OID shorter that 2" << endl;
    return false;
  }
  // The first two arcs share one number, so 1.40 would be written as 80 and read back as 2.0.
  if (oid[0] > 2 || (oid[0] < 2 && oid[1] >= 40)) {
    cout << kOut << "encoding invalid OID" << endl;
    return false;
  }
  // The content's length first, then the sub-identifiers written in place:
  // no copy of the content.
  uint64_t first = uint64_t(oid[0]) * 40 + oid[1];
  // first is 64 bits wide because a large second arc under 2 pushes the sum past 32 bits.
  unsigned len = base128Size(first);
  for (unsigned i = 2; i < oid.size(); ++i) len += base128Size(oid[i]);
  bytes.push_back(tag);
  writeLength(len);
  unsigned at = unsigned(bytes.size());
  bytes.resize(at + len);
  // The pointer is taken after the resize, which may move the buffer.
  unsigned char* p = base128(bytes.data() + at, first);
  for (unsigned i = 2; i < oid.size(); ++i) p = base128(p, oid[i]);
  return true;
}

void OutStream::writeV3Header(const V3Params& p) {
  enterSeq();
  writeInt(p.msgID);
  writeInt(p.msgMaxSize);
  writeString(p.msgFlags);
  writeInt(p.msgSecurityModel);
  exitSeq();

  // The security parameters are an OCTET STRING holding a sequence; both
  // lengths are patched like any sequence's.
  enterSeq(ber::OCTETS);
  enterSeq();
  writeString(p.engineID);
  writeInt(p.engineBoots);
  writeInt(p.engineTime);
  writeString(p.userName);
  writeString(p.authParams);
  // Counting back from the end of the value makes the size of its length field irrelevant. Closing
  // the enclosing sequences may still move it through shiftOffsets.
  authOffset = size() - unsigned(p.authParams.size());
  writeString(p.privParams);
  exitSeq();
  exitSeq();

  // Marks the scoped PDU's tag. Both security sequences are closed by now, so only closing the
  // message sequence around it can still move this offset.
  scopedOffset = size();
  enterSeq();
  writeString(p.contextEngineID);
  writeString(p.contextName);
}
