// The cache entries as the bus table of handler 1: the entry fields, the
// flush command and the find-by-address command.
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/resolver/cache.h"

// Turns cache entries into bus messages and serves the commands of the table that holds them. The
// entries sit in one slot array whose index plus one is the id; add() and remove() keep it
// together with its free list, and find(), first() and next() read it. Single gets, pages and the
// find-by-address command go through saveObject(), which calls CacheEntry::save() and adds the id.
// add() and remove() also announce each change through notifyChange(), which passes it on only
// while subscribers_ is above zero.
void CacheEntry::save(zl::message& m, const DnsCache& c) const {
  m.set(zl::string_id(1), nameToPlainText(DnsCache::ownerName(node)));
  uint32_t up = zl::getUptime();
  // Static and expired entries count as 0 left, which also keeps the unsigned subtraction from
  // wrapping. With expiry 1300, now 1000 and an uptime of 5000, field 4 becomes 5300.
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
        // The length byte and the copied bytes are cut at the same 255, or a reader would lose
        // step with the strings that follow.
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

CacheTable::CacheTable(DnsCache& cache) : zl::TableCore(nullptr), cache_(cache) {
  set_policy(1, 0x80);
  set_policy(2, 0x40);
}

// Reuses the slot freed last before growing the array. If ids 3 and then 5 were removed, freeHead_
// is 5 and slot index 4 holds 3 << 1 | 1 = 7, so the entry gets id 5 and freeHead_ becomes 7 >> 1
// = 3. NodeEntries::push_front() links by id, so it has to come after this.
bool CacheTable::add(CacheEntry* e) {
  size_t i;
  if (freeHead_) {
    i = freeHead_ - 1;
    freeHead_ = size_t(slots_[i] >> 1);
  } else {
    if (slots_.size() >= 0xfffffffdu) return false;
    i = slots_.size();
    slots_.push_back(0);
  }
  slots_[i] = reinterpret_cast<uintptr_t>(e);
  e->id_ = uint32_t(i + 1);
  ++count_;
  notifyChange(e->id_);
  return true;
}

// The entry must be out of its node's list first: NodeEntries::remove() matches by id_, which is
// cleared here. The odd value marks the slot as free, since the pointer of an aligned entry is
// even.
void CacheTable::remove(CacheEntry* e) {
  if (!e->id_) return;
  unsigned id = e->id_;
  slots_[id - 1] = uintptr_t(freeHead_) << 1 | 1;
  freeHead_ = id;
  e->id_ = 0;
  --count_;
  notifyChange(id, true);
}

CacheEntry* CacheTable::find(unsigned id) const {
  // Unlike at(), this accepts ids that may be stale or out of range, as requests carry them.
  if (id == 0 || id > slots_.size() || (slots_[id - 1] & 1)) return nullptr;
  return reinterpret_cast<CacheEntry*>(slots_[id - 1]);
}

// Skips free slots. next() passes an id, which is already the index after that entry: id 3 sits at
// index 2 and the scan goes on at 3.
CacheEntry* CacheTable::from(size_t i) const {
  for (; i < slots_.size(); ++i)
    if (!(slots_[i] & 1)) return reinterpret_cast<CacheEntry*>(slots_[i]);
  return nullptr;
}

zl::message CacheTable::saveObject(const CacheEntry* e, unsigned) const {
  zl::message m;
  e->save(m, cache_);
  m.set(STD_ID, e->id_);
  return m;
}

zl::message CacheTable::getObject(unsigned id) {
  // An id that is gone still gives a message, with STD_REMOVED set, where cmdGetObj() answers with
  // an error.
  if (CacheEntry* e = find(id)) return saveObject(e, SAVE_DEFAULT);
  zl::message m;
  m.set(STD_ID, id);
  m.set(STD_REMOVED, 1u);
  return m;
}

zl::message CacheTable::cmdGetObj(const zl::message& req) {
  CacheEntry* e = find(req.get(STD_ID, uint32_t(NONE)));
  if (!e) return zl::errorMsg(ERR_NOTFOUND, "");
  return saveObject(e, requestFlags(req));
}

namespace {

class CacheCursor : public zl::ListCursor {
 public:
  CacheCursor(const CacheTable& t, CacheEntry* at) : t_(t), at_(at) {}
  bool atEnd() const override { return !at_; }
  unsigned id() const override { return at_->id(); }
  zl::message save(unsigned flags) const override { return t_.saveObject(at_, flags); }
  void advance() override { at_ = t_.next(at_); }

 private:
  const CacheTable& t_;
  CacheEntry* at_;
};

}  // namespace

zl::message CacheTable::cmdGetAll(const zl::message& req) {
  unsigned cookie = req.get(STD_COOKIE, uint32_t(NONE));
  // The cookie is the id of the page's first entry, itself included. If that entry was removed in
  // the meantime, the request fails instead of skipping ahead.
  CacheEntry* start = first();
  if (cookie != NONE && !(start = find(cookie))) return zl::errorMsg(ERR_NOTFOUND, "");
  CacheCursor cur(*this, start);
  return zl::listPage(cur, req.get(STD_LIMIT, 0u), requestFlags(req));
}

zl::message CacheTable::cmdGetCount(const zl::message&) {
  zl::message m;
  m.set(STD_COUNT, count_);
  return m;
}

zl::message CacheTable::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == 1) {
    cache_.flush();
    return zl::message();
  }
  if (cmd == 2) {
    IPAddr want = req.getIPAddr(zl::be32_id(5));
    for (CacheEntry* c = first(); c; c = next(c))
      if (c->record.type == DnsType::A && c->record.kind() == DnsRecord::K_A && c->record.a() == want &&
          !c->sectionOnly)
        return saveObject(c, SAVE_DEFAULT);
    return zl::errorMsg(ERR_NOTFOUND, "");
  }
  return zl::TableCore::cmdUnknown(req, cmd);
}

void CacheTable::notifyChange(unsigned id, bool removed) {
  if (subscribers_) zl::TableCore::notifyChange(id, removed);
}

void CacheTable::subscriptionAdded(const zl::Subscription& sub) {
  ++subscribers_;
  zl::TableCore::subscriptionAdded(sub);
}

void CacheTable::subscriptionRemoved(const zl::Subscription& sub) {
  // The check keeps an unmatched removal from wrapping the count, which would leave notices
  // switched on.
  if (subscribers_) --subscribers_;
  zl::TableCore::subscriptionRemoved(sub);
}
