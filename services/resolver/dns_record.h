// DnsRecord: one resource record with its data kept by type.
//
// A new record is type A, class IN, TTL 0 with address 0.0.0.0. The data
// setters also set the type (setName takes it as an argument); the accessors
// return an empty value when the record holds another kind of data, so a
// caller never reads past what is there. Records are deep-copied.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "services/resolver/dns_name.h"

// Record types and classes the service uses.
struct DnsType {
  static constexpr uint16_t NONE = 0, A = 1, NS = 2, MD = 3, MF = 4, CNAME = 5, SOA = 6, MB = 7,
                        MG = 8, MR = 9, NULL_ = 10, WKS = 11, PTR = 12, HINFO = 13, MINFO = 14,
                        MX = 15, TXT = 16, AAAA = 28, SRV = 33,
                        OPT = 41,  // EDNS pseudo-record (RFC 6891)
                        AXFR = 252, MAILB = 253,
                        MAILA = 254, ALL = 255,
                        FWD = 65280,       // forwarding entry (static entries only)
                        NXDOMAIN = 65281;  // name-error entry (static entries only)
};
struct DnsClass {
  static constexpr uint16_t IN = 1, CS = 2, CH = 3, HS = 4;
};

// True for the types whose data is one name (NS MD MF CNAME MB MG MR PTR).
bool isNameType(uint16_t type);

struct DnsSoa {
  DnsName mname, rname;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
};
struct DnsMinfo {
  DnsName responsible, error;
};
struct DnsMx {
  uint16_t preference = 0;
  DnsName exchange;
};
struct DnsSrv {
  uint16_t priority = 0, weight = 0, port = 0;
  DnsName target;
};

class DnsRecord {
 public:
  // What the data member holds; follows from the type when the data is set.
  enum Kind : uint8_t { K_NONE, K_A, K_AAAA, K_NAME, K_SOA, K_MINFO, K_MX, K_TXT, K_SRV, K_RAW };
  static Kind kindOf(uint16_t type);

  uint16_t type = DnsType::A;
  uint16_t cls = DnsClass::IN;
  uint32_t ttl = 0;
  DnsName name;

  DnsRecord() { data_.a = 0; }
  DnsRecord(const DnsRecord& o);
  // A copy of `o` under another owner name (no copy of o's name is made).
  DnsRecord(const DnsRecord& o, const DnsName& owner);
  DnsRecord(DnsRecord&& o);
  DnsRecord& operator=(const DnsRecord& o);
  DnsRecord& operator=(DnsRecord&& o);
  ~DnsRecord() { clearData(); }

  Kind kind() const { return kind_; }

  // --- data by type ---
  IPAddr a() const;                         // A
  IPAddr6 aaaa() const;                     // AAAA
  const DnsName& target() const;            // NS MD MF CNAME MB MG MR PTR
  const DnsSoa& soa() const;                // SOA
  const DnsMinfo& minfo() const;            // MINFO
  const DnsMx& mx() const;                  // MX
  const vector<string>& txt() const;        // TXT
  const DnsSrv& srv() const;                // SRV
  const vector<unsigned char>& raw() const; // any other type
  // The name a record of this type points at (name types, MX exchange, SRV
  // target, SOA mname), or null.
  const DnsName* pointedName() const;

  void setNone(uint16_t type = DnsType::NONE);
  void setA(IPAddr addr);
  void setAAAA(const IPAddr6& addr);
  void setName(uint16_t type, const DnsName& target);
  void setSoa(const DnsSoa& soa);
  void setMinfo(const DnsMinfo& m);
  void setMx(uint16_t preference, const DnsName& exchange);
  void setTxt(const vector<string>& strings);
  void setSrv(uint16_t priority, uint16_t weight, uint16_t port, const DnsName& target);
  // Raw data under any type (also for types with a layout of their own when
  // the bytes are to be kept uninterpreted).
  void setRaw(uint16_t type, const unsigned char* p, unsigned n);

 private:
  void clearData();
  void copyData(const DnsRecord& o);
  Kind kind_ = K_A;
  union {
    uint32_t a;
    unsigned char aaaa[16];
    void* p;  // owned: DnsName, DnsSoa, DnsMinfo, DnsMx, vector<string>, DnsSrv or byte vector
  } data_;
};

template <>
struct is_relocatable<DnsRecord> : std::true_type {};

// Equality of the data of two records of the same type, as the cache uses it:
// NONE and SOA always equal; names compare byte for byte.
bool recordDataEqual(const DnsRecord& a, const DnsRecord& b);

// Log texts.
string typeName(uint16_t type);
string className(uint16_t cls);
string recordDataText(const DnsRecord& r);
// "<owner:TYPE:ttl=data>"
string recordText(const DnsRecord& r);
