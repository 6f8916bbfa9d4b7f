// SnmpValue: one variable's value as the agent holds it between the BER
// form and the MIB objects: its tag and, by tag, a number, bytes or an OID.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "services/snmp/ber.h"
#include "services/snmp/oid.h"

struct SnmpValue {
  unsigned char tag = ber::NUL;
  uint64_t num = 0;  // INTEGER (as 32-bit two's complement), the unsigned types, Counter64
  string bytes;      // OCTET STRING, IpAddress (4 bytes), Opaque
  Oid oid;           // OBJECT IDENTIFIER

  static SnmpValue integer(int32_t v) { return number(ber::INTEGER, uint32_t(v)); }
  static SnmpValue number(unsigned char tag, uint64_t v) {
    SnmpValue s;
    s.tag = tag;
    s.num = v;
    return s;
  }
  static SnmpValue octets(const string& b) {
    SnmpValue s;
    s.tag = ber::OCTETS;
    s.bytes = b;
    return s;
  }
  static SnmpValue objectId(const Oid& o) {
    SnmpValue s;
    s.tag = ber::OBJECT_ID;
    s.oid = o;
    return s;
  }
  static SnmpValue exception(unsigned char tag) {
    SnmpValue s;
    s.tag = tag;
    return s;
  }
  bool isException() const {
    return tag == ber::NO_SUCH_OBJECT || tag == ber::NO_SUCH_INSTANCE || tag == ber::END_OF_MIB_VIEW;
  }
};

// Writes the value with its tag. False when the value cannot be written
// (an OID that BER cannot hold).
bool encodeValue(OutStream& out, const SnmpValue& v);
// Reads a value from its tag and content; false for a tag the agent does not
// know or content that does not fit the tag (a 5-byte IpAddress, an INTEGER
// of more than 32 bits, ...).
bool decodeValue(unsigned char tag, const unsigned char* content, unsigned len, SnmpValue& v);
