// The cache entries as the bus table of handler 1: the entry fields, the
// flush command and the find-by-address command.
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/resolver/cache.h"

void CacheEntry::save(zl::message& m, unsigned) const {
  const DnsCache& c = static_cast<CacheTable*>(table())->cache();
  m.set(zl::string_id(1), nameToPlainText(DnsCache::ownerName(node)));
  uint32_t up = zl::getUptime();
  uint32_t left = (!isStatic && expiry > c.now()) ? expiry - c.now() : 0;
  m.set(zl::u32_id(4), up + left);
  if (isMarker()) {
    m.set(zl::bool_id(20), true);
    return;
  }
  m.set(zl::u32_id(2), uint32_t(record.type));
  m.set(zl::bool_id(3), isStatic);
  switch (record.kind()) {
    case DnsRecord::K_NONE: break;
    case DnsRecord::K_A: m.set(zl::be32_id(5), record.a()); break;
    case DnsRecord::K_AAAA: m.set(zl::addr6_id(19), record.aaaa()); break;
    case DnsRecord::K_NAME: m.set(zl::string_id(6), nameToText(record.target())); break;
    case DnsRecord::K_MINFO:
      m.set(zl::string_id(7), mailboxText(record.minfo().responsible));
      m.set(zl::string_id(8), mailboxText(record.minfo().error));
      break;
    case DnsRecord::K_MX:
      m.set(zl::u32_id(9), uint32_t(record.mx().preference));
      m.set(zl::string_id(10), nameToText(record.mx().exchange));
      break;
    case DnsRecord::K_SOA: {
      const DnsSoa& s = record.soa();
      m.set(zl::string_id(11), nameToText(s.mname));
      m.set(zl::string_id(12), mailboxText(s.rname));
      m.set(zl::u32_id(13), s.serial);
      m.set(zl::u32_id(14), s.refresh);
      m.set(zl::u32_id(15), s.retry);
      m.set(zl::u32_id(16), s.expire);
      m.set(zl::u32_id(17), s.minimum);
      break;
    }
    case DnsRecord::K_SRV: {
      const DnsSrv& s = record.srv();
      m.set(zl::u32_id(25), uint32_t(s.priority));
      m.set(zl::u32_id(26), uint32_t(s.weight));
      m.set(zl::u32_id(27), uint32_t(s.port));
      m.set(zl::string_id(28), nameToText(s.target));
      break;
    }
    case DnsRecord::K_TXT: {
      // The strings in their wire form: a length byte before each.
      vector<unsigned char> v;
      for (const string& t : record.txt()) {
        v.push_back(uint8_t(t.size() > 255 ? 255 : t.size()));
        v.insert(v.end(), t.begin(), t.begin() + (t.size() > 255 ? 255 : t.size()));
      }
      m.set(zl::raw_id(18), v);
      break;
    }
    case DnsRecord::K_RAW: m.set(zl::raw_id(18), record.raw()); break;
  }
}

// ---------------------------------------------------------------- bus table

CacheTable::CacheTable(DnsCache& cache) : zl::ASecMap(nullptr, 1, 0xfffffffdu), cache_(cache) {
  set_policy(1, 0x80);
  set_policy(2, 0x40);
}

zl::message CacheTable::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == 1) {
    cache_.flush();
    return zl::message();
  }
  if (cmd == 2) {
    IPAddr want = req.getIPAddr(zl::be32_id(5));
    for (Entry* e = first(); e; e = next(e)) {
      CacheEntry* c = static_cast<CacheEntry*>(e);
      if (c->record.type == DnsType::A && c->record.kind() == DnsRecord::K_A && c->record.a() == want)
        return saveObject(c, SAVE_DEFAULT);
    }
    return zl::errorMsg(ERR_NOTFOUND, "");
  }
  return zl::ASecMap::cmdUnknown(req, cmd);
}

void CacheTable::notifyChange(unsigned id, bool removed) {
  if (subscribers_) zl::ASecMap::notifyChange(id, removed);
}

void CacheTable::subscriptionAdded(const zl::Subscription& sub) {
  ++subscribers_;
  zl::ASecMap::subscriptionAdded(sub);
}

void CacheTable::subscriptionRemoved(const zl::Subscription& sub) {
  if (subscribers_) --subscribers_;
  zl::ASecMap::subscriptionRemoved(sub);
}

