// DNS wire codec: message reading with bounded names and exact record data,
// writing with name compression and truncation, and the log texts.
#include "services/resolver/dns_message.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/iostream.h"

namespace {

// ---------------------------------------------------------------- reading

struct Reader {
  // Start of the whole message, not of the part being read, because compression pointers are
  // offsets from here.
  const unsigned char* p;
  unsigned len;
  unsigned pos;

  // pos never exceeds len, so the subtraction cannot wrap. u16() and u32() do no check of their
  // own; callers test the remaining bytes first.
  bool have(unsigned n) const { return n <= len - pos; }
  uint16_t u16() {
    uint16_t v = uint16_t(p[pos] << 8 | p[pos + 1]);
    pos += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t v = uint32_t(p[pos]) << 24 | uint32_t(p[pos + 1]) << 16 | uint32_t(p[pos + 2]) << 8 | p[pos + 3];
    pos += 4;
    return v;
  }

  // Reads a name at pos. Labels stored in place must end before `end`;
  // compression pointers must point backwards (to an earlier offset than the
  // pointer itself), which also rules out loops. pos advances past the
  // in-place part (up to and including the first pointer).
  bool name(DnsName& out, unsigned end) {
    // Built in the layout assignBlock() takes: per label the size of the previous element, its own
    // size, the text and a NUL, then a closing element of size 0. The labels "ab" and "c" give 0 5
    // a b 0, 5 4 c 0, 4 0.
    unsigned char block[1100];
    unsigned blen = 0, total = 0, lastSize = 0;
    unsigned at = pos;
    unsigned limit = end;     // in-place bytes must stay below this
    bool jumped = false;
    for (;;) {
      if (at >= limit) return false;
      unsigned c = p[at];
      if (c == 0) {
        ++at;
        break;
      }
      if (c >= 192) {
        if (at + 2 > limit) return false;
        // The low six bits and the next byte form the offset. Bytes c0 0c at offset 40 lead to 12;
        // pos becomes 42 if this is the first pointer, and limit drops to 40. As every jump lowers
        // limit, the loop must end.
        unsigned target = (c & 0x3f) << 8 | p[at + 1];
        if (target >= at) return false;  // forward, self or out of range
        if (!jumped) pos = at + 2;
        jumped = true;
        limit = at;  // labels reached through a pointer lie before it
        at = target;
        continue;
      }
      // Lengths 64 to 191 are neither plain labels nor pointers. Refusing them also keeps c at 63
      // or less, so c + 3 fits the size byte.
      if (c >= 64) return false;
      if (at + 1 + c > limit) return false;
      // Counts label bytes only. A label of c bytes takes c + 3 in the block, at most four times
      // its text, so the cap on the text bounds the block as well.
      total += c;
      if (total >= DnsName::MAX_TEXT) return false;
      block[blen] = uint8_t(lastSize);
      block[blen + 1] = uint8_t(c + 3);
      memcpy(block + blen + 2, p + at + 1, c);
      block[blen + 2 + c] = 0;
      blen += c + 3;
      lastSize = c + 3;
      at += 1 + c;
    }
    if (!jumped) pos = at;
    block[blen] = uint8_t(lastSize);
    block[blen + 1] = 0;
    out.assignBlock(block, blen + 2);
    return true;
  }
};

// Decodes the data by the kind of the record type. The caller has checked that rdlen bytes are
// present, so end lies inside the message. On false the record may be half filled and the reader's
// position is of no use, so callers give up the whole message.
bool readData(Reader& r, DnsRecord& rec, unsigned rdlen) {
  unsigned end = r.pos + rdlen;
  switch (DnsRecord::kindOf(rec.type)) {
    case DnsRecord::K_NONE:
      if (rdlen) return false;
      rec.setNone(rec.type);
      break;
    case DnsRecord::K_A: {
      if (rdlen != 4) return false;
      IPAddr a;
      memcpy(&a.addr, r.p + r.pos, 4);
      r.pos += 4;
      rec.setA(a);
      break;
    }
    case DnsRecord::K_AAAA: {
      if (rdlen != 16) return false;
      IPAddr6 a;
      memcpy(a.b, r.p + r.pos, 16);
      r.pos += 16;
      rec.setAAAA(a);
      break;
    }
    case DnsRecord::K_NAME: {
      DnsName n;
      // The in-place part of the name must stay within the data, while its pointers may lead to
      // earlier parts of the message.
      if (!r.name(n, end)) return false;
      rec.setName(rec.type, n);
      break;
    }
    case DnsRecord::K_SOA: {
      DnsSoa s;
      if (!r.name(s.mname, end) || !r.name(s.rname, end)) return false;
      if (end - r.pos < 20) return false;
      // The comma operator runs the reads from left to right, so they follow the wire order; the
      // 20 bytes tested above cover all five.
      s.serial = r.u32(), s.refresh = r.u32(), s.retry = r.u32(), s.expire = r.u32(), s.minimum = r.u32();
      rec.setSoa(s);
      break;
    }
    case DnsRecord::K_MINFO: {
      DnsMinfo m;
      if (!r.name(m.responsible, end) || !r.name(m.error, end)) return false;
      rec.setMinfo(m);
      break;
    }
    case DnsRecord::K_MX: {
      if (rdlen < 2) return false;
      uint16_t pref = r.u16();
      DnsName n;
      if (!r.name(n, end)) return false;
      rec.setMx(pref, n);
      break;
    }
    case DnsRecord::K_SRV: {
      if (rdlen < 6) return false;
      // Declarators are initialized from left to right, which keeps these reads in wire order.
      uint16_t pri = r.u16(), w = r.u16(), port = r.u16();
      DnsName n;
      if (!r.name(n, end)) return false;
      rec.setSrv(pri, w, port, n);
      break;
    }
    case DnsRecord::K_TXT: {
      vector<string> strs;
      while (r.pos < end) {
        unsigned n = r.p[r.pos];
        // The length byte counts too: with 4 bytes left, a string of 3 fits and one of 4 is
        // refused.
        if (n + 1 > end - r.pos) return false;
        strs.push_back(string(reinterpret_cast<const char*>(r.p + r.pos + 1), n));
        r.pos += 1 + n;
      }
      rec.setTxt(strs);
      break;
    }
    case DnsRecord::K_RAW:
      rec.setRaw(rec.type, r.p + r.pos, rdlen);
      r.pos += rdlen;
      break;
  }
  // The data must be used up exactly. This catches bytes left over after a name or a fixed part,
  // which would otherwise be read as the next record.
  return r.pos == end;
}

bool readRecord(Reader& r, DnsRecord& rec) {
  if (!r.name(rec.name, r.len)) return false;
  // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes.
  if (!r.have(10)) return false;
  rec.type = r.u16();
  rec.cls = r.u16();
  rec.ttl = r.u32();
  unsigned rdlen = r.u16();
  if (!r.have(rdlen)) return false;
  return readData(r, rec, rdlen);
}

bool readSection(Reader& r, unsigned count, vector<DnsRecord>& out) {
  for (unsigned i = 0; i < count; ++i) {
    // The record is read in place at the end of the vector, so a failure leaves a partial one
    // there; parseMessage() then drops the message it belongs to.
    out.push_back(DnsRecord());
    if (!readRecord(r, out.back())) return false;
  }
  return true;
}

}  // namespace

// All or nothing: out is emptied first and filled only after the last byte was accepted, so after
// false it holds no part of the message. The header is kept as raw bytes, while the four counts
// drive the reading.
bool parseMessage(const unsigned char* data, unsigned len, DnsMessage& out) {
  out = DnsMessage();
  if (!data || len < 12) return false;
  DnsMessage m;
  memcpy(m.header, data, 12);
  Reader r{data, len, 12};
  unsigned qd = data[4] << 8 | data[5];
  unsigned an = data[6] << 8 | data[7];
  unsigned ns = data[8] << 8 | data[9];
  unsigned ar = data[10] << 8 | data[11];
  if (qd > 1) return false;
  for (unsigned i = 0; i < qd; ++i) {
    DnsQuestion q;
    if (!r.name(q.name, len) || !r.have(4)) return false;
    q.type = r.u16();
    q.cls = r.u16();
    m.questions.push_back(static_cast<DnsQuestion&&>(q));
  }
  if (!readSection(r, an, m.answer) || !readSection(r, ns, m.authority) || !readSection(r, ar, m.additional))
    return false;
  // Bytes after the last counted record make the message invalid.
  if (r.pos != len) return false;
  out = static_cast<DnsMessage&&>(m);
  return true;
}

namespace {

// ---------------------------------------------------------------- writing

struct Suffix {
  // Points into a name of the message being composed, not into the output, so those names must
  // stay in place while the Writer is used.
  const unsigned char* at;  // the suffix's first element inside some name's block
  unsigned len;             // bytes from its size byte to the end of the block
  unsigned offset;          // where it was written in the message
};

// Appends to buf and refuses whatever would go past limit. A refused name or record may already
// have written some bytes; record() and compose() undo that by setting pos back and shortening
// table.
struct Writer {
  unsigned char* buf;
  unsigned limit;
  unsigned pos;
  vector<Suffix> table;

  bool room(unsigned n) const { return n <= limit - pos; }
  bool u8(unsigned v) {
    if (!room(1)) return false;
    buf[pos++] = uint8_t(v);
    return true;
  }
  bool u16(unsigned v) {
    if (!room(2)) return false;
    buf[pos++] = uint8_t(v >> 8);
    buf[pos++] = uint8_t(v);
    return true;
  }
  bool u32(uint32_t v) { return u16(v >> 16) && u16(v & 0xffff); }
  bool bytes(const void* p, unsigned n) {
    if (!room(n)) return false;
    memcpy(buf + pos, p, n);
    pos += n;
    return true;
  }

  const Suffix* findSuffix(const unsigned char* at, unsigned len) const {
    for (const Suffix& s : table)
      if (s.len == len && memcmp(s.at + 1, at + 1, len - 1) == 0) return &s;
    return nullptr;
  }

  bool name(const DnsName& n, bool compress = true) {
    const unsigned char* b = n.block();
    unsigned total = n.blockSize();
    for (unsigned off = 0;; off += b[off + 1]) {
      if (n.isEnd(off)) return u8(0);
      unsigned rest = total - off - 1;
      if (compress) {
        if (const Suffix* s = findSuffix(b + off, rest)) return u16(0xc000 | s->offset);
      }
      // An element is its label plus two size bytes and a NUL, hence the 3.
      unsigned len = b[off + 1] - 3u;
      if (!room(1 + len)) return false;
      // A pointer has 14 bits for the offset, so suffixes written beyond 0x3fff cannot be its
      // target and are not remembered.
      if (pos <= 0x3fff) table.push_back(Suffix{b + off, rest, pos});
      buf[pos++] = uint8_t(len);
      memcpy(buf + pos, b + off + 2, len);
      pos += len;
    }
  }

  bool data(const DnsRecord& r) {
    switch (r.kind()) {
      case DnsRecord::K_NONE: return true;
      case DnsRecord::K_A: {
        IPAddr a = r.a();
        return bytes(&a.addr, 4);
      }
      case DnsRecord::K_AAAA: {
        IPAddr6 a = r.aaaa();
        return bytes(a.b, 16);
      }
      case DnsRecord::K_NAME: return name(r.target());
      case DnsRecord::K_SOA: {
        const DnsSoa& s = r.soa();
        return name(s.mname) && name(s.rname) && u32(s.serial) && u32(s.refresh) && u32(s.retry) &&
               u32(s.expire) && u32(s.minimum);
      }
      case DnsRecord::K_MINFO: return name(r.minfo().responsible) && name(r.minfo().error);
      case DnsRecord::K_MX: return u16(r.mx().preference) && name(r.mx().exchange);
      case DnsRecord::K_TXT:
        // A string over 255 bytes does not fit its length byte. The record then fails like one
        // without room, which ends its section.
        for (const string& s : r.txt())
          if (s.size() > 255 || !u8(s.size()) || !bytes(s.data(), s.size())) return false;
        return true;
      case DnsRecord::K_SRV: {
        const DnsSrv& s = r.srv();
        // SRV targets go uncompressed (RFC 2782).
        return u16(s.priority) && u16(s.weight) && u16(s.port) && name(s.target, false);
      }
      case DnsRecord::K_RAW: {
        const vector<unsigned char>& v = r.raw();
        // Empty data is a success without a copy, as data() of an empty vector may be null.
        return v.empty() || bytes(v.data(), unsigned(v.size()));
      }
    }
    return false;
  }

  // Writes the record whole or leaves no trace of it, so the sections can stop at any record and
  // the message stays well formed.
  bool record(const DnsRecord& r) {
    unsigned start = pos;
    size_t tableSize = table.size();
    bool ok = name(r.name) && u16(r.type) && u16(r.cls) && u32(r.ttl) && room(2);
    if (ok) {
      unsigned lenAt = pos;
      // The data length is known only after names were compressed, so its two bytes are skipped
      // here and filled in below. The room(2) above has reserved them.
      pos += 2;
      ok = data(r) && pos - lenAt - 2 <= 0xffff;
      if (ok) {
        unsigned n = pos - lenAt - 2;
        buf[lenAt] = uint8_t(n >> 8);
        buf[lenAt + 1] = uint8_t(n);
      }
    }
    if (!ok) {
      pos = start;
      // Names written inside the dropped record must not be pointed at.
      while (table.size() > tableSize) table.pop_back();
    }
    return ok;
  }

  // Writes records until one does not fit; returns how many were written.
  unsigned section(const vector<DnsRecord>& recs) {
    unsigned n = 0;
    for (const DnsRecord& r : recs) {
      if (!record(r)) break;
      ++n;
    }
    return n;
  }
};

void putCount(unsigned char* h, unsigned at, unsigned n) {
  h[at] = uint8_t(n >> 8);
  h[at + 1] = uint8_t(n);
}

// Composes msg; an `opt` record (owner the root, raw data) goes last in the
// additional section, its room kept free while the sections are written.
unsigned compose(const DnsMessage& msg, unsigned char* buf, unsigned limit, const DnsRecord* opt) {
  // Without room for a header nothing is written, and 0 tells the caller so.
  if (limit < 12) return 0;
  unsigned char h[12];
  memcpy(h, msg.header, 12);
  // An owner of one zero byte, type, class, TTL and data length make 1 + 2 + 2 + 4 + 2 = 11 bytes
  // before the raw data.
  unsigned optRoom = opt ? 11 + unsigned(opt->raw().size()) : 0;
  // If even the header and the extra record do not fit together, the message goes out without that
  // record.
  if (limit < 12 + optRoom) opt = nullptr, optRoom = 0;
  // The sections see a smaller limit, so they cannot take the room of the extra record. With limit
  // 512 and empty data they end at 501.
  Writer w{buf, limit - optRoom, 12, vector<Suffix>()};
  unsigned qd = 0, an = 0, ns = 0, ar = 0;
  bool truncated = false;
  for (const DnsQuestion& q : msg.questions) {
    // Questions do not go through record(), so the same undo of position and suffixes is done
    // here.
    unsigned start = w.pos;
    size_t tableSize = w.table.size();
    if (!(w.name(q.name) && w.u16(q.type) && w.u16(q.cls))) {
      w.pos = start;
      while (w.table.size() > tableSize) w.table.pop_back();
      break;
    }
    ++qd;
  }
  if (qd < msg.questions.size()) {
    cout << "questions truncated (!!!)" << endl;
    truncated = true;
  }
  // Once something was cut, the later sections are left out entirely and their counts stay 0; a
  // small additional record is not squeezed in after a cut answer.
  if (!truncated) {
    an = w.section(msg.answer);
    if (an < msg.answer.size()) {
      cout << "answers truncated" << endl;
      truncated = true;
    }
  }
  if (!truncated) {
    ns = w.section(msg.authority);
    if (ns < msg.authority.size()) {
      cout << "authority truncated" << endl;
      truncated = true;
    }
  }
  if (!truncated) {
    ar = w.section(msg.additional);
    if (ar < msg.additional.size()) {
      cout << "additional truncated" << endl;
      truncated = true;
    }
  }
  if (opt) {
    // The kept room is opened only now, so the record goes in after a truncated message too, and
    // it is counted as one more additional record.
    w.limit = limit;
    if (w.record(*opt)) ++ar;
  }
  // Sets the TC bit, 0x02 of the third header byte. A TC already set in the message's header stays
  // set.
  if (truncated) h[2] |= 0x02;
  // The counts replace those copied from the message's header, since they must state what was
  // really written.
  putCount(h, 4, qd);
  putCount(h, 6, an);
  putCount(h, 8, ns);
  putCount(h, 10, ar);
  memcpy(buf, h, 12);
  // The Writer checks keep pos within limit, so getting here means a broken invariant and the
  // process stops instead of sending the buffer.
  if (w.pos > limit) {
    cout << "dns packet compose too long " << w.pos << " " << limit << endl;
    abort();
  }
  return w.pos;
}

}  // namespace

unsigned composeMessage(const DnsMessage& msg, unsigned char* buf, unsigned limit) {
  return compose(msg, buf, limit, nullptr);
}

unsigned composeWithOpt(const DnsMessage& msg, unsigned char* buf, unsigned limit, uint16_t udpSize) {
  DnsRecord opt;
  opt.type = DnsType::OPT;
  opt.cls = udpSize;  // the class field carries the size; TTL 0: no extended rcode, version 0
  opt.setRaw(DnsType::OPT, nullptr, 0);
  return compose(msg, buf, limit, &opt);
}

bool queryEdns(const DnsMessage& query, uint16_t& udpSize) {
  // The first OPT record owned by the root decides. udpSize is left untouched when there is none,
  // so a caller can preset its default.
  for (const DnsRecord& r : query.additional)
    if (r.type == DnsType::OPT && r.name.isRoot()) {
      udpSize = r.cls;
      return true;
    }
  return false;
}

// A reply is accepted only with QR set, the same id, and one question on each side that agrees in
// type, class and name. Letter case in the name is ignored, so a server that changes it still
// matches.
bool replyMatchesQuery(const DnsMessage& query, const DnsMessage& reply) {
  if (!reply.qr() || reply.id() != query.id()) return false;
  if (query.questions.size() != 1 || reply.questions.size() != 1) return false;
  const DnsQuestion& a = query.questions[0];
  const DnsQuestion& b = reply.questions[0];
  return a.type == b.type && a.cls == b.cls && a.name.equalsNoCase(b.name);
}

// ---------------------------------------------------------------- texts

namespace {
string unknown(unsigned v) {
  char buf[32];
  snprintf(buf, sizeof buf, "UNKNOWN (%u)", v);
  return string(buf);
}
}  // namespace

string rcodeText(unsigned rc) {
  static const char* const t[] = {"no error", "format error", "server failure", "name error", "not implemented",
                                  "refused"};
  // The table has texts for 0 to 5; other codes are shown by number, so 9 gives "UNKNOWN (9)".
  return rc < 6 ? string(t[rc]) : unknown(rc);
}

string opcodeText(unsigned op) {
  static const char* const t[] = {"QUERY", "IQUERY", "STATUS"};
  return op < 3 ? string(t[op]) : unknown(op);
}

string questionText(const DnsQuestion& q) {
  return nameToText(q.name) + ":" + typeName(q.type) + ":" + className(q.cls);
}

void dumpMessage(ostream& os, const DnsMessage& m) {
  char id[8];
  snprintf(id, sizeof id, "%x", m.id());
  os << "id:" << id << " rd:" << (m.rd() ? 1 : 0) << " tc:" << (m.tc() ? 1 : 0) << " aa:" << (m.aa() ? 1 : 0)
     << " qr:" << (m.qr() ? 1 : 0) << " ra:" << (m.ra() ? 1 : 0) << " " << opcodeText(m.opcode()) << " '"
     << rcodeText(m.rcode()) << "'";
  if (m.z()) os << " " << m.z();
  os << "\n";
  if (!m.questions.empty()) {
    os << "question: ";
    for (const DnsQuestion& q : m.questions) os << questionText(q) << "\n";
  }
  // Pairs each title with its section so that one loop prints the three; the pointers refer to m
  // and are used only within this call. Empty sections print no title.
  struct Sec {
    const char* title;
    const vector<DnsRecord>* recs;
  } secs[] = {{"answer:", &m.answer}, {"authority:", &m.authority}, {"additional:", &m.additional}};
  for (const Sec& s : secs) {
    if (s.recs->empty()) continue;
    os << s.title << "\n";
    for (const DnsRecord& r : *s.recs) os << recordText(r) << "\n";
  }
}
