// Static DNS entries: loading and saving, the checks of add, set, remove and
// move, the duplicate index, the scan list and the cache side.
#include "services/resolver/static_entries.h"

#include <stdio.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace {

// These numbers are the format of stored records and bus messages, so changing one makes existing
// entries unreadable.
const zl::string_id F_NAME(1), F_REGEXP(22), F_NS(31), F_CNAME(29), F_MXEXCH(10), F_TXT(30), F_SRVTARGET(28),
    F_FWDNAME(34), F_LIST(36);
const zl::u32_id F_TTL(4), F_TYPE(23), F_MXPREF(9), F_PRIO(25), F_WEIGHT(26), F_PORT(27);
const zl::be32_id F_A(5), F_FWD4(32);
const zl::addr6_id F_AAAA(19), F_FWD6(33);
const zl::bool_id F_OLDREGEXP(21), F_SUBDOMAIN(35);

// Text made up only of blanks comes back empty, because the first loop then moves b up to e.
string trim(const string& s) {
  unsigned b = 0, e = s.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Changes ASCII letters only, 'A' (65) to 'a' (97); other bytes stay as they are, whatever the
// locale.
string lower(string_view v) {
  string s(v.data(), unsigned(v.size()));
  for (unsigned i = 0; i < s.size(); ++i)
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = char(s[i] + 32);
  return s;
}

// A target name: one trailing '.' removed; not empty, not starting or ending
// with '.', no "..", and a valid name.
bool targetName(const string& text, DnsName& out) {
  // "mail.example.com." becomes "mail.example.com". A lone "." becomes empty and is refused, and
  // "a.." still ends in a dot after the cut and is refused too.
  string t = text;
  if (!t.empty() && t.back() == '.') t.resize(t.size() - 1);
  if (t.empty() || t.front() == '.' || t.back() == '.' || int(t.find("..")) >= 0) return false;
  return nameFromText(t, out);
}

int cmpStr(const string& a, const string& b) { return a.compare(b); }

}  // namespace

// ---------------------------------------------------------------- entry

StaticEntry::~StaticEntry() {
  // An entry can be in the duplicate index and the scan list at once. Both links have an unlink(),
  // so the casts pick which one is meant; leaving either in place would keep a pointer to freed
  // memory.
  static_cast<StaticDupLink*>(this)->unlink();
  static_cast<StaticScanLink*>(this)->unlink();
}

string StaticEntry::logPrefix() const {
  char buf[96];
  snprintf(buf, sizeof buf, "(ttl:%u dis:%u dyn:%u): ", ttl, disabled ? 1 : 0, dynamic ? 1 : 0);
  // An entry named host.example with ttl 300 gives the type name, "-host.example" and "(ttl:300
  // dis:0 dyn:0): "; a regexp entry shows its pattern instead.
  return typeName(uint16_t(type)) + "-" + (nameText.empty() ? regexp : nameText) + buf;
}

// Writes just the data fields of the entry's own type. This matters to load(), which can derive
// the type from the fields it finds.
void StaticEntry::save(zl::message& m, unsigned) const {
  m.set(STD_COMMENT, comment);
  if (!nameText.empty()) m.set(F_NAME, nameText);
  if (!regexp.empty()) m.set(F_REGEXP, regexp);
  m.set(F_TTL, ttl);
  m.set(STD_DYNAMIC, dynamic);
  m.set(STD_DISABLED, disabled);
  m.set(F_TYPE, type);
  switch (type) {
    case DnsType::A: m.set(F_A, addr); break;
    case DnsType::AAAA: m.set(F_AAAA, addr6); break;
    case DnsType::NS: m.set(F_NS, data); break;
    case DnsType::CNAME: m.set(F_CNAME, data); break;
    case DnsType::MX:
      m.set(F_MXPREF, num[0]);
      m.set(F_MXEXCH, data);
      break;
    case DnsType::TXT: m.set(F_TXT, data); break;
    case DnsType::SRV:
      m.set(F_PRIO, num[0]);
      m.set(F_WEIGHT, num[1]);
      m.set(F_PORT, num[2]);
      m.set(F_SRVTARGET, data);
      break;
    // A forward entry may lack some of its three targets, and an absent field stands for an empty
    // one.
    case DnsType::FWD:
      if (addr.addr) m.set(F_FWD4, addr);
      if (!addr6.empty()) m.set(F_FWD6, addr6);
      if (!data.empty()) m.set(F_FWDNAME, data);
      break;
    default: break;
  }
  m.set(F_SUBDOMAIN, matchSubdomain);
  m.set(F_LIST, addressList);
}

// Missing fields mostly keep their current value, so a set message may carry only its changes. The
// result is not validated here; checkStaticEntry does that afterwards.
void StaticEntry::load(const zl::message& m, unsigned) {
  comment = m.get(STD_COMMENT, comment);
  if (m.has(F_NAME)) {
    // In the older form one flag tells whether the name field holds a pattern. A pattern is taken
    // as it is, while a name is trimmed.
    if (m.get(F_OLDREGEXP, false)) regexp = m.get(F_NAME, string());
    else nameText = trim(m.get(F_NAME, string()));
  }
  if (m.has(F_REGEXP)) regexp = m.get(F_REGEXP, string());
  ttl = m.get(F_TTL, ttl);
  // Unlike the fields around it, a missing dynamic field means false and not the current value.
  dynamic = m.get(STD_DYNAMIC, false);
  disabled = m.get(STD_DISABLED, disabled);
  // An explicit type wins. Otherwise the first data field found in the order below decides: a
  // message with just the CNAME field makes a CNAME entry, and one with no data field leaves the
  // type as it was.
  uint32_t t = m.get(F_TYPE, 0u);
  if (t) {
    type = t;
  } else if (m.has(F_A)) {
    type = DnsType::A;
  } else if (m.has(F_AAAA)) {
    type = DnsType::AAAA;
  } else if (m.has(F_CNAME)) {
    type = DnsType::CNAME;
  } else if (m.has(F_MXPREF) || m.has(F_MXEXCH)) {
    type = DnsType::MX;
  } else if (m.has(F_TXT)) {
    type = DnsType::TXT;
  } else if (m.has(F_NS)) {
    type = DnsType::NS;
  } else if (m.has(F_PRIO) || m.has(F_WEIGHT) || m.has(F_PORT) || m.has(F_SRVTARGET)) {
    type = DnsType::SRV;
  } else if (m.has(F_FWD4) || m.has(F_FWD6) || m.has(F_FWDNAME)) {
    type = DnsType::FWD;
  }
  // Works on the final type, so data fields that belong to another type are ignored. `data` and
  // `num` are shared between types: num[0] is the preference of an MX entry and the priority of an
  // SRV entry.
  switch (type) {
    case DnsType::A: addr = m.getIPAddr(F_A, addr.addr); break;
    case DnsType::AAAA: addr6 = m.get(F_AAAA, addr6); break;
    case DnsType::NS: data = m.get(F_NS, data); break;
    case DnsType::CNAME: data = m.get(F_CNAME, data); break;
    case DnsType::MX:
      num[0] = m.get(F_MXPREF, num[0]);
      data = m.get(F_MXEXCH, data);
      break;
    case DnsType::TXT: data = m.get(F_TXT, data); break;
    case DnsType::SRV:
      num[0] = m.get(F_PRIO, num[0]);
      num[1] = m.get(F_WEIGHT, num[1]);
      num[2] = m.get(F_PORT, num[2]);
      data = m.get(F_SRVTARGET, data);
      break;
    case DnsType::FWD:
      addr = m.getIPAddr(F_FWD4, addr.addr);
      addr6 = m.get(F_FWD6, addr6);
      data = m.get(F_FWDNAME, data);
      break;
    default: break;
  }
  matchSubdomain = m.get(F_SUBDOMAIN, matchSubdomain);
  addressList = m.get(F_LIST, addressList);
}

// ---------------------------------------------------------------- table

bool StaticTable::DupLess::operator()(const StaticEntry& a, const StaticEntry& b) const {
  // Compares type, addresses, numbers, data, name and regexp. TTL, comment, flags and address list
  // are left out, so two entries that differ only in TTL count as duplicates. Changing one of the
  // compared fields while an entry is in the index would break the tree's order.
  if (a.type != b.type) return a.type < b.type;
  if (a.addr.addr != b.addr.addr) return a.addr.addr < b.addr.addr;
  int c = memcmp(a.addr6.b, b.addr6.b, 16);
  if (c) return c < 0;
  for (int i = 0; i < 3; ++i)
    if (a.num[i] != b.num[i]) return a.num[i] < b.num[i];
  if ((c = cmpStr(a.data, b.data))) return c < 0;
  if ((c = cmpStr(a.nameText, b.nameText))) return c < 0;
  return cmpStr(a.regexp, b.regexp) < 0;
}

StaticTable::StaticTable(DnsCache& cache, const char* storePath)
    : AOmap(storePath, 1, 0xfffffffdu), cache_(cache) {}

StaticTable::~StaticTable() {
  // The entries unlink themselves as the table destroys them.
}

Object* StaticTable::createObject() { return new StaticEntry; }

// Copies field by field and leaves the links alone: they tie an object to its own place in the
// index and the scan list, and a copied link would corrupt both. The compiled pattern goes along,
// so the copy can match at once.
void StaticTable::copyObject(Object* dst, const Object* src) {
  StaticEntry* d = static_cast<StaticEntry*>(dst);
  const StaticEntry* s = static_cast<const StaticEntry*>(src);
  d->comment = s->comment;
  d->nameText = s->nameText;
  d->regexp = s->regexp;
  d->ttl = s->ttl;
  d->dynamic = s->dynamic;
  d->disabled = s->disabled;
  d->type = s->type;
  d->addr = s->addr;
  d->addr6 = s->addr6;
  d->data = s->data;
  memcpy(d->num, s->num, sizeof d->num);
  d->matchSubdomain = s->matchSubdomain;
  d->addressList = s->addressList;
  d->re = s->re;
}

void StaticTable::init() {
  AOmap::init();
  // Loading may link entries before the table's order is restored: put the
  // scan list in table order.
  scan_.clear();
  for (Object* o : objects()) {
    StaticEntry* e = static_cast<StaticEntry*>(o);
    if (e->scanned()) scan_.push_back(e);
  }
}

// Puts e at the place in the scan list that matches its place in the table, which matters because
// lookupStatic stops at the first matching FWD or NXDOMAIN entry. The unlink comes first, so an
// entry that no longer needs scanning simply drops out.
void StaticTable::linkScan(StaticEntry* e) {
  static_cast<StaticScanLink*>(e)->unlink();
  if (!e->scanned()) return;
  const vector<Object*>& order = objects();
  size_t i = 0;
  while (i < order.size() && order[i] != e) ++i;
  // Finds the next entry after e that is already in the list and links e before it. With table
  // order A, B, C, D and only B and D linked, C goes before D; with none behind it, e goes to the
  // end.
  for (size_t j = i + 1; j < order.size(); ++j) {
    StaticEntry* n = static_cast<StaticEntry*>(order[j]);
    if (static_cast<StaticScanLink*>(n)->linked()) {
      seclist_base::link(static_cast<StaticScanLink*>(n), static_cast<StaticScanLink*>(e));
      return;
    }
  }
  scan_.push_back(e);
}

// True for an empty table; a single enabled dynamic entry makes it false.
bool StaticTable::leaveAllowed() const {
  for (Object* o : objects()) {
    const StaticEntry* e = static_cast<const StaticEntry*>(o);
    if (e->dynamic && !e->disabled) return false;
  }
  return true;
}

// The check hooks call this before the table itself changes, so the entry on its way out is still
// among objects() and a new one is not there yet. `leaving` and `joining` correct for that:
// removing the only enabled dynamic entry reports true although the loop still meets it.
void StaticTable::report(const StaticEntry* leaving, const StaticEntry* joining) {
  if (!leaveListener_) return;
  bool allowed = !(joining && joining->dynamic && !joining->disabled);
  for (Object* o : objects()) {
    const StaticEntry* e = static_cast<const StaticEntry*>(o);
    if (e != leaving && e->dynamic && !e->disabled) allowed = false;
  }
  leaveListener_(allowed);
}

// Validates e and also prepares it: the regexp is compiled into e->re, and a changed FWD entry is
// cut down to one target. Callers link e only after success. On an add, prev is e itself, which
// switches the last step off.
zl::message StaticTable::checkStaticEntry(StaticEntry* e, const StaticEntry* prev, const StaticEntry* searchAs) {
  if (e->nameText.empty() && e->regexp.empty()) return zl::failedMsg("name or regexp required");
  if (!e->nameText.empty() && !e->regexp.empty()) return zl::failedMsg("only name or regexp allowed");
  if (e->matchSubdomain && e->nameText.empty()) return zl::failedMsg("name required for match-subdomain");
  // Disabled entries are neither indexed nor compared, so a disabled copy of an entry may exist;
  // the test comes when it is enabled.
  if (!e->disabled) {
    // searchAs: the key under which e itself is filed (its previous version
    // on a set); e is no duplicate of itself.
    for (auto it = dups_.lower_bound(*e); it != dups_.end(); ++it) {
      StaticEntry* d = &*it;
      // The walk starts at the first entry not less than e, so the equal ones come first and the
      // first greater one ends the search.
      if (DupLess()(*e, *d)) break;
      if (d != e && d != searchAs) return zl::failedMsg("entry already exists");
    }
  }
  DnsName dn;
  if (!e->nameText.empty() && !nameFromText(e->nameText, dn)) return zl::failedMsg("bad name");
  if (!e->regexp.empty()) {
    string err;
    if (!reMake(e->regexp.begin(), e->regexp.end(), e->re, err)) return zl::failedMsg(err.empty() ? "bad regexp" : err.c_str());
  } else {
    // Drops the pattern left from a time when the entry had a regexp.
    e->re.clear();
  }
  DnsName target;
  switch (e->type) {
    case DnsType::NS:
      if (!nameFromText(e->data, target)) return zl::failedMsg("bad NS data");
      break;
    case DnsType::CNAME:
      if (!nameFromText(e->data, target)) return zl::failedMsg("bad CNAME data");
      break;
    case DnsType::MX:
      if (!nameFromText(e->data, target)) return zl::failedMsg("bad MX data");
      break;
    case DnsType::SRV:
      if (!nameFromText(e->data, target)) return zl::failedMsg("bad SRV data");
      break;
    case DnsType::A:
      if (!e->addr.addr) return zl::failedMsg("bad A data: IPv4 address expected");
      break;
    case DnsType::AAAA:
      if (e->addr6.empty()) return zl::failedMsg("bad AAAA data: IPv6 address expected");
      break;
    case DnsType::TXT:
      // One character string carries the text; a longer one could never be sent.
      if (e->data.size() > 255) return zl::failedMsg("bad TXT data: text longer than 255 bytes");
      break;
    default: break;
  }
  // The target must not select this same entry, or a forwarded lookup would meet it again. Case
  // and one trailing dot are levelled first, so the name "Example.com" and the target
  // "example.com." are found equal.
  if (e->type == DnsType::FWD && !e->data.empty()) {
    string fwd = lower(e->data);
    if (!fwd.empty() && fwd.back() == '.') fwd.resize(fwd.size() - 1);
    string own = lower(e->nameText);
    if (!own.empty() && own.back() == '.') own.resize(own.size() - 1);
    if (!e->nameText.empty() && fwd == own) return zl::failedMsg("bad FWD: forward-to matches name");
    if (!e->regexp.empty() && reMatchChar(e->re, fwd.begin(), fwd.end()))
      return zl::failedMsg("bad FWD: forward-to matches regexp");
  }
  // On a set, the target that changed replaces the others. If an entry that forwards to an IPv4
  // address is given a name, the addresses are unchanged, so the third branch clears them and
  // keeps the name. When several change at once, IPv4 goes before IPv6, and IPv6 before the name.
  if (e->type == DnsType::FWD && prev && prev != e) {
    if (e->addr.addr != prev->addr.addr) {
      memset(e->addr6.b, 0, 16);
      e->data.clear();
    } else if (e->addr6 != prev->addr6) {
      e->addr.addr = 0;
      e->data.clear();
    } else if (e->data != prev->data) {
      e->addr.addr = 0;
      memset(e->addr6.b, 0, 16);
    }
  }
  return zl::message();
}

// A restored entry takes the same path as a new one, so loading also fills the index and the
// cache.
zl::message StaticTable::checkRestore(Object* obj) { return checkAdd(obj); }

zl::message StaticTable::checkAdd(Object* obj) {
  StaticEntry* e = static_cast<StaticEntry*>(obj);
  cout << e->logPrefix() << "doAdd" << endl;
  zl::message err = checkStaticEntry(e, e, nullptr);
  // Returns before anything is linked or cached, so a refused entry leaves no trace.
  if (zl::isError(err)) return err;
  if (!e->disabled) dups_.insert_equal(e);
  if (e->scanned()) scan_.push_back(e);  // placed by table order in afterAdd
  else addStaticToCache(*e);
  report(nullptr, e);  // e joins the table after this check
  return zl::message();
}

// Now that e is in the table its position is known, and linkScan moves it from the end of the list
// to its proper place.
void StaticTable::afterAdd(Object* obj) { linkScan(static_cast<StaticEntry*>(obj)); }

// Replaces the old version in the index, scan list and cache. e already holds the new values here,
// and old holds the previous ones.
zl::message StaticTable::checkSet(Object* obj, Object* oldObj) {
  StaticEntry* e = static_cast<StaticEntry*>(obj);
  StaticEntry* old = static_cast<StaticEntry*>(oldObj);
  cout << e->logPrefix() << "doSet" << endl;
  if (e->dynamic != old->dynamic) return zl::failedMsg("cannot change dynamic entry");
  // The index search of checkStaticEntry must not walk the tree while e holds
  // a key other than the one it is filed under: take e out first.
  bool indexed = static_cast<StaticDupLink*>(e)->linked();
  if (indexed) static_cast<StaticDupLink*>(e)->unlink();
  zl::message err = checkStaticEntry(e, old, nullptr);
  if (zl::isError(err)) {
    // The table rolls the values back; file e again under them.
    if (indexed) {
      // The old values go back in before the insert, so e is filed under the key it will have
      // after the rollback.
      copyObject(e, old);
      dups_.insert_equal(e);
    }
    return err;
  }
  // e is out of the index at this point in either case, so an entry that is now disabled just
  // stays out.
  if (!e->disabled) dups_.insert_equal(e);
  linkScan(e);
  // Built from the old values, since those name the records that are in the cache. Removing has to
  // come before adding: after a change of TTL alone, the reverse order could take out the new
  // record.
  removeStaticFromCache(*old);
  addStaticToCache(*e);
  report();
  return zl::message();
}

zl::message StaticTable::checkRemove(Object* obj) {
  StaticEntry* e = static_cast<StaticEntry*>(obj);
  cout << e->logPrefix() << "doRemove" << endl;
  // Only the index link is dropped here; the scan link goes with the entry's destructor.
  static_cast<StaticDupLink*>(e)->unlink();
  removeStaticFromCache(*e);
  report(e);
  return zl::message();
}

zl::message StaticTable::checkMove(Object* obj) {
  StaticEntry* e = static_cast<StaticEntry*>(obj);
  if (e->scanned()) linkScan(e);
  return zl::message();
}

// ---------------------------------------------------------------- cache side

namespace {

// The owner is a parameter because the two callers differ: the cache side uses the entry's own
// name, and lookupStatic uses the name that was asked for. `out` is written only on success.
bool buildWithOwner(const StaticEntry& e, const DnsName& owner, DnsRecord& out) {
  DnsRecord r;
  r.name = owner;
  r.cls = DnsClass::IN;
  r.ttl = e.ttl;
  DnsName t;
  switch (e.type) {
    case DnsType::A: r.setA(e.addr); break;
    case DnsType::AAAA: r.setAAAA(e.addr6); break;
    case DnsType::NS:
    case DnsType::CNAME:
      if (!targetName(e.data, t)) return false;
      r.setName(uint16_t(e.type), t);
      break;
    case DnsType::MX:
      if (!targetName(e.data, t)) return false;
      r.setMx(uint16_t(e.num[0]), t);
      break;
    case DnsType::SRV:
      if (!targetName(e.data, t)) return false;
      r.setSrv(uint16_t(e.num[0]), uint16_t(e.num[1]), uint16_t(e.num[2]), t);
      break;
    case DnsType::TXT: {
      vector<string> v;
      v.push_back(e.data);
      r.setTxt(v);
      break;
    }
    // FWD and NXDOMAIN have no record form and end here, so callers deal with them before
    // building.
    default:
      cout << "static entry type not supported" << endl;
      return false;
  }
  out = static_cast<DnsRecord&&>(r);
  return true;
}

// Makes the reverse record of an A or AAAA entry: the owner is the reverse name of the address and
// the target is the entry's name. Other types have no address, so callers test the type first.
bool ptrFor(const StaticEntry& e, DnsRecord& ptr) {
  DnsName owner;
  if (!nameFromText(e.nameText, owner)) return false;
  ptr.name = e.type == DnsType::A ? reverseName4(e.addr) : reverseName6(e.addr6);
  ptr.cls = DnsClass::IN;
  ptr.ttl = e.ttl;
  ptr.setName(DnsType::PTR, owner);
  return true;
}

}  // namespace

bool StaticTable::buildStaticRecord(const StaticEntry& e, DnsRecord& out) {
  DnsName owner;
  if (!nameFromText(e.nameText, owner)) return false;
  return buildWithOwner(e, owner, out);
}

void StaticTable::addStaticToCache(const StaticEntry& e) {
  // These entries have no fixed record to cache: disabled ones must not answer, a pattern has no
  // single owner name, and FWD only redirects the query.
  if (e.disabled || !e.regexp.empty() || e.type == DnsType::FWD) return;
  if (e.type == DnsType::NXDOMAIN) {
    DnsName n;
    if (nameFromText(e.nameText, n)) cache_.addStaticNameError(n, e.ttl);
    return;
  }
  DnsRecord r;
  if (!buildStaticRecord(e, r)) {
    cout << "ignoring invalid static entry" << endl;
    return;
  }
  // The address list goes with the forward record alone; the PTR record is inserted with an empty
  // list name.
  cache_.insert(r, true, false, e.addressList);
  if (e.type == DnsType::A || e.type == DnsType::AAAA) {
    DnsRecord ptr;
    if (ptrFor(e, ptr)) cache_.insert(ptr, true, false, string());
  }
}

// Mirror of addStaticToCache: it derives the same records from the entry, so it has to see the
// values the entry had when it was added. The conditions of the two methods must stay in step, or
// records would be left behind.
void StaticTable::removeStaticFromCache(const StaticEntry& e) {
  if (e.disabled || !e.regexp.empty() || e.type == DnsType::FWD) return;
  if (e.type == DnsType::NXDOMAIN) {
    DnsName n;
    if (nameFromText(e.nameText, n)) cache_.removeStaticNameError(n);
    return;
  }
  DnsRecord r;
  if (!buildStaticRecord(e, r)) {
    cout << "can't delete static entry" << endl;
    return;
  }
  cache_.removeStatic(r);
  if (e.type == DnsType::A || e.type == DnsType::AAAA) {
    DnsRecord ptr;
    if (ptrFor(e, ptr)) cache_.removeStatic(ptr);
  }
}

// Walks the scan list in table order. Address entries and other plain records add up over several
// matches, while NXDOMAIN and FWD end the walk. Matches are appended to `answers`, which is not
// cleared here.
StaticResult StaticTable::lookupStatic(const DnsName& qname, uint16_t qtype, vector<DnsRecord>& answers) {
  StaticResult res;
  // `scanned` stays unset in this case, so the caller can tell an empty list from a list without a
  // match.
  if (scan_.empty()) return res;
  res.scanned = true;
  string text = lower(nameToPlainText(qname));
  for (StaticEntry& e : scan_) {
    if (e.disabled) continue;
    bool match = false;
    if (!e.regexp.empty()) {
      match = reMatchChar(e.re, text.begin(), text.end());
    } else {
      string own = lower(e.nameText);
      if (!own.empty() && own.back() == '.') own.resize(own.size() - 1);
      match = own == text;
      if (!match && e.matchSubdomain && text.size() > own.size() + 1) {
        unsigned at = text.size() - own.size();
        match = text[at - 1] == '.' && text.compare(at, own.size(), own) == 0;
      }
    }
    if (!match) continue;
    // Set before the type is compared, so the caller learns that the name is a static one even
    // when no entry has the type asked for.
    res.matched = true;
    if (e.type == DnsType::NXDOMAIN) {
      res.nameError = true;
      res.addressList = e.addressList;
      break;
    }
    if (e.type == DnsType::FWD) {
      res.forward4 = e.addr;
      res.forward6 = e.addr6;
      res.forwardName = e.data;
      res.addressList = e.addressList;
      break;
    }
    if (e.type == qtype) {
      DnsRecord r;
      // The record carries the queried name, because a pattern or subdomain match has no name of
      // its own that would fit the question.
      if (buildWithOwner(e, qname, r)) answers.push_back(static_cast<DnsRecord&&>(r));
      // With several matching entries, the list of the last one of this type is kept.
      if (!answers.empty()) res.addressList = e.addressList;
    }
  }
  return res;
}
