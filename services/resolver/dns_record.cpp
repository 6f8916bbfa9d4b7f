// DnsRecord data by type, data equality and text forms.
#include "services/resolver/dns_record.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "core/hooks.h"

namespace {

// Stores a record's data either inline (A and AAAA addresses) or as a heap object owned through
// data_.p, with kind_ telling which form and which type is held. The setters free the old data
// through clearData and then set type, kind_ and data_ together; copies duplicate the heap object,
// while moves hand it over and leave the source with K_NONE. Accessors check kind_ before they
// cast, and the equality and text functions switch on the same kind. A new kind therefore needs
// matching cases in clearData, copyData, recordDataEqual and recordDataText.
template <class T>
T* dataOf(void* p) {
  return static_cast<T*>(p);
}

// One shared default object per type, so that accessors can return a reference even when the
// record holds another kind of data.
template <class T>
const T& emptyOf() {
  static const T empty{};
  return empty;
}

}  // namespace

// The test uses two ranges because SOA lies between CNAME and MB and has its own structure.
bool isNameType(uint16_t t) {
  return (t >= DnsType::NS && t <= DnsType::CNAME) || (t >= DnsType::MB && t <= DnsType::MR) ||
         t == DnsType::PTR;
}

// Types without a structure of their own fall to K_RAW, whose data is kept as plain bytes.
DnsRecord::Kind DnsRecord::kindOf(uint16_t t) {
  if (isNameType(t)) return K_NAME;
  switch (t) {
    case DnsType::NONE: return K_NONE;
    case DnsType::A: return K_A;
    case DnsType::SOA: return K_SOA;
    case DnsType::MINFO: return K_MINFO;
    case DnsType::MX: return K_MX;
    case DnsType::TXT: return K_TXT;
    case DnsType::AAAA: return K_AAAA;
    case DnsType::SRV: return K_SRV;
    default: return K_RAW;
  }
}

// The casts must name the same types that copyData and the setters allocate, or the wrong
// destructor would run. Inline kinds have nothing to free. Resetting kind_ and the data makes a
// repeated call harmless; type is left as it was.
void DnsRecord::clearData() {
  void* p = data_.p;
  switch (kind_) {
    case K_NAME: delete dataOf<DnsName>(p); break;
    case K_SOA: delete dataOf<DnsSoa>(p); break;
    case K_MINFO: delete dataOf<DnsMinfo>(p); break;
    case K_MX: delete dataOf<DnsMx>(p); break;
    case K_TXT: delete dataOf<vector<string>>(p); break;
    case K_SRV: delete dataOf<DnsSrv>(p); break;
    case K_RAW: delete dataOf<vector<unsigned char>>(p); break;
    default: break;
  }
  kind_ = K_NONE;
  memset(&data_, 0, sizeof data_);
}

// Overwrites kind_ and data_ without freeing anything, so it may only run on a record that owns no
// data yet, as in the constructors.
void DnsRecord::copyData(const DnsRecord& o) {
  kind_ = o.kind_;
  const void* p = o.data_.p;
  switch (kind_) {
    case K_NAME: data_.p = new DnsName(*static_cast<const DnsName*>(p)); break;
    case K_SOA: data_.p = new DnsSoa(*static_cast<const DnsSoa*>(p)); break;
    case K_MINFO: data_.p = new DnsMinfo(*static_cast<const DnsMinfo*>(p)); break;
    case K_MX: data_.p = new DnsMx(*static_cast<const DnsMx*>(p)); break;
    case K_TXT: data_.p = new vector<string>(*static_cast<const vector<string>*>(p)); break;
    case K_SRV: data_.p = new DnsSrv(*static_cast<const DnsSrv*>(p)); break;
    case K_RAW: data_.p = new vector<unsigned char>(*static_cast<const vector<unsigned char>*>(p)); break;
    // Inline addresses and K_NONE own no memory, so a plain byte copy is complete.
    default: memcpy(&data_, &o.data_, sizeof data_); break;
  }
}

DnsRecord::DnsRecord(const DnsRecord& o) : type(o.type), cls(o.cls), ttl(o.ttl), name(o.name) {
  copyData(o);
}

// Copies the data, type, class and ttl of o but puts them under another owner name.
DnsRecord::DnsRecord(const DnsRecord& o, const DnsName& owner)
    : type(o.type), cls(o.cls), ttl(o.ttl), name(owner) {
  copyData(o);
}

DnsRecord::DnsRecord(DnsRecord&& o)
    : type(o.type), cls(o.cls), ttl(o.ttl), name(static_cast<DnsName&&>(o.name)), kind_(o.kind_) {
  memcpy(&data_, &o.data_, sizeof data_);
  // The heap object now belongs to this record; if the source kept its kind, both would delete it.
  o.kind_ = K_NONE;
  memset(&o.data_, 0, sizeof o.data_);
}

DnsRecord& DnsRecord::operator=(const DnsRecord& o) {
  if (this == &o) return *this;
  // The full copy exists before the move assignment clears the old data, so o may even be a part
  // of what this record owns.
  DnsRecord copy(o);
  return *this = static_cast<DnsRecord&&>(copy);
}

DnsRecord& DnsRecord::operator=(DnsRecord&& o) {
  // Without this test clearData would destroy the data about to be taken over.
  if (this == &o) return *this;
  clearData();
  type = o.type, cls = o.cls, ttl = o.ttl;
  name = static_cast<DnsName&&>(o.name);
  kind_ = o.kind_;
  memcpy(&data_, &o.data_, sizeof data_);
  o.kind_ = K_NONE;
  memset(&o.data_, 0, sizeof o.data_);
  return *this;
}

// A record of another kind yields address 0, so callers that must tell this from a real 0 need to
// check kind().
IPAddr DnsRecord::a() const {
  IPAddr r;
  r.addr = kind_ == K_A ? data_.a : 0;
  return r;
}

IPAddr6 DnsRecord::aaaa() const {
  IPAddr6 r;
  if (kind_ == K_AAAA) memcpy(r.b, data_.aaaa, 16);
  else memset(r.b, 0, 16);
  return r;
}

// Like the accessors below, it returns the shared empty object on a kind mismatch. The reference
// to real data is valid only until the record's data is replaced or cleared.
const DnsName& DnsRecord::target() const {
  return kind_ == K_NAME ? *static_cast<const DnsName*>(data_.p) : emptyOf<DnsName>();
}
const DnsSoa& DnsRecord::soa() const {
  return kind_ == K_SOA ? *static_cast<const DnsSoa*>(data_.p) : emptyOf<DnsSoa>();
}
const DnsMinfo& DnsRecord::minfo() const {
  return kind_ == K_MINFO ? *static_cast<const DnsMinfo*>(data_.p) : emptyOf<DnsMinfo>();
}
const DnsMx& DnsRecord::mx() const {
  return kind_ == K_MX ? *static_cast<const DnsMx*>(data_.p) : emptyOf<DnsMx>();
}
const vector<string>& DnsRecord::txt() const {
  return kind_ == K_TXT ? *static_cast<const vector<string>*>(data_.p) : emptyOf<vector<string>>();
}
const DnsSrv& DnsRecord::srv() const {
  return kind_ == K_SRV ? *static_cast<const DnsSrv*>(data_.p) : emptyOf<DnsSrv>();
}
const vector<unsigned char>& DnsRecord::raw() const {
  return kind_ == K_RAW ? *static_cast<const vector<unsigned char>*>(data_.p)
                        : emptyOf<vector<unsigned char>>();
}

// Gives the one name that the data leads to, for SOA the mname. MINFO, which holds two names,
// gives null like the kinds without a name. The pointer refers into the record's own data and ends
// with it.
const DnsName* DnsRecord::pointedName() const {
  switch (kind_) {
    case K_NAME: return &target();
    case K_MX: return &mx().exchange;
    case K_SRV: return &srv().target;
    case K_SOA: return &soa().mname;
    default: return nullptr;
  }
}

// Keeps the type while holding no data, so kind() can be K_NONE although kindOf(t) says otherwise.
void DnsRecord::setNone(uint16_t t) {
  clearData();
  type = t;
  kind_ = K_NONE;
}

void DnsRecord::setA(IPAddr addr) {
  clearData();
  type = DnsType::A;
  kind_ = K_A;
  data_.a = addr.addr;
}

void DnsRecord::setAAAA(const IPAddr6& addr) {
  clearData();
  type = DnsType::AAAA;
  kind_ = K_AAAA;
  memcpy(data_.aaaa, addr.b, 16);
}

// The copy is made before clearData, so target may refer to this record's own data, as in
// r.setName(t, r.target()). The setters below that allocate keep the same order. The kind becomes
// K_NAME whatever t is, so the caller must pass a type that suits it.
void DnsRecord::setName(uint16_t t, const DnsName& target) {
  DnsName* n = new DnsName(target);
  clearData();
  type = t;
  kind_ = K_NAME;
  data_.p = n;
}

void DnsRecord::setSoa(const DnsSoa& soa) {
  DnsSoa* s = new DnsSoa(soa);
  clearData();
  type = DnsType::SOA;
  kind_ = K_SOA;
  data_.p = s;
}

void DnsRecord::setMinfo(const DnsMinfo& m) {
  DnsMinfo* s = new DnsMinfo(m);
  clearData();
  type = DnsType::MINFO;
  kind_ = K_MINFO;
  data_.p = s;
}

void DnsRecord::setMx(uint16_t preference, const DnsName& exchange) {
  DnsMx* s = new DnsMx;
  s->preference = preference;
  // Must come before clearData, since exchange may be the name inside the current data.
  s->exchange = exchange;
  clearData();
  type = DnsType::MX;
  kind_ = K_MX;
  data_.p = s;
}

void DnsRecord::setTxt(const vector<string>& strings) {
  vector<string>* s = new vector<string>(strings);
  clearData();
  type = DnsType::TXT;
  kind_ = K_TXT;
  data_.p = s;
}

void DnsRecord::setSrv(uint16_t priority, uint16_t weight, uint16_t port, const DnsName& target) {
  DnsSrv* s = new DnsSrv;
  s->priority = priority, s->weight = weight, s->port = port;
  s->target = target;
  clearData();
  type = DnsType::SRV;
  kind_ = K_SRV;
  data_.p = s;
}

void DnsRecord::setRaw(uint16_t t, const unsigned char* p, unsigned n) {
  // Copies the bytes before the old ones are freed, so p may point into raw(). With n = 0 the
  // record still becomes K_RAW, with an empty vector.
  vector<unsigned char>* v = new vector<unsigned char>(p, p + n);
  clearData();
  type = t;
  kind_ = K_RAW;
  data_.p = v;
}

// Looks at the data alone: owner name, type, class and ttl are not compared. Names use operator==,
// so "A.com" and "a.com" differ here.
bool recordDataEqual(const DnsRecord& a, const DnsRecord& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case DnsRecord::K_NONE:
    // Two SOA records count as equal whatever their fields hold.
    case DnsRecord::K_SOA: return true;
    case DnsRecord::K_A: return a.a() == b.a();
    case DnsRecord::K_AAAA: return a.aaaa() == b.aaaa();
    case DnsRecord::K_NAME: return a.target() == b.target();
    case DnsRecord::K_MINFO:
      return a.minfo().responsible == b.minfo().responsible && a.minfo().error == b.minfo().error;
    case DnsRecord::K_MX:
      return a.mx().preference == b.mx().preference && a.mx().exchange == b.mx().exchange;
    case DnsRecord::K_TXT: {
      const vector<string>& x = a.txt();
      const vector<string>& y = b.txt();
      // The division into strings matters: "ab" as one string differs from "a" followed by "b".
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != y[i]) return false;
      return true;
    }
    case DnsRecord::K_SRV:
      return a.srv().priority == b.srv().priority && a.srv().weight == b.srv().weight &&
             a.srv().port == b.srv().port && a.srv().target == b.srv().target;
    case DnsRecord::K_RAW: {
      const vector<unsigned char>& x = a.raw();
      const vector<unsigned char>& y = b.raw();
      // The empty test keeps memcmp from getting a null pointer, which data() of an empty vector
      // may return.
      return x.size() == y.size() && (x.empty() || memcmp(x.data(), y.data(), x.size()) == 0);
    }
  }
  return false;
}

namespace {

string unknownText(unsigned v) {
  // The longest result, for 4294967295, takes 20 characters and the NUL, so 32 bytes suffice.
  char buf[32];
  snprintf(buf, sizeof buf, "UNKNOWN (%u)", v);
  return string(buf);
}

string num(unsigned v) { return to_string(v); }

}  // namespace

string typeName(uint16_t t) {
  // The index is the type number, from 0 for NONE to 16 for TXT, so the entries must stay in
  // numeric order without gaps.
  static const char* const low[] = {"NONE", "A",    "NS",  "MD",   "MF",    "CNAME", "SOA", "MB",
                                    "MG",   "MR",   "NULL", "WKS", "PTR",   "HINFO", "MINFO", "MX",
                                    "TXT"};
  if (t < sizeof low / sizeof low[0]) return string(low[t]);
  switch (t) {
    case DnsType::AAAA: return string("AAAA");
    case DnsType::SRV: return string("SRV");
    case DnsType::AXFR: return string("AXFR");
    case DnsType::MAILB: return string("MAILB");
    case DnsType::MAILA: return string("MAILA");
    case DnsType::ALL: return string("ALL");
    case DnsType::FWD: return string("FWD");
    default: return unknownText(t);
  }
}

string className(uint16_t c) {
  switch (c) {
    case DnsClass::IN: return string("IN");
    case DnsClass::CS: return string("CS");
    case DnsClass::CH: return string("CH");
    case DnsClass::HS: return string("HS");
    default: return unknownText(c);
  }
}

// Meant for reading, not for parsing back: raw data shows only its length, and K_NONE gives an
// empty string.
string recordDataText(const DnsRecord& r) {
  string s;
  switch (r.kind()) {
    case DnsRecord::K_NONE: break;
    case DnsRecord::K_A: s = r.a().str(); break;
    case DnsRecord::K_AAAA: s = r.aaaa().str(false); break;
    case DnsRecord::K_NAME: s = nameToText(r.target()); break;
    case DnsRecord::K_SOA: {
      const DnsSoa& o = r.soa();
      s = "mname:" + nameToText(o.mname) + " rname:" + nameToText(o.rname) + " serial:" + num(o.serial) +
          " refresh:" + num(o.refresh) + " retry:" + num(o.retry) + " expire:" + num(o.expire) +
          " min:" + num(o.minimum);
      break;
    }
    case DnsRecord::K_MINFO:
      s = "resp:" + nameToText(r.minfo().responsible) + " err:" + nameToText(r.minfo().error);
      break;
    case DnsRecord::K_MX: s = "pref:" + num(r.mx().preference) + " exch:" + nameToText(r.mx().exchange); break;
    case DnsRecord::K_TXT: {
      s = "text:";
      bool firstStr = true;
      for (const string& t : r.txt()) {
        if (!firstStr) s.push_back(' ');
        firstStr = false;
        s.push_back('"');
        for (unsigned i = 0; i < t.size(); ++i) {
          // Plain char may be signed; without the cast a byte such as 200 would turn negative and
          // print wrongly.
          unsigned char c = static_cast<unsigned char>(t[i]);
          if (c == '"' || c == '\\') {
            s.push_back('\\');
            s.push_back(char(c));
          } else if (c < 0x20 || c > 0x7e) {
            char buf[8];
            // Three decimal digits, zero-padded, so a newline (10) becomes \010 and a following
            // digit cannot be taken as part of the number. The text needs 5 bytes with its NUL.
            snprintf(buf, sizeof buf, "\\%03u", c);
            s += buf;
          } else {
            s.push_back(char(c));
          }
        }
        s.push_back('"');
      }
      break;
    }
    case DnsRecord::K_SRV: {
      const DnsSrv& v = r.srv();
      s = "priority: " + num(v.priority) + " weight: " + num(v.weight) + " port: " + num(v.port) +
          " target: " + nameToText(v.target);
      break;
    }
    case DnsRecord::K_RAW: s = "rawbytes:" + num(unsigned(r.raw().size())); break;
  }
  return s;
}

string recordText(const DnsRecord& r) {
  return "<" + nameToText(r.name) + ":" + typeName(r.type) + ":" + num(r.ttl) + "=" + recordDataText(r) + ">";
}
