/*
 * Turns one command-line argument into a typed field of a message. parseField runs a Parser, a
 * recursive descent over a single cursor: field() reads the type and key, then passes the value to
 * scalar() or array(), and a nested message calls field() again for each of its members. All steps
 * share the cursor p_ and the error text, and a false return travels straight up to the caller.
 * The target message changes only when the whole argument has been read.
 */
#include "platform/console/fieldparse.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform/console/keynames.h"

namespace zcon {
namespace {

using namespace zl;

// The short names and their element types. The values have to fit in the low three bits, since
// field() and typeShortName() mask a type with 7 to strip the array flag.
const struct {
  const char* name;
  unsigned type;
} kTypes[] = {
    {"bool", TYPE_BOOL}, {"u32", TYPE_U32}, {"u64", TYPE_U64}, {"ip6", TYPE_ADDR6},
    {"str", TYPE_STRING}, {"msg", TYPE_MESSAGE}, {"raw", TYPE_RAW}, {"ip", TYPE_BE32},
};

// Reads fields and values from one argument.
class Parser {
 public:
  // Keeps pointers into text and a reference to error, so both must outlive the parser.
  Parser(const char* text, string& error) : p_(text), end_(text + strlen(text)), error_(error) {}

  // Finds the first '=' and the first ':' before it. In "u32:1=5" that gives type u32, key 1 and
  // value 5; in "ip6:9=::1" the later colons belong to the value, because the search stops at '='.
  // Without a colon the name must be a known key, which supplies the type.
  bool field(message& out, bool nested) {
    const char* colon = nullptr;
    const char* eq = nullptr;
    for (const char* q = p_; q < end_ && !eq; ++q) {
      if (*q == ':' && !colon) colon = q;
      if (*q == '=') eq = q;
    }
    if (!eq) return fail("expected TYPE:KEY=VALUE");
    unsigned type;
    uint32_t number;
    if (colon && colon < eq) {
      if (!typeByName(p_, unsigned(colon - p_), type)) return fail("unknown type '" + string(p_, colon) + "'");
      if (!keyNumber(colon + 1, eq, number)) return false;
    } else {
      const KeyName* k = keyByName(p_, unsigned(eq - p_));
      if (!k) return fail("unknown key name '" + string(p_, eq) + "' (give TYPE:KEY=VALUE)");
      type = k->type;
      number = k->number;
    }
    p_ = eq + 1;
    if (type & TYPE_ARRAY) return array(out, type & 7, number, nested);
    return scalar(out, type, number, nested, false);
  }

  bool atEnd() const { return p_ == end_; }

 private:
  // Only the first reason is kept, so the innermost and most precise message survives.
  bool fail(const string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }

  // A key name is tried before a number. Only the key's number is taken from it; the type written
  // in front of the colon stays in force.
  bool keyNumber(const char* b, const char* e, uint32_t& number) {
    if (const KeyName* k = keyByName(b, unsigned(e - b))) {
      number = k->number;
      return true;
    }
    string s(b, e);
    char* stop = nullptr;
    // strtoull reports overflow only through errno and never clears it.
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &stop, 0);
    // strtoull would accept "-1" and wrap it to a huge value, hence the test for '-'. The largest
    // key is 0xffffff.
    if (s.empty() || *stop || errno || s[0] == '-' || v > 0xffffff) return fail("bad key '" + s + "'");
    number = uint32_t(v);
    return true;
  }

  // The text of one value: up to ',' or '}' (unescaped) when inside braces
  // or a list, else everything.
  string token(bool delimited) {
    string out;
    if (!delimited) {
      out.append(p_, unsigned(end_ - p_));
      p_ = end_;
      return out;
    }
    // Stops in front of the ',' or '}' and leaves it for the caller, which decides what it means.
    while (p_ < end_ && *p_ != ',' && *p_ != '}') {
      // The backslash is dropped and the next character taken literally: a\,b yields "a,b". A
      // backslash at the very end of the input stays as it is.
      if (*p_ == '\\' && p_ + 1 < end_) ++p_;
      out += *p_++;
    }
    return out;
  }

  static bool number(const string& s, unsigned long long max, unsigned long long& v) {
    // strtoull itself would skip a blank and accept a sign, so these are refused beforehand.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    char* stop = nullptr;
    errno = 0;
    v = strtoull(s.c_str(), &stop, 0);
    return !*stop && !errno && v <= max;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // One value of `type` (not an array); `append` adds it to an array field.
  bool scalar(message& out, unsigned type, uint32_t num, bool delimited, bool append) {
    // Handled before token(), which would cut the text at the first ',' inside the braces.
    if (type == TYPE_MESSAGE) {
      message inner;
      if (!nestedMessage(inner)) return false;
      if (append)
        out.append(message_array_id(num), static_cast<message&&>(inner));
      else
        out.set(message_id(num), static_cast<message&&>(inner));
      return true;
    }
    string s = token(delimited);
    unsigned long long v = 0;
    switch (type) {
      case TYPE_BOOL: {
        bool b;
        if (s == "true" || s == "1" || s == "yes") b = true;
        else if (s == "false" || s == "0" || s == "no") b = false;
        else return fail("bad bool '" + s + "'");
        if (append) out.append(bool_array_id(num), b); else out.set(bool_id(num), b);
        return true;
      }
      case TYPE_U32:
        if (!number(s, 0xffffffffULL, v)) return fail("bad u32 '" + s + "'");
        if (append) out.append(u32_array_id(num), uint32_t(v)); else out.set(u32_id(num), uint32_t(v));
        return true;
      case TYPE_U64:
        if (!number(s, ~0ULL, v)) return fail("bad u64 '" + s + "'");
        if (append) out.append(u64_array_id(num), uint64_t(v)); else out.set(u64_id(num), uint64_t(v));
        return true;
      case TYPE_BE32: {
        IPAddr a;
        if (!a.fromStr(s.c_str(), s.size())) return fail("bad IPv4 address '" + s + "'");
        if (append) out.append(be32_array_id(num), a.addr); else out.set(be32_id(num), a);
        return true;
      }
      case TYPE_ADDR6: {
        IPAddr6 a;
        if (!a.fromStr(s.c_str(), s.size())) return fail("bad IPv6 address '" + s + "'");
        if (append) out.append(addr6_array_id(num), a); else out.set(addr6_id(num), a);
        return true;
      }
      case TYPE_STRING:
        if (append) out.append(string_array_id(num), s); else out.set(string_id(num), s);
        return true;
      case TYPE_RAW: {
        // Two digits make one byte: "00ff10" becomes 00, ff, 10. An odd count is refused, and an
        // empty text gives a field with no bytes.
        if (s.size() % 2) return fail("bad hex bytes '" + s + "'");
        vector<unsigned char> bytes;
        for (unsigned i = 0; i < s.size(); i += 2) {
          int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
          if (hi < 0 || lo < 0) return fail("bad hex bytes '" + s + "'");
          bytes.push_back((unsigned char)(hi * 16 + lo));
        }
        if (append) out.append(raw_array_id(num), bytes); else out.set(raw_id(num), bytes);
        return true;
      }
    }
    return fail("bad type");
  }

  // {FIELD,FIELD,...}
  bool nestedMessage(message& inner) {
    if (p_ == end_ || *p_ != '{') return fail("expected '{' to open a nested message");
    ++p_;
    // "{}" is a valid message without fields.
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      if (!field(inner, true)) return false;
      if (p_ == end_) return fail("missing '}'");
      // The field's parser left the cursor on the delimiter, which is consumed here.
      char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return fail("expected ',' or '}'");
    }
  }

  // Reads elements until no ',' follows. At top level each ',' announces another element, so
  // "u32[]:7=1," fails on the empty last number. Inside braces the ',' is ambiguous: in
  // {u32[]:7=1,2,str:3=x} the array ends after 2, and that comma is left for nestedMessage().
  bool array(message& out, unsigned elem, uint32_t num, bool nested) {
    // An empty value is an empty array.
    if (p_ == end_ || *p_ == '}' || (nested && *p_ == ',')) return makeEmpty(out, elem, num);
    while (true) {
      if (!scalar(out, elem, num, true, true)) return false;
      if (p_ < end_ && *p_ == ',') {
        // In a nested message a ',' after a complete array element ends the
        // field when what follows is the next field (TYPE:KEY= or NAME=).
        if (nested && startsField(p_ + 1)) return true;
        ++p_;
        continue;
      }
      return true;
    }
  }

  bool makeEmpty(message& out, unsigned elem, uint32_t num) {
    switch (elem) {
      case TYPE_BOOL: out.ref(bool_array_id(num)); break;
      case TYPE_U32: out.ref(u32_array_id(num)); break;
      case TYPE_U64: out.ref(u64_array_id(num)); break;
      case TYPE_ADDR6: out.ref(addr6_array_id(num)); break;
      case TYPE_STRING: out.ref(string_array_id(num)); break;
      case TYPE_MESSAGE: out.ref(message_array_id(num)); break;
      case TYPE_RAW: out.ref(raw_array_id(num)); break;
      case TYPE_BE32: out.ref(be32_array_id(num)); break;
    }
    return true;
  }

  // Looks ahead without moving the cursor. Text before '=' counts as a field only with a known
  // type or key name, so the string element a=b remains an element.
  bool startsField(const char* q) const {
    const char* e = q;
    while (e < end_ && *e != '=' && *e != ',' && *e != '{' && *e != '}') ++e;
    if (e == end_ || *e != '=') return false;
    const char* colon = static_cast<const char*>(memchr(q, ':', size_t(e - q)));
    unsigned t;
    if (colon) return typeByName(q, unsigned(colon - q), t);
    return keyByName(q, unsigned(e - q)) != nullptr;
  }

  const char* p_;
  const char* end_;
  string& error_;
};

}  // namespace

// The name is a slice without a terminator, so lengths are compared first. "str[]" has length 5;
// without the brackets 3 characters are matched against the table.
bool typeByName(const char* name, unsigned len, unsigned& type) {
  bool array = len > 2 && name[len - 2] == '[' && name[len - 1] == ']';
  unsigned n = array ? len - 2 : len;
  for (auto& t : kTypes) {
    if (strlen(t.name) == n && memcmp(t.name, name, n) == 0) {
      type = t.type | (array ? unsigned(TYPE_ARRAY) : 0u);
      return true;
    }
  }
  return false;
}

string typeShortName(unsigned type) {
  for (auto& t : kTypes) {
    if (t.type == (type & 7)) {
      string s(t.name);
      if (type & TYPE_ARRAY) s += "[]";
      return s;
    }
  }
  return string("?");
}

bool parseField(const char* arg, zl::message& out, string& error) {
  error.clear();
  // The error must be empty at this point, as fail() never overwrites a text already there.
  Parser p(arg, error);
  // Works on a copy, so a failure halfway leaves out as it was.
  zl::message tmp = out;
  if (!p.field(tmp, false)) return false;
  // Catches leftovers such as the x in "msg:5={}x".
  if (!p.atEnd()) {
    error = "unexpected text after the value";
    return false;
  }
  out = static_cast<zl::message&&>(tmp);
  return true;
}

}  // namespace zcon
