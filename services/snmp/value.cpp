/*
 * Translates between SnmpValue and BER, with the tag choosing which member of the value is used.
 * Encoding trusts the tag, while decoding also checks that the content fits it.
 */
#include "services/snmp/value.h"

bool encodeValue(OutStream& out, const SnmpValue& v) {
  switch (v.tag) {
    case ber::INTEGER:
    case ber::COUNTER32:
    case ber::GAUGE32:
    case ber::TIMETICKS:
      // Takes the low 32 bits; an INTEGER of -1 is held as 0xffffffff.
      out.writeInt(uint32_t(v.num), v.tag);
      return true;
    case ber::COUNTER64:
      out.writeU64(v.num, v.tag);
      return true;
    case ber::OBJECT_ID:
      return out.writeOid(v.oid, v.tag);
    case ber::OCTETS:
    case ber::IPADDRESS:
    case ber::OPAQUE:
      out.writeString(v.bytes, v.tag);
      return true;
    default:
      // NULL and the exception tags have no content, only the tag and a zero length.
      out.writeEmpty(v.tag);
      return true;
  }
}

bool decodeValue(unsigned char tag, const unsigned char* c, unsigned len, SnmpValue& v) {
  // Clears what a reused `v` held before. It is changed even when the result is false.
  v = SnmpValue();
  v.tag = tag;
  switch (tag) {
    case ber::INTEGER:
    case ber::COUNTER32:
    case ber::GAUGE32:
    case ber::TIMETICKS: {
      uint32_t n = 0;
      if (!ber::decodeU32(c, len, n)) return false;
      // The unsigned types carry no sign: a first byte with bit 7 set is
      // a negative number, which they cannot hold.
      if (tag != ber::INTEGER && len > 0 && len < 5 && (c[0] & 0x80)) return false;
      v.num = n;
      return true;
    }
    case ber::COUNTER64:
      // Up to 8 bytes, a set top bit means a negative number. Values from 2^63 up need a ninth,
      // leading zero byte.
      if (len > 0 && len < 9 && (c[0] & 0x80)) return false;
      return ber::decodeU64(c, len, v.num);
    case ber::OBJECT_ID:
      return ber::decodeOid(c, len, v.oid);
    case ber::IPADDRESS:
      if (len != 4) return false;
      v.bytes.assign(reinterpret_cast<const char*>(c), len);
      return true;
    case ber::OCTETS:
    case ber::OPAQUE:
      v.bytes.assign(reinterpret_cast<const char*>(c), len);
      return true;
    case ber::NUL:
    case ber::NO_SUCH_OBJECT:
    case ber::NO_SUCH_INSTANCE:
    case ber::END_OF_MIB_VIEW:
      return len == 0;
    default:
      return false;
  }
}
