// Pcap files (libpcap format 2.4): records of protocol messages with their
// addresses (exported PDUs, link type 252), of route-netlink messages (link
// type 253) and of bus messages, appended to a file a packet analyser reads;
// and a reader of pcap files, exported PDUs included.
//
// Files written here have nanosecond time stamps and big-endian headers; the
// reader takes either byte order and either time-stamp precision.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/string_view.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/prfx.h"

static const unsigned PCAP_LINKTYPE_UPPER_PDU = 252;
static const unsigned PCAP_LINKTYPE_NETLINK = 253;

// One record: the file header first when the file is empty (the writer seeks
// to its end before every record), then the record, in one write. Each
// returns the bytes of the payload written, or -1 (nothing written when the
// headers do not fit or the descriptor is negative).
//
// An exported PDU: the protocol (dissector) name, the source and destination
// addresses of afi 1 or 2 prefixes, and the payload; stamped with the
// real-time clock.
int writePcap(int fd, string_view proto, const void* data, unsigned len, const Prfx& src, const Prfx& dst);
// A route-netlink message behind a cooked header; stamped with the boot-time
// clock.
int writePcapRtnl(int fd, const void* data, unsigned len);
// A bus message in the management client's framing, as protocol "kavoni".
// Messages whose flat form is over 65278 bytes are refused.
int writePcapZlmsg(int fd, const zl::message& m);

struct PcapPacket {
  uint32_t sec = 0;
  uint32_t nsec = 0;  // microseconds times 1000 in a microsecond file
  uint32_t origLen = 0;
  bool valid = false;
  vector<unsigned char> data;
};

struct PcapUpperPacket {
  PcapPacket pkt;  // data: the payload only
  Prfx src, dst;
  string proto;
};

class PcapReader {
 public:
  PcapReader() : fcs_(0), linktype_(0) {}
  ~PcapReader() { stop(); }
  PcapReader(const PcapReader&) = delete;
  PcapReader& operator=(const PcapReader&) = delete;

  // Takes fd (closing one held before) and reads the file header; a short
  // header, an unknown magic or a major version other than 2 closes it.
  void init(int fd);
  // The file the user area's name resolves to (lookupUserFile), read-only.
  void init(const string& name);
  void stop();

  bool isOpen() const { return fd_ >= 0; }
  bool swapped() const { return swap_; }
  bool nanoseconds() const { return nsec_; }
  uint32_t snapLen() const { return snaplen_; }
  unsigned linkType() const { return linktype_; }
  unsigned fcsLen() const { return fcs_; }

  // The next record; not valid at the end, after a short or malformed
  // record (which closes the reader) and once closed.
  PcapPacket getPacket();
  // The next record of a link-type-252 file with its exported-PDU tags
  // parsed; valid only when the tags end with the end-of-options tag.
  PcapUpperPacket getWiresharkUpperPacket();

 private:
  bool readAll(void* buf, unsigned n);
  uint32_t word(uint32_t v) const { return swap_ ? __builtin_bswap32(v) : v; }

  int fd_ = -1;
  bool swap_ = false;
  bool nsec_ = false;
  uint32_t snaplen_ = 0;
  unsigned fcs_ : 3;
  unsigned linktype_ : 28;
};

// The exported-PDU tags at the front of a record's bytes (big-endian by the
// format's definition, whatever the file's byte order): fills proto, src and
// dst, strips the tags from pkt.data; false when they do not end with tag 0.
bool pcapParseUpperPdu(PcapUpperPacket& out);
