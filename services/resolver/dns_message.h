// DnsMessage and the wire codec (RFC 1035 format, name compression,
// truncation with TC).
#pragma once

#include <stdint.h>

#include "core/ostream.h"
#include "core/string.h"
#include "core/vector.h"
#include "services/resolver/dns_name.h"
#include "services/resolver/dns_record.h"

struct DnsQuestion {
  DnsName name;
  uint16_t type = DnsType::A;
  uint16_t cls = DnsClass::IN;
};
template <>
struct is_relocatable<DnsQuestion> : std::true_type {};

struct DnsRcode {
  static constexpr uint8_t NOERROR = 0, FORMERR = 1, SERVFAIL = 2, NXDOMAIN = 3, NOTIMP = 4, REFUSED = 5;
};

class DnsMessage {
 public:
  // The 12 header bytes as on the wire (counts in network order; parse leaves
  // them as read, compose writes the counts of what it wrote).
  unsigned char header[12] = {};
  vector<DnsQuestion> questions;
  vector<DnsRecord> answer, authority, additional;

  uint16_t id() const { return uint16_t(header[0] << 8 | header[1]); }
  void setId(uint16_t id) { header[0] = uint8_t(id >> 8), header[1] = uint8_t(id); }
  bool qr() const { return header[2] & 0x80; }
  unsigned opcode() const { return (header[2] >> 3) & 0xf; }
  bool aa() const { return header[2] & 0x04; }
  bool tc() const { return header[2] & 0x02; }
  bool rd() const { return header[2] & 0x01; }
  bool ra() const { return header[3] & 0x80; }
  unsigned z() const { return (header[3] >> 4) & 0x7; }
  unsigned rcode() const { return header[3] & 0xf; }
  void setQr(bool v) { setBit(2, 0x80, v); }
  void setOpcode(unsigned op) { header[2] = uint8_t((header[2] & ~0x78) | (op & 0xf) << 3); }
  void setAa(bool v) { setBit(2, 0x04, v); }
  void setTc(bool v) { setBit(2, 0x02, v); }
  void setRd(bool v) { setBit(2, 0x01, v); }
  void setRa(bool v) { setBit(3, 0x80, v); }
  void setRcode(unsigned rc) { header[3] = uint8_t((header[3] & 0xf0) | (rc & 0xf)); }

 private:
  void setBit(int byte, uint8_t bit, bool v) { header[byte] = uint8_t(v ? header[byte] | bit : header[byte] & ~bit); }
};

// Reads a whole message: at most one question, every byte consumed, each
// record's data exactly filling its RDLENGTH. False (out cleared) on any fault.
bool parseMessage(const unsigned char* data, unsigned len, DnsMessage& out);

// Writes the message into buf (at most `limit` bytes) with compression; what
// does not fit is left out, the section counts say what was written and TC is
// set in the written header. Returns the length written.
unsigned composeMessage(const DnsMessage& msg, unsigned char* buf, unsigned limit);

// As composeMessage, with an EDNS OPT record that offers `udpSize` written
// last in the additional section, also when other records had to be cut.
unsigned composeWithOpt(const DnsMessage& msg, unsigned char* buf, unsigned limit, uint16_t udpSize);

// The UDP size that the OPT record of a query's additional section offers;
// false when the query has no OPT record (no EDNS).
bool queryEdns(const DnsMessage& query, uint16_t& udpSize);

// True when `reply` is an answer to `query`: QR set, same id, one question
// with the same name (case-insensitive), type and class.
bool replyMatchesQuery(const DnsMessage& query, const DnsMessage& reply);

string rcodeText(unsigned rcode);
string opcodeText(unsigned opcode);
// "name:TYPE:CLASS"
string questionText(const DnsQuestion& q);
// Header line, then the question and the non-empty sections, one item a line.
void dumpMessage(ostream& os, const DnsMessage& msg);
