// LogLine: builds one standard-output line of the query path in a stack
// buffer and hands it to the stream in one write, without the temporary
// strings and printf formatting of the text helpers (this runs several times
// per query). The texts are the same as ClientKey::text(), DnsRequest::prefix(),
// nameToText(), typeName() and className() give.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/addr.h"
#include "core/ostream.h"
#include "core/string_view.h"

class DnsName;
class DnsRequest;
struct ClientKey;

class LogLine {
 public:
  explicit LogLine(ostream& os) : os_(os) {}
  ~LogLine() { flush(); }
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  // Literals: the length is known at compile time.
  template <unsigned N>
  LogLine& add(const char (&text)[N]) {
    return add(text, N - 1);
  }
  LogLine& add(string_view text) { return add(text.data(), unsigned(text.size())); }
  LogLine& add(const char* p, unsigned n) {
    if (n > sizeof b_ - n_) return addSlow(p, n);
    memcpy(b_ + n_, p, n);
    n_ += n;
    return *this;
  }
  LogLine& dec(unsigned v);
  LogLine& hex(unsigned v);
  LogLine& ipv4(IPAddr a);
  LogLine& ipv6(const IPAddr6& a);
  // Text with trailing dot ("." for the root).
  LogLine& name(const DnsName& n);
  LogLine& type(uint16_t t);
  LogLine& cls(uint16_t c);
  // The client key text / prefix (text + ": ").
  LogLine& key(const ClientKey& k);
  LogLine& keyPrefix(const ClientKey& k) { return key(k).add(": ", 2); }
  // "q name.:TYPE:id: "
  LogLine& requestPrefix(const DnsRequest& r);
  // name:TYPE:CLASS
  LogLine& question(const DnsName& n, uint16_t t, uint16_t c) { return name(n).add(":").type(t).add(":").cls(c); }

  // Writes what is held (the destructor does too).
  void flush();

 private:
  LogLine& addSlow(const char* p, unsigned n);

  ostream& os_;
  unsigned n_ = 0;
  char b_[512];
};
