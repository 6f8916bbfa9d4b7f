// Raw packet templates (handler 6, "/zelu/store/traffic-generator-raw-
// packet-templates"): the header bytes as hex, random bytes and ranges, the
// offsets of the IPv4, IPv6, UDP and TCP headers, the payload fill, the
// footer and the port. Structured templates (handler 9) make dynamic ones,
// which are not stored and cannot be changed from the bus.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/asecmap.h"

namespace pgen {

struct RandomRange {
  uint32_t offset = 0, width = 0, from = 0, to = 0;
};

// The random fill of a template (fill, its byte, random offsets and masks,
// random ranges: keys 4, 5, 6, 7, 14) as both template tables write and
// read it; loading keeps what the message does not carry.
void saveRandomFill(zl::message& msg, uint32_t fill, uint32_t fillByte, const vector<uint32_t>& randomOffsets,
                    const vector<uint32_t>& randomMasks, const vector<RandomRange>& ranges);
void loadRandomFill(const zl::message& msg, uint32_t* fill, uint32_t* fillByte, vector<uint32_t>* randomOffsets,
                    vector<uint32_t>* randomMasks, vector<RandomRange>* ranges);

class RawPacketTemplate : public zl::SecEntry {
 public:
  string name() const override { return string("traffic generator raw packet template"); }
  bool isStored() const override { return !dynamic; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  string title;  // STD_NAME
  string comment;
  bool dynamic = false;
  string headerText;  // 2
  uint32_t fill = 0, fillByte = 0;
  vector<uint32_t> randomOffsets, randomMasks;  // 6, 7
  vector<RandomRange> ranges;                   // 14
  vector<uint32_t> ip4, ip6, udp, tcp;          // 8, 13, 9, 15
  vector<bool> udpCsum;                         // 16
  uint32_t port = 0xffffffffu;                  // 10
  bool portSet = false;                         // 11
  bool footer = true;                           // 12
  uint32_t footerCsumFrom = 0xffffffffu;        // 17
  vector<unsigned char> header;                 // parsed from headerText
  bool removed = false;
};

class RawTemplateTable : public zl::ASecMap {
 public:
  RawTemplateTable();

  RawPacketTemplate* get(unsigned id) const { return static_cast<RawPacketTemplate*>(find(id)); }
  // A name "pt%u" that no raw template has, from the table's counter.
  string freeName();
  // The 11 ordered checks; an empty message when the template passes.
  zl::message checkRawTemplate(RawPacketTemplate& t);

  Entry* createObject() override { return new RawPacketTemplate; }
  void copyObject(Entry* dst, const Entry* src) override;
  zl::message checkRestore(Entry* e) override;
  zl::message checkAdd(Entry* e) override;
  zl::message checkSet(Entry* e, Entry* old) override;
  zl::message checkRemove(Entry* e) override;
  void afterAdd(Entry* e) override;

 private:
  unsigned counter_ = 0;
};

}  // namespace pgen
