/*
 * Builds and checks the sync records. The writer reserves the header first, patches the count and
 * lengths as TLVs are opened and closed, and adds the CRC last, so begin() must come first and
 * finish() after the last TLV. The readers check a header before TlvIter walks the record.
 */
#include "services/vrrp/ctsync_record.h"

#include <string.h>
#include <zlib.h>

namespace vrrp {

uint32_t crc32Of(const uint8_t* p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

bool RecordWriter::begin(unsigned type, uint32_t seq) {
  mB.reset();
  mStart = mB.size();
  mTlv = 0;
  uint8_t* h = mB.append(8);
  if (!h) return false;
  // The version fills the high four bits and the type the low four, so REC_DATA gives 0x21.
  h[0] = uint8_t(0x20 | (type & 0xf));
  setBe32(h + 4, seq);
  return true;
}

unsigned RecordWriter::count() const { return mB.data()[mStart + 1]; }

void RecordWriter::closeTlv() {
  if (!mTlv) return;
  mB.closeAll();
  size_t len = mB.size() - mTlv;
  setBe16(mB.data() + mTlv + 2, uint16_t(len > 0xffff ? 0xffff : len));
}

bool RecordWriter::beginTlv(unsigned type, unsigned value) {
  if (count() >= kMaxTlvs) return false;
  closeTlv();
  // Taken after closeTlv(), which may still change the size. The header before it keeps the offset
  // above 0, the value for no open TLV.
  size_t off = mB.size();
  uint8_t* t = mB.append(4);
  if (!t) return false;
  t[0] = uint8_t(type);
  t[1] = uint8_t(value);
  mB.data()[mStart + 1] = uint8_t(count() + 1);
  mTlv = off;
  return true;
}

void RecordWriter::dropLastTlv() {
  if (!mTlv) return;
  mB.truncate(mTlv);
  mB.data()[mStart + 1] = uint8_t(count() - 1);
  // The TLV before it keeps its closed length; nothing more is written to it.
  mTlv = 0;
}

bool RecordWriter::finish() {
  closeTlv();
  mTlv = 0;
  if (mB.failed()) return false;
  size_t len = mB.size() - mStart + 4;
  if (len > 0xffff) return false;
  // Stored before the CRC, which covers it: an 8-byte header and a 24-byte TLV give 36, with the
  // CRC over the first 32.
  setBe16(mB.data() + mStart + 2, uint16_t(len));
  uint8_t* t = mB.append(4);
  if (!t) return false;
  setBe32(t, crc32Of(mB.data() + mStart, len - 4));
  return true;
}

size_t buildSimpleRecord(uint8_t* out, size_t cap, unsigned type, uint32_t seq) {
  if (cap < 12) return 0;
  memset(out, 0, 12);
  out[0] = uint8_t(0x20 | (type & 0xf));
  setBe16(out + 2, 12);
  setBe32(out + 4, seq);
  setBe32(out + 8, crc32Of(out, 8));
  return 12;
}

void buildProbe(uint8_t* out, size_t len) {
  memset(out, 0, len);
  out[0] = 0x2f;
  setBe16(out + 2, uint16_t(len));
}

static void readHeader(const uint8_t* p, RecordHeader* h) {
  h->type = p[0] & 0xf;
  h->count = p[1];
  h->len = getBe16(p + 2);
  h->seq = getBe32(p + 4);
}

int checkRecord(const uint8_t* p, size_t n, RecordHeader* h) {
  if (n < 8) return -2;
  readHeader(p, h);
  if ((p[0] >> 4) != 2 || h->len == 0) return -1;
  if (n < h->len) return -2;
  if (h->type == REC_PROBE) return 0;
  // Keeps the subtraction of 4 below from going under the header.
  if (h->len < 12) return -1;
  return getBe32(p + h->len - 4) == crc32Of(p, h->len - 4) ? 0 : -1;
}

bool checkRecordLoose(const uint8_t* p, size_t n, RecordHeader* h) {
  if (n < 8) return false;
  readHeader(p, h);
  return (p[0] >> 4) == 2 && h->len >= 12 && h->len <= n;
}

TlvIter::TlvIter(const uint8_t* rec, size_t recLen) : mP(rec), mOff(8), mEnd(recLen >= 12 ? recLen - 4 : 0) {}

bool TlvIter::next(Tlv* t) {
  if (mOff + 4 > mEnd) return false;
  const uint8_t* h = mP + mOff;
  size_t len = getBe16(h + 2);
  if (len < 4 || mOff + len > mEnd || h[0] >= TLV_END) {
    mOff = mEnd;
    return false;
  }
  t->type = h[0];
  t->value = h[1];
  t->attrs = h + 4;
  t->len = len - 4;
  // Attributes are padded to four bytes: a length of 22 advances by 24. Lengths under 4 were
  // refused above, so the walk moves forward.
  mOff += (len + 3) & ~size_t(3);
  return true;
}

}  // namespace vrrp
