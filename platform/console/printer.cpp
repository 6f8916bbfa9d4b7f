/*
 * Turns a bus message into text by walking its fields in order. printReadable and printJson write
 * each key and pass the value to anyValue, which picks the base type; value then tells a single
 * value from an array, and element formats one item. For a nested message, element calls back into
 * the same printer, so the output nests as deep as the message does. Text is appended to the
 * caller's string and never cleared, so several messages can be gathered in one buffer.
 */
#include "platform/console/printer.h"

#include "platform/console/fieldparse.h"
#include "platform/console/keynames.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"

namespace zcon {
namespace {

using namespace zl;

// A null from keyName falls back to the number, so an unnamed key 3 prints as 0x3.
string keyText(uint32_t number, unsigned type) {
  const char* n = keyName(number, type);
  return n ? string(n) : zl::str("0x%x", number);
}

// Values shown in hex: commands, codes and bit sets.
bool hexValue(uint32_t number) {
  // Only the u32 formatter asks this, so matching on the bare number does not affect fields of
  // other types.
  return number == SYS_CMD.num || number == SYS_ERRNO.num || number == SYS_POLICY.num ||
         number == SYS_SUBCODE.num || number == STD_FLAGS.num;
}

void quoted(const string& s, string& out) {
  out += '"';
  for (unsigned i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test below.
    // The cast keeps them positive, so UTF-8 text is copied unchanged.
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      appendf(out, "\\u%04x", c);
    } else {
      out += char(c);
    }
  }
  out += '"';
}

void hexBytes(const vector<unsigned char>& b, string& out) {
  for (unsigned i = 0; i < b.size(); ++i) appendf(out, "%02x", b[i]);
}

// One element of a field's type, as text; `json` picks the JSON form.
template <unsigned T>
void element(const value_t<T>& v, uint32_t number, bool json, unsigned indent, string& out);

template <>
void element<TYPE_BOOL>(const bool& v, uint32_t, bool, unsigned, string& out) { out += v ? "true" : "false"; }
template <>
void element<TYPE_U32>(const uint32_t& v, uint32_t number, bool json, unsigned, string& out) {
  // JSON has no hex numbers, so it always gets decimal: 0xfe0002 is written as 16646146.
  if (json || !hexValue(number)) {
    appendf(out, "%u", v);
    return;
  }
  appendf(out, "0x%x", v);
  const char* name = number == SYS_ERRNO.num ? errorName(v) : nullptr;
  if (name) appendf(out, " %s", name);
}
template <>
void element<TYPE_U64>(const uint64_t& v, uint32_t, bool, unsigned, string& out) {
  appendf(out, "%llu", (unsigned long long)v);
}
template <>
void element<TYPE_BE32>(const uint32_t& v, uint32_t, bool json, unsigned, string& out) {
  IPAddr a{v};
  if (json) out += '"';
  out += a.str();
  if (json) out += '"';
}
template <>
void element<TYPE_ADDR6>(const IPAddr6& v, uint32_t, bool json, unsigned, string& out) {
  if (json) out += '"';
  out += v.str(false);
  if (json) out += '"';
}
template <>
void element<TYPE_STRING>(const string& v, uint32_t, bool, unsigned, string& out) { quoted(v, out); }
template <>
void element<TYPE_RAW>(const vector<unsigned char>& v, uint32_t, bool json, unsigned, string& out) {
  if (json) out += '"';
  hexBytes(v, out);
  if (json) out += '"';
}
template <>
void element<TYPE_MESSAGE>(const message& v, uint32_t, bool json, unsigned indent, string& out) {
  if (json) {
    printJson(v, out);
    return;
  }
  out += "{\n";
  printReadable(v, out, indent + 1);
  // The members were printed one level deeper and each ended its line, so the brace starts a new
  // line, two spaces per level, under the field that opened it.
  out.append(2 * indent, ' ');
  out += '}';
}

template <unsigned T>
void value(const field& f, bool json, unsigned indent, string& out) {
  if (const value_t<T>* v = f.as<T>()) {
    element<T>(*v, f.number(), json, indent, out);
    return;
  }
  const value_t<T | TYPE_ARRAY>* a = f.as<T | TYPE_ARRAY>();
  if (!a) return;
  out += '[';
  for (unsigned i = 0; i < a->size(); ++i) {
    if (i) out += json ? "," : ", ";
    element<T>((*a)[i], f.number(), json, indent, out);
  }
  out += ']';
}

void anyValue(const field& f, bool json, unsigned indent, string& out) {
  // The mask drops the array flag, so u32 and u32[] reach the same case and value() finds out
  // which of the two it has.
  switch (f.type() & 7) {
    case TYPE_BOOL: value<TYPE_BOOL>(f, json, indent, out); break;
    case TYPE_U32: value<TYPE_U32>(f, json, indent, out); break;
    case TYPE_U64: value<TYPE_U64>(f, json, indent, out); break;
    case TYPE_ADDR6: value<TYPE_ADDR6>(f, json, indent, out); break;
    case TYPE_STRING: value<TYPE_STRING>(f, json, indent, out); break;
    case TYPE_MESSAGE: value<TYPE_MESSAGE>(f, json, indent, out); break;
    case TYPE_RAW: value<TYPE_RAW>(f, json, indent, out); break;
    case TYPE_BE32: value<TYPE_BE32>(f, json, indent, out); break;
  }
}

}  // namespace

void printJsonString(const string& s, string& out) { quoted(s, out); }

void printReadable(const zl::message& m, string& out, unsigned indent) {
  for (const field& f : m) {
    out.append(2 * indent, ' ');
    out += keyText(f.number(), f.type());
    out += ' ';
    out += typeShortName(f.type());
    out += " = ";
    anyValue(f, false, indent, out);
    out += '\n';
  }
}

void printJson(const zl::message& m, string& out) {
  out += '{';
  bool first = true;
  for (const field& f : m) {
    if (!first) out += ',';
    first = false;
    // The type is part of the member name, so fields that share a number but not a type stay
    // distinct in the object, such as u32:0x3 and str:0x3.
    string name = typeShortName(f.type());
    name += ':';
    name += keyText(f.number(), f.type());
    quoted(name, out);
    out += ':';
    anyValue(f, true, 0, out);
  }
  out += '}';
}

}  // namespace zcon
