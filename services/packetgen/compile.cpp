/*
 * Builds the engine records for a run in the service's own compiled list. compileStreams selects
 * the entries, fills each record from its template and its stream, and then lays the request's
 * overrides on top. Only the finished records are checked, and the first refusal ends the compile
 * with an error reply. Last, records of a fixed frame size get their lengths and IPv4 checksums
 * written into the header once, and records without a rate get a default. The order matters, since
 * each step reads what the earlier ones left in the record.
 */
#include "services/packetgen/compile.h"

#include <arpa/inet.h>
#include <string.h>

#include "platform/qmsg/checksum.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/packetgen/keys.h"
#include "services/packetgen/service.h"

namespace pgen {

namespace {

const zl::u32_array_id kStreams(10);
const zl::u32_array_id kPorts(11);
const zl::u32_array_id kNumbers(12);
const zl::u32_array_id kMins(13);
const zl::u32_array_id kMaxs(14);
const zl::u32_array_id kPps(15);
const zl::u32_array_id kMbps(16);
const zl::u32_array_id kTemplates(17);
const zl::u32_array_id kIfaces(18);
const zl::u32_array_id kCounts(19);
const zl::u32_array_id kFirstCpus(20);
const zl::u32_array_id kLastCpus(21);
const uint32_t NONE = 0xffffffffu;

// Offsets start as NONE because 0 is a real position in the frame. The CPU range starts as all of
// them: with 4 CPUs it is 0 to 3.
void startRecord(morvane_stream_parameters& rec) {
  memset(&rec, 0, sizeof rec);
  rec.port_id = NONE;
  rec.last_cpu = zl::getCpuCount() - 1;
  rec.ip4_a_off = rec.ip4_b_off = NONE;
  rec.udp_off = rec.tcp_off = NONE;
}

// The i-th value of an override list (its last for a short list); false
// when the request has none.
bool overrideAt(const zl::message& req, zl::u32_array_id key, unsigned i, uint32_t& v) {
  const vector<uint32_t>* list = req.find(key);
  if (!list || list->empty()) return false;
  v = i < list->size() ? (*list)[i] : list->back();
  return true;
}

// The stream's own name wins, even when an override has given the entry a template as well.
string entryName(const CompiledStream& c) {
  if (c.streamId) return "stream " + c.streamName;
  if (c.templateId) return zl::str("stream #%u(%s)", c.rec.stream, c.templateName.c_str());
  return string("stream ?");
}

// Both ranges exclude their end, so neighbours don't overlap: 4 bytes at 10 end at 14 and miss a
// range that starts at 14.
bool overlaps(uint32_t off, uint32_t width, uint32_t start, uint32_t len) {
  return off < start + len && start < off + width;
}

// Whether a random field lies inside [start, start + len).
bool randomInside(const morvane_stream_parameters& r, uint32_t start, uint32_t len) {
  // The limit of 16 keeps the index within the arrays whatever the count says.
  for (unsigned i = 0; i < r.random_bits_count && i < 16; ++i)
    if (overlaps(r.random_bits_offset[i], 1, start, len)) return true;
  for (unsigned i = 0; i < r.range8_count && i < 16; ++i)
    if (overlaps(r.range8[i].offset, 1, start, len)) return true;
  for (unsigned i = 0; i < r.range16_count && i < 16; ++i)
    if (overlaps(r.range16[i].offset, 2, start, len)) return true;
  for (unsigned i = 0; i < r.range32_count && i < 16; ++i)
    if (overlaps(r.range32[i].offset, 4, start, len)) return true;
  return false;
}

// Network byte order: 1500 is stored as 0x05, 0xdc.
void put16(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Lengths and checksums that no longer change per frame at a fixed size.
void finishFixed(morvane_stream_parameters& r) {
  // The caller passes only records whose min_len equals max_len, so this is the size of every
  // frame.
  uint32_t len = r.max_len;
  uint32_t* offs[2] = {&r.ip4_a_off, &r.ip4_b_off};
  uint8_t* fixes[2] = {&r.fix_ip4_a, &r.fix_ip4_b};
  for (unsigned k = 0; k < 2; ++k) {
    uint32_t off = *offs[k];
    if (off == NONE || off >= r.header_len) continue;
    // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    uint32_t ihl = (r.header[off] & 0x0f) * 4u;
    if (off + ihl > MAX_HEADER) ihl = MAX_HEADER - off;
    // Below 12 bytes the checksum at 10 and 11 would lie outside the header. A random field inside
    // the header changes the sum from frame to frame, so the fix flag stays set for it.
    if (off + ihl > r.header_len || ihl < 12 || randomInside(r, off, ihl)) continue;
    unsigned char* h = r.header + off;
    // The total length counts from the IP header on: a frame of 1514 with the header at 14 gives
    // 1500.
    put16(h + 2, len - off);
    // The checksum is computed with its own field at zero, so the old value has to go first.
    h[10] = h[11] = 0;
    uint16_t c = zl::checksumFinish(zl::checksumPart(h, ihl));
    h[10] = uint8_t(c >> 8);
    h[11] = uint8_t(c);
    *fixes[k] = 0;
  }
  uint32_t* offs6[2] = {&r.ip6_a_off, &r.ip6_b_off};
  uint8_t* fixes6[2] = {&r.fix_ip6_a, &r.fix_ip6_b};
  for (unsigned k = 0; k < 2; ++k) {
    uint32_t off = *offs6[k];
    if (off == NONE || !*fixes6[k] || off + 6 > r.header_len) continue;
    // The IPv6 payload length leaves out the fixed 40-byte header: 1514 - 14 - 40 = 1460.
    put16(r.header + off + 4, len - off - 40);
    *fixes6[k] = 0;
  }
  // Only without a UDP checksum is the length all there is to write. NONE then marks the UDP
  // header as done, while a record that wants the checksum keeps its offset.
  if (r.udp_off != NONE && !r.udp_csum && r.udp_off + 6 <= r.header_len) {
    put16(r.header + r.udp_off + 4, len - r.udp_off);
    r.udp_off = NONE;
  }
}

// The refusals of a valid entry that the engine would refuse or could not
// build safely: the builder's own check (lengths, offsets and widths against
// the minimum, field writers), the stream number and the footer's checksum
// start.
zl::message unsafe(const CompiledStream& c, const zl::message* dev) {
  const morvane_stream_parameters& r = c.rec;
  string n = entryName(c);
  if (r.stream >= MAX_STREAMS)
    return zl::failedMsg(zl::str("%s stream number %u above %u", n.c_str(), r.stream, MAX_STREAMS - 1));
  // Stays unlimited when there is no device. Otherwise the layer 2 MTU decides, plus 14 on
  // Ethernet, and without one the plain MTU plus 14: 1500 allows frames of 1514.
  uint32_t limit = 0xffffffffu;
  if (dev) {
    uint32_t l2 = dev->get(IF_L2MTU, 0u);
    limit = l2 ? l2 + ((dev->get(IF_FLAGS, 0u) & IF_ETHERNET) ? 14 : 0) : dev->get(IF_MTU, 0u) + 14;
    if (!l2 && r.max_len > limit)
      return zl::failedMsg(zl::str("packet size bigger than mtu (%u > %u) on %s", r.max_len, limit,
                                   dev->get(IF_NAME, string()).c_str()));
  }
  const char* why = nullptr;
  if (morvane_stream_check(&r, limit, 0, &why) != 0)
    return zl::failedMsg(zl::str("%s refused: %s", n.c_str(), why ? why : "invalid"));
  // Measured against min_len, because the smallest frame leaves the least room. A start of 0xffff
  // skips the test.
  if (r.footer && r.footer_csum_from != 0xffff && uint32_t(r.footer_csum_from) + FOOTER_LEN > r.min_len)
    return zl::failedMsg(zl::str("%s footer checksum start %u passes minimum packet size %u", n.c_str(),
                                 r.footer_csum_from, r.min_len));
  return zl::message();
}

}  // namespace

// Leaves the stream number, sizes, rates, count and CPUs alone, so it can also replace the
// template of a record that is already filled. The port changes only if the template names one.
void fillFromTemplate(morvane_stream_parameters& rec, const RawPacketTemplate& t) {
  rec.valid = 1;
  if (t.portSet) rec.port_id = t.port;
  rec.header_len = t.header.size() <= MAX_HEADER ? t.header.size() : MAX_HEADER;
  // Cleared in full, or a shorter header would leave bytes of the previous template behind it.
  memset(rec.header, 0, sizeof rec.header);
  if (rec.header_len) memcpy(rec.header, t.header.data(), rec.header_len);
  unsigned nr = t.randomOffsets.size() < 16 ? t.randomOffsets.size() : 16;
  rec.random_bits_count = nr;
  for (unsigned i = 0; i < nr; ++i) {
    rec.random_bits_offset[i] = uint8_t(t.randomOffsets[i]);
    // The engine's mask is the inverse of the template's: 0x0f becomes 0xf0, and an offset without
    // a mask counts as 0xff and becomes 0.
    rec.random_bits_mask[i] = uint8_t(~(i < t.randomMasks.size() ? t.randomMasks[i] : 0xffu));
  }
  rec.range8_count = rec.range16_count = rec.range32_count = 0;
  for (const RandomRange& r : t.ranges) {
    morvane_range* slot = nullptr;
    if (r.width == 8 && rec.range8_count < 16) slot = &rec.range8[rec.range8_count++];
    if (r.width == 16 && rec.range16_count < 16) slot = &rec.range16[rec.range16_count++];
    if (r.width == 32 && rec.range32_count < 16) slot = &rec.range32[rec.range32_count++];
    // Ranges of another width, and those past the 16th of their width, are left out.
    if (!slot) continue;
    slot->offset = r.offset;
    slot->base = r.from;
    // Both ends belong to the range: 10 to 20 gives a span of 11.
    slot->span = r.to - r.from + 1;
  }
  // The record has room for two IPv4 and two IPv6 headers; further offsets in the template are not
  // used.
  rec.fix_ip4_a = t.ip4.size() > 0;
  rec.ip4_a_off = t.ip4.size() > 0 ? t.ip4[0] : NONE;
  rec.fix_ip4_b = t.ip4.size() > 1;
  rec.ip4_b_off = t.ip4.size() > 1 ? t.ip4[1] : NONE;
  rec.fix_ip6_a = t.ip6.size() > 0;
  rec.ip6_a_off = t.ip6.size() > 0 ? t.ip6[0] : NONE;
  rec.fix_ip6_b = t.ip6.size() > 1;
  rec.ip6_b_off = t.ip6.size() > 1 ? t.ip6[1] : NONE;
  rec.udp_off = t.udp.empty() ? NONE : t.udp[0];
  rec.udp_csum = t.udpCsum.empty() ? 0 : t.udpCsum[0];
  rec.tcp_off = t.tcp.empty() ? NONE : t.tcp[0];
  rec.fill = t.fill;
  rec.fill_byte = uint8_t(t.fillByte);
  rec.footer = t.footer;
  rec.footer_csum_from = uint16_t(t.footerCsumFrom);
}

zl::message compileStreams(const zl::message& req) {
  GeneratorService& svc = service();
  vector<CompiledStream>& list = svc.compiled();
  list.clear();
  StreamTable& streams = svc.streams();
  RawTemplateTable& templates = svc.rawTemplates();
  PortTable& ports = svc.ports();

  // Streams named in the request come first, then templates, and with neither the whole stream
  // table is used. An empty list counts as not given.
  const vector<uint32_t>* byStream = req.find(kStreams);
  const vector<uint32_t>* byTemplate = req.find(kTemplates);
  bool templateList = false;
  if (byStream && !byStream->empty()) {
    for (uint32_t id : *byStream) {
      GeneratorStream* s = streams.get(id);
      // Unknown ids are passed over without an error. A stream named here runs even if it is
      // disabled, as that is tested only when the whole table is taken.
      if (!s) continue;
      CompiledStream c;
      c.streamId = s->id();
      c.streamName = s->title;
      list.push_back(c);
    }
  } else if (byTemplate && !byTemplate->empty()) {
    templateList = true;
    for (unsigned i = 0; i < byTemplate->size(); ++i) {
      RawPacketTemplate* t = templates.get((*byTemplate)[i]);
      if (!t || t->removed) continue;
      CompiledStream c;
      c.templateId = t->id();
      c.templateName = t->title;
      startRecord(c.rec);
      // The number is the place in the request, so a skipped template leaves a gap: with the
      // second of three missing, the numbers are 0 and 2.
      c.rec.stream = i;
      list.push_back(c);
    }
  } else {
    for (zl::ASecMap::Entry* e = streams.first(); e; e = streams.next(e)) {
      GeneratorStream* s = static_cast<GeneratorStream*>(e);
      if (!s->tmpl || s->disabled || !s->present) continue;
      CompiledStream c;
      c.streamId = s->id();
      c.streamName = s->title;
      list.push_back(c);
    }
  }

  for (CompiledStream& c : list) {
    // startRecord clears the whole record, so the number given to a template entry is carried
    // across.
    uint32_t number = c.rec.stream;
    startRecord(c.rec);
    c.rec.stream = number;
    GeneratorStream* s = c.streamId ? streams.get(c.streamId) : nullptr;
    RawPacketTemplate* t = s ? s->tmpl : templates.get(c.templateId);
    // Without a template the record keeps valid 0, and the later steps pass over it unless an
    // override brings a template.
    if (t) fillFromTemplate(c.rec, *t);
    if (s) {
      // Comes after the template, so the stream's own port wins.
      if (s->portSet) c.rec.port_id = s->port;
      c.rec.stream = s->number;
      c.rec.min_len = s->minSize;
      c.rec.max_len = s->maxSize;
      c.rec.rate_pps = int32_t(s->pps);
      c.rec.rate_mbps = int32_t(s->mbps);
      c.rec.count = s->count;
      c.rec.first_cpu = s->firstCpu;
      c.rec.last_cpu = s->lastCpu;
    }
  }

  // Here i is the place in the compiled list. The template goes first, because it may set the port
  // and the later overrides must win over it.
  for (unsigned i = 0; i < list.size(); ++i) {
    morvane_stream_parameters& r = list[i].rec;
    uint32_t v;
    // When the templates were the selection itself, the same key must not be applied again as an
    // override.
    if (!templateList && overrideAt(req, kTemplates, i, v)) {
      if (RawPacketTemplate* t = templates.get(v)) {
        if (!t->removed) {
          fillFromTemplate(r, *t);
          list[i].templateId = t->id();
          list[i].templateName = t->title;
        }
      }
    }
    if (overrideAt(req, kPorts, i, v)) r.port_id = v;
    // Follows the port override, so an interface wins when the request gives both.
    if (overrideAt(req, kIfaces, i, v)) r.port_id = ports.dynamicPortFor(v);
    if (overrideAt(req, kNumbers, i, v)) r.stream = v;
    if (overrideAt(req, kMins, i, v)) r.min_len = v;
    if (overrideAt(req, kMaxs, i, v)) r.max_len = v;
    if (overrideAt(req, kPps, i, v)) r.rate_pps = int32_t(v);
    if (overrideAt(req, kMbps, i, v)) r.rate_mbps = int32_t(v);
    if (overrideAt(req, kCounts, i, v)) r.count = v;
    if (overrideAt(req, kFirstCpus, i, v)) r.first_cpu = v;
    if (overrideAt(req, kLastCpus, i, v)) r.last_cpu = v;
  }

  for (CompiledStream& c : list) {
    // Two zeros ask for the full frame size of the port. This waits for the overrides, which may
    // change both the port and the sizes; a zero minimum with a maximum set is refused below.
    if (c.rec.min_len == 0 && c.rec.max_len == 0) c.rec.min_len = c.rec.max_len = svc.frameMtu(c.rec.port_id);
  }
  for (unsigned i = 0; i < list.size(); ++i)
    if (list[i].rec.min_len == 0) return zl::failedMsg(zl::str("no packet size for stream #%u", i));

  // Numbers past the array are left out here and refused later by unsafe(). Records that aren't
  // valid may share a number.
  unsigned counts[MAX_STREAMS] = {};
  for (const CompiledStream& c : list)
    if (c.rec.valid && c.rec.stream < MAX_STREAMS) ++counts[c.rec.stream];
  for (unsigned n = 0; n < MAX_STREAMS; ++n)
    if (counts[n] > 1) return zl::errorMsg(ERR_FAILED, zl::str("stream #%u shows up more than once", n));

  for (const CompiledStream& c : list) {
    const morvane_stream_parameters& r = c.rec;
    if (!r.valid) continue;
    string n = entryName(c);
    GeneratorPort* p = ports.get(r.port_id);
    // A missing port only leaves dev null at this point; it is refused after the size tests and
    // before unsafe() runs.
    const zl::message* dev = p ? svc.interfaces().devid2msg(p->iface) : nullptr;
    if (dev && dev->get(IF_L2MTU, 0u)) {
      uint32_t limit = dev->get(IF_L2MTU, 0u) + ((dev->get(IF_FLAGS, 0u) & IF_ETHERNET) ? 14 : 0);
      if (r.max_len > limit)
        return zl::failedMsg(zl::str("packet size bigger than l2mtu (%u > %u) on %s", r.max_len, limit,
                                     dev->get(IF_NAME, string()).c_str()));
    }
    if (r.footer) {
      if (r.min_len < r.header_len + FOOTER_LEN)
        return zl::failedMsg(zl::str("%s minimum packet size (%u) smaller than header (%u) plus special footer (%u)",
                                     n.c_str(), r.min_len, r.header_len, FOOTER_LEN));
    } else if (r.min_len < r.header_len) {
      return zl::failedMsg(
          zl::str("%s minimum packet size smaller (%u) than header (%u)", n.c_str(), r.min_len, r.header_len));
    }
    if (!p) return zl::failedMsg(zl::str("%s has no port", n.c_str()));
    if (p->ifindex == 0xffffffffu) return zl::failedMsg(zl::str("port %s not usable", p->title.c_str()));
    zl::message err = unsafe(c, dev);
    if (zl::isError(err)) return err;
  }

  // Waits until all records have passed, so the checks see the offsets and fix flags before
  // finishFixed clears them.
  for (CompiledStream& c : list)
    if (c.rec.valid && c.rec.min_len == c.rec.max_len) finishFixed(c.rec);
  // A rate in either unit is enough to keep the default of 10 packets per second away.
  for (CompiledStream& c : list)
    if (!c.rec.rate_pps && !c.rec.rate_mbps) c.rec.rate_pps = 10;
  // The loops above do nothing on an empty list, so it can be tested last.
  if (list.empty()) return zl::failedMsg("no streams defined");
  return zl::message();
}

}  // namespace pgen
