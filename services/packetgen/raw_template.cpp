/*
 * Stores raw packet templates, turns their hex text into header bytes and checks them before
 * streams use them. Loading only fills in the fields; checkRawTemplate, reached from restore, add
 * and set, parses the header and returns the first failure as an error message. Once a change
 * passes, repointStreams passes the template on to the streams. Dynamic templates share the table
 * but are neither stored nor open to set and remove.
 */
#include "services/packetgen/raw_template.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/hex2raw.h"
#include "platform/qmsg/keys.h"
#include "services/packetgen/keys.h"
#include "services/packetgen/service.h"

namespace pgen {

namespace {

const zl::string_id kHeader(2);
const zl::u32_id kHeaderLen(3);
const zl::u32_id kFill(4);
const zl::u32_id kFillByte(5);
const zl::u32_array_id kRandOff(6);
const zl::u32_array_id kRandMask(7);
const zl::u32_array_id kIp4(8);
const zl::u32_array_id kUdp(9);
const zl::u32_id kPort(10);
const zl::bool_id kPortSet(11);
const zl::bool_id kFooter(12);
const zl::u32_array_id kIp6(13);
const zl::message_array_id kRanges(14);
const zl::u32_array_id kTcp(15);
const zl::bool_array_id kUdpCsum(16);
const zl::u32_id kFooterFrom(17);

// The limit holds separately for random bytes and for random ranges, 16 of each.
const unsigned MAX_RANDOM = 16;

}  // namespace

// Empty lists are left out of the message; loading into a fresh template gives them back as empty,
// since that is their default.
void saveRandomFill(zl::message& msg, uint32_t fill, uint32_t fillByte, const vector<uint32_t>& randomOffsets,
                    const vector<uint32_t>& randomMasks, const vector<RandomRange>& ranges) {
  msg.set(kFill, fill);
  msg.set(kFillByte, fillByte);
  if (!randomOffsets.empty()) msg.set(kRandOff, randomOffsets);
  if (!randomMasks.empty()) msg.set(kRandMask, randomMasks);
  if (!ranges.empty()) {
    vector<zl::message> list;
    for (const RandomRange& r : ranges) {
      zl::message m;
      m.set(zl::u32_id(1), r.offset);
      m.set(zl::u32_id(2), r.width);
      m.set(zl::u32_id(3), r.from);
      m.set(zl::u32_id(4), r.to);
      list.push_back(m);
    }
    msg.set(kRanges, list);
  }
}

void loadRandomFill(const zl::message& msg, uint32_t* fill, uint32_t* fillByte, vector<uint32_t>* randomOffsets,
                    vector<uint32_t>* randomMasks, vector<RandomRange>* ranges) {
  *fill = msg.get(kFill, *fill);
  *fillByte = msg.get(kFillByte, *fillByte);
  // A key that is present replaces the whole list, so sending an empty list is the way to clear
  // it.
  if (msg.has(kRandOff)) *randomOffsets = msg.get(kRandOff);
  if (msg.has(kRandMask)) *randomMasks = msg.get(kRandMask);
  if (const vector<zl::message>* list = msg.find(kRanges)) {
    // Cleared first, so the ranges sent replace the old ones instead of adding to them. A subkey
    // that is missing reads as 0, and checkRawTemplate refuses a range left with width 0.
    ranges->clear();
    for (const zl::message& m : *list) {
      RandomRange r;
      r.offset = m.get(zl::u32_id(1), 0u);
      r.width = m.get(zl::u32_id(2), 0u);
      r.from = m.get(zl::u32_id(3), 0u);
      r.to = m.get(zl::u32_id(4), 0u);
      ranges->push_back(r);
    }
  }
}

void RawPacketTemplate::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_NAME, title);
  if (!comment.empty()) msg.set(STD_COMMENT, comment);
  // The dynamic flag and the parsed length are for readers on the bus; the store needs only the
  // text, from which the check rebuilds the bytes.
  if (!(flags & SAVE_STORE)) {
    msg.set(STD_DYNAMIC, dynamic);
    msg.set(kHeaderLen, uint32_t(header.size()));
  }
  msg.set(kHeader, headerText);
  saveRandomFill(msg, fill, fillByte, randomOffsets, randomMasks, ranges);
  if (!ip4.empty()) msg.set(kIp4, ip4);
  if (!ip6.empty()) msg.set(kIp6, ip6);
  if (!udp.empty()) msg.set(kUdp, udp);
  if (!udpCsum.empty()) msg.set(kUdpCsum, udpCsum);
  if (!tcp.empty()) msg.set(kTcp, tcp);
  msg.set(kPort, port);
  msg.set(kPortSet, portSet);
  msg.set(kFooter, footer);
  msg.set(kFooterFrom, footerCsumFrom);
}

// Changes headerText but not header: the parsed bytes stay as they were until checkRawTemplate
// runs.
void RawPacketTemplate::load(const zl::message& msg, unsigned flags) {
  title = msg.get(STD_NAME, title);
  comment = msg.get(STD_COMMENT, comment);
  headerText = msg.get(kHeader, headerText);
  loadRandomFill(msg, &fill, &fillByte, &randomOffsets, &randomMasks, &ranges);
  if (msg.has(kIp4)) ip4 = msg.get(kIp4);
  if (msg.has(kIp6)) ip6 = msg.get(kIp6);
  if (msg.has(kUdp)) udp = msg.get(kUdp);
  if (msg.has(kUdpCsum)) udpCsum = msg.get(kUdpCsum);
  if (msg.has(kTcp)) tcp = msg.get(kTcp);
  port = msg.get(kPort, port);
  portSet = msg.get(kPortSet, portSet);
  footer = msg.get(kFooter, footer);
  footerCsumFrom = msg.get(kFooterFrom, footerCsumFrom);
  (void)flags;  // STD_DYNAMIC is the program's, never taken from a request
}

RawTemplateTable::RawTemplateTable()
    : zl::ASecMap("/zelu/store/traffic-generator-raw-packet-templates", 1, 0xfffffffdu, false) {}

// Copies the parsed header and the removed flag along with the user's fields, so the copy is
// usable without another check. A field added to the class has to be added here too, or copies
// lose it.
void RawTemplateTable::copyObject(Entry* dst, const Entry* src) {
  RawPacketTemplate* d = static_cast<RawPacketTemplate*>(dst);
  const RawPacketTemplate* s = static_cast<const RawPacketTemplate*>(src);
  d->title = s->title;
  d->comment = s->comment;
  d->dynamic = s->dynamic;
  d->headerText = s->headerText;
  d->fill = s->fill;
  d->fillByte = s->fillByte;
  d->randomOffsets = s->randomOffsets;
  d->randomMasks = s->randomMasks;
  d->ranges = s->ranges;
  d->ip4 = s->ip4;
  d->ip6 = s->ip6;
  d->udp = s->udp;
  d->udpCsum = s->udpCsum;
  d->tcp = s->tcp;
  d->port = s->port;
  d->portSet = s->portSet;
  d->footer = s->footer;
  d->footerCsumFrom = s->footerCsumFrom;
  d->header = s->header;
  d->removed = s->removed;
}

// The counter moves only past taken names and stays on the one returned, so the next search begins
// there and not at pt0.
string RawTemplateTable::freeName() {
  for (;;) {
    string n = zl::str("pt%u", counter_);
    bool taken = false;
    for (Entry* e = first(); e && !taken; e = next(e)) taken = static_cast<RawPacketTemplate*>(e)->title == n;
    if (!taken) return n;
    ++counter_;
  }
}

// Also changes the template: it fills header from the text and trims the random lists. The name is
// checked near the end, so an error in the contents is reported before a name clash.
zl::message RawTemplateTable::checkRawTemplate(RawPacketTemplate& t) {
  t.header = zl::hex2raw(t.headerText);
  // Empty text is allowed and gives an empty header; text that yields no bytes is refused.
  if (!t.headerText.empty() && t.header.empty())
    return zl::errorMsg(ERR_FAILED, "header must contain hex string");
  if (t.header.size() > MAX_HEADER) return zl::errorMsg(ERR_FAILED, zl::str("header > %u bytes", MAX_HEADER));
  // Offsets and masks pair up by index, so the longer list is cut: 3 offsets and 2 masks leave 2
  // pairs. The limit is tested after the cut, so 20 offsets with 16 masks pass.
  unsigned n = t.randomOffsets.size() < t.randomMasks.size() ? t.randomOffsets.size() : t.randomMasks.size();
  t.randomOffsets.resize(n);
  t.randomMasks.resize(n);
  if (n > MAX_RANDOM) return zl::failedMsg(zl::str("only %u random bytes in header supported", MAX_RANDOM));
  if (t.ranges.size() > MAX_RANDOM)
    return zl::failedMsg(zl::str("only %u random ranges in header supported", MAX_RANDOM));
  for (const RandomRange& r : t.ranges) {
    if (r.offset > 255) return zl::failedMsg("max supported offset is 255 for random range");
    if (r.width != 8 && r.width != 16 && r.width != 32) return zl::failedMsg("unsupported random range width");
    if (r.width == 8 && r.to > 255) return zl::failedMsg("8bit wide random range max to value is 255");
    if (r.width == 16 && r.to > 65535) return zl::failedMsg("16bit wide random range max to value is 65535");
    // Since from must be below to, the width limits above on to bound from as well. For width 8,
    // 10 to 255 passes, while 10 to 10 is refused.
    if (r.from >= r.to) return zl::failedMsg("random range to value <= from value");
  }
  if (t.ip4.size() > 2) return zl::failedMsg(zl::str("only %u ip headers supported", 2u));
  if (t.ip6.size() > 2) return zl::failedMsg(zl::str("only %u ipv6 headers supported", 2u));
  if (t.udp.size() > 1 || t.udpCsum.size() > 1) return zl::errorMsg(ERR_FAILED, "only 1 udp header supported");
  if (t.tcp.size() > 1) return zl::errorMsg(ERR_FAILED, "only 1 tcp header supported");
  if (t.title.empty()) return zl::failedMsg("cannot set empty name");
  for (Entry* e = first(); e; e = next(e)) {
    // Neither the record itself nor one with its id counts as a clash, so a template can be set
    // again under its own name.
    if (e != &t && e->id() != t.id() && static_cast<RawPacketTemplate*>(e)->title == t.title)
      return zl::failedMsg("already have such name");
  }
  return zl::message();
}

// Unlike checkAdd, gives no name: a restored template with an empty title is refused.
zl::message RawTemplateTable::checkRestore(Entry* e) {
  return checkRawTemplate(*static_cast<RawPacketTemplate*>(e));
}

zl::message RawTemplateTable::checkAdd(Entry* e) {
  RawPacketTemplate* t = static_cast<RawPacketTemplate*>(e);
  // An added template is always static, whatever the record held. The name is filled in before the
  // check, which refuses an empty one.
  t->dynamic = false;
  if (t->title.empty()) t->title = freeName();
  return checkRawTemplate(*t);
}

zl::message RawTemplateTable::checkSet(Entry* e, Entry* old) {
  RawPacketTemplate* t = static_cast<RawPacketTemplate*>(e);
  zl::message err = checkRawTemplate(*t);
  if (zl::isError(err)) return err;
  // The old record decides, and only after the contents have passed, so a bad header on a dynamic
  // template is reported as such. Streams are touched only when both tests pass.
  if (static_cast<RawPacketTemplate*>(old)->dynamic) return zl::errorMsg(ERR_FAILED, "cannot change dynamic");
  service().repointStreams(t);
  return zl::message();
}

zl::message RawTemplateTable::checkRemove(Entry* e) {
  RawPacketTemplate* t = static_cast<RawPacketTemplate*>(e);
  if (t->dynamic) return zl::errorMsg(ERR_FAILED, "cannot remove dynamic");
  // Set before the call, so that repointStreams sees the template as already gone.
  t->removed = true;
  service().repointStreams(t);
  return zl::message();
}

void RawTemplateTable::afterAdd(Entry* e) { service().repointStreams(static_cast<RawPacketTemplate*>(e)); }

}  // namespace pgen
