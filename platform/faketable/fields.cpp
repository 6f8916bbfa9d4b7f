/*
 * Converts between JSON objects with TYPE:KEY names and typed bus messages, in both directions.
 * Reading goes from toMessage through parseFieldKey, which turns a name into a type and number, to
 * field and element, which check the JSON value against that type; a nested msg leads back to
 * toMessage. Writing goes through messageToJson, which names each field with fieldKeyText and
 * recurses for nested messages in the same way. A reading error stops at the first bad node and is
 * reported with its place in the document.
 */
#include "platform/faketable/fields.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "platform/console/keynames.h"

namespace faketable {

namespace {

struct TypeName {
  const char* name;
  unsigned type;
};
// Searched both ways, by name when reading and by type when writing. Only scalars are listed; an
// array is the same type with the TYPE_ARRAY bit added, shown as [] after the name.
const TypeName kTypes[] = {
    {"bool", zl::TYPE_BOOL}, {"u32", zl::TYPE_U32},    {"u64", zl::TYPE_U64},  {"ip", zl::TYPE_BE32},
    {"ip6", zl::TYPE_ADDR6}, {"str", zl::TYPE_STRING}, {"raw", zl::TYPE_RAW}, {"msg", zl::TYPE_MESSAGE},
};

const char* typeText(unsigned scalar) {
  for (const TypeName& t : kTypes)
    if (t.type == scalar) return t.name;
  return "?";
}

// Returns false in every case, so that a caller can report and leave in one statement. A null
// error drops the text.
bool failAt(const JsonDoc& doc, int node, const string& what, string* error) {
  if (error) *error = doc.where(node) + ": " + what;
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Declared early because element calls it for a nested msg, and it reaches element again through
// field.
bool toMessage(const JsonDoc& doc, int obj, zl::message* out, string* error, bool directives, unsigned depth);

// One element of scalar type `type` from node v, set into *out as field
// `tagged`'s value (or appended when `array`).
bool element(const JsonDoc& doc, int v, unsigned type, uint32_t number, bool array, zl::message* out,
             string* error, unsigned depth) {
  const JsonNode& n = doc.node(v);
  switch (type) {
    case zl::TYPE_BOOL: {
      if (n.kind != JsonNode::BOOL) return failAt(doc, v, "bool expects true or false", error);
      if (array)
        out->append(zl::bool_array_id(number), n.boolean);
      else
        out->set(zl::bool_id(number), n.boolean);
      return true;
    }
    case zl::TYPE_U32: {
      uint64_t x;
      // The bound is checked on the 64-bit value before the cast below, so 4294967296 is refused
      // rather than stored as 0.
      if (!jsonUnsigned(n, 0xffffffffu, &x))
        return failAt(doc, v, "u32 expects a number from 0 to 4294967295 (or \"0x...\")", error);
      if (array)
        out->append(zl::u32_array_id(number), uint32_t(x));
      else
        out->set(zl::u32_id(number), uint32_t(x));
      return true;
    }
    case zl::TYPE_U64: {
      uint64_t x;
      if (!jsonUnsigned(n, ~uint64_t(0), &x))
        return failAt(doc, v, "u64 expects a number from 0 to 18446744073709551615 (or \"0x...\")", error);
      if (array)
        out->append(zl::u64_array_id(number), x);
      else
        out->set(zl::u64_id(number), x);
      return true;
    }
    case zl::TYPE_BE32: {
      in_addr a;
      if (n.kind != JsonNode::STRING || inet_pton(AF_INET, n.text.c_str(), &a) != 1)
        return failAt(doc, v, "ip expects an IPv4 address text", error);
      // s_addr is already in network byte order and is stored unchanged; writeElement puts it back
      // into an in_addr the same way.
      if (array)
        out->append(zl::be32_array_id(number), uint32_t(a.s_addr));
      else
        out->set(zl::be32_id(number), uint32_t(a.s_addr));
      return true;
    }
    case zl::TYPE_ADDR6: {
      IPAddr6 a;
      memset(&a, 0, sizeof a);
      // A JSON string can contain a zero byte, so the text is searched for one over its full
      // length before it is parsed.
      if (n.kind != JsonNode::STRING || memchr(n.text.data(), 0, n.text.size()) ||
          !a.fromStr(n.text.data(), n.text.size()))
        return failAt(doc, v, "ip6 expects an IPv6 address text", error);
      if (array)
        out->append(zl::addr6_array_id(number), a);
      else
        out->set(zl::addr6_id(number), a);
      return true;
    }
    case zl::TYPE_STRING: {
      if (n.kind != JsonNode::STRING) return failAt(doc, v, "str expects a string", error);
      if (array)
        out->append(zl::string_array_id(number), n.text);
      else
        out->set(zl::string_id(number), n.text);
      return true;
    }
    case zl::TYPE_RAW: {
      // The even length checked here is what keeps n.text[i + 1] in range in the loop. An empty
      // string passes and gives a raw field of no bytes.
      if (n.kind != JsonNode::STRING || n.text.size() % 2)
        return failAt(doc, v, "raw expects a string of hex digit pairs", error);
      vector<unsigned char> bytes;
      for (unsigned i = 0; i < n.text.size(); i += 2) {
        int hi = hexDigit(n.text[i]), lo = hexDigit(n.text[i + 1]);
        if (hi < 0 || lo < 0) return failAt(doc, v, "raw expects a string of hex digit pairs", error);
        // The first digit is the high half: "a5" gives 10 << 4 | 5, which is 165.
        bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
      }
      if (array)
        out->append(zl::raw_array_id(number), bytes);
      else
        out->set(zl::raw_id(number), bytes);
      return true;
    }
    case zl::TYPE_MESSAGE: {
      if (n.kind != JsonNode::OBJECT) return failAt(doc, v, "msg expects an object", error);
      // The outermost message has depth 1. The check comes before the recursion, so the document
      // can't drive the stack deeper than MAX_NESTING levels.
      if (depth + 1 > zl::MAX_NESTING) return failAt(doc, v, "messages nested too deeply", error);
      zl::message inner;
      // Directives are off here whatever the outer call allowed: inside a nested message a key
      // without a colon is an error.
      if (!toMessage(doc, v, &inner, error, false, depth + 1)) return false;
      if (array)
        out->append(zl::message_array_id(number), inner);
      else
        out->set(zl::message_id(number), inner);
      return true;
    }
  }
  return failAt(doc, v, "unknown type", error);
}

bool field(const JsonDoc& doc, int v, uint32_t tagged, zl::message* out, string* error, unsigned depth) {
  unsigned type = zl::typeOfTag(tagged);
  uint32_t number = zl::numberOfTag(tagged);
  // An old value goes first, otherwise the elements of an array would be appended to it. The
  // removal comes before any check, so a failed read leaves the old value gone as well.
  out->remove(tagged);
  if (!(type & zl::TYPE_ARRAY)) return element(doc, v, type, number, false, out, error, depth);
  const JsonNode& n = doc.node(v);
  if (n.kind != JsonNode::ARRAY) return failAt(doc, v, "an array field expects a JSON array", error);
  // An empty array is still a field.
  switch (type & 7) {
    case zl::TYPE_BOOL: out->ref(zl::bool_array_id(number)); break;
    case zl::TYPE_U32: out->ref(zl::u32_array_id(number)); break;
    case zl::TYPE_U64: out->ref(zl::u64_array_id(number)); break;
    case zl::TYPE_ADDR6: out->ref(zl::addr6_array_id(number)); break;
    case zl::TYPE_STRING: out->ref(zl::string_array_id(number)); break;
    case zl::TYPE_MESSAGE: out->ref(zl::message_array_id(number)); break;
    case zl::TYPE_RAW: out->ref(zl::raw_array_id(number)); break;
    case zl::TYPE_BE32: out->ref(zl::be32_array_id(number)); break;
  }
  // Children are chained by index and a negative one ends the list. Elements read before a bad one
  // stay in *out; jsonToMessage clears them.
  for (int c = n.first; c >= 0; c = doc.node(c).next)
    if (!element(doc, c, type & 7, number, true, out, error, depth)) return false;
  return true;
}

bool toMessage(const JsonDoc& doc, int obj, zl::message* out, string* error, bool directives, unsigned depth) {
  const JsonNode& o = doc.node(obj);
  if (o.kind != JsonNode::OBJECT) return failAt(doc, obj, "a message must be a JSON object", error);
  for (int c = o.first; c >= 0; c = doc.node(c).next) {
    const string& key = doc.node(c).key;
    // With directives on, a key without a colon is left for the caller to interpret; otherwise
    // parseFieldKey below refuses it.
    if (directives && !memchr(key.data(), ':', key.size())) continue;
    uint32_t tagged;
    string why;
    if (!parseFieldKey(key, &tagged, &why)) return failAt(doc, c, why, error);
    // Compares the parsed tag, not the spelling, so "u32:STD_ID" and "u32:0xfe0001" in one object
    // count as the same field twice.
    if (out->has(tagged)) return failAt(doc, c, "field \"" + key + "\" given twice", error);
    if (!field(doc, c, tagged, out, error, depth)) return false;
  }
  return true;
}

}  // namespace

// Splits at the first colon and writes *tagged only on success. For "u32[]:0x7" the type text
// loses its brackets and matches u32, the number becomes 7, and the tag combines both with the
// array bit.
bool parseFieldKey(const string& key, uint32_t* tagged, string* error) {
  const char* colon = static_cast<const char*>(memchr(key.data(), ':', key.size()));
  if (!colon) {
    if (error) *error = "\"" + key + "\" is not TYPE:KEY";
    return false;
  }
  string type(key.c_str(), colon);
  string name(colon + 1, key.end());
  // 0xff means no match yet; it can't be a real scalar type, as those fit in the three bits of the
  // mask 7.
  unsigned t = 0xff;
  // The length test keeps both indexes in range and leaves a bare "[]" to fail as an unknown type.
  bool array = type.size() > 2 && type[type.size() - 2] == '[' && type[type.size() - 1] == ']';
  if (array) type.resize(type.size() - 2);
  for (const TypeName& n : kTypes)
    if (type == n.name) t = n.type;
  if (t == 0xff) {
    if (error) *error = "unknown field type in \"" + key + "\" (bool u32 u64 ip ip6 str raw msg, [] for arrays)";
    return false;
  }
  uint32_t number = 0;
  JsonNode num;
  // The text is wrapped in a string node so that jsonUnsigned can parse it under the same rules as
  // a quoted number in a value.
  num.kind = JsonNode::STRING;
  num.text = name;
  uint64_t v;
  // The first character decides: a digit means a number, anything else a name to look up. An empty
  // name takes the second path too.
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') {
    if (!jsonUnsigned(num, 0xffffff, &v)) {
      if (error) *error = "bad field number in \"" + key + "\" (0 to 0xffffff)";
      return false;
    }
    number = uint32_t(v);
  } else {
    const zcon::KeyName* k = zcon::keyByName(name.data(), name.size());
    if (!k) {
      if (error) *error = "unknown key name in \"" + key + "\"";
      return false;
    }
    // A known name must be written with its own type, arrays included: STD_ID is a u32, so both
    // "str:STD_ID" and "u32[]:STD_ID" are refused.
    if ((k->type & 7) != t || ((k->type & zl::TYPE_ARRAY) != 0) != array) {
      if (error) *error = "\"" + key + "\": " + name + " has another type";
      return false;
    }
    number = k->number;
  }
  *tagged = zl::tagOf(t | (array ? unsigned(zl::TYPE_ARRAY) : 0u), number);
  return true;
}

// The reverse of parseFieldKey. The name lookup takes the type as well as the number, and without
// a match the number is written in hex, so a u32 array numbered 7 becomes "u32[]:0x7".
string fieldKeyText(uint32_t tagged) {
  unsigned type = zl::typeOfTag(tagged);
  string out = typeText(type & 7);
  if (type & zl::TYPE_ARRAY) out += "[]";
  out += ":";
  if (const char* name = zcon::keyName(zl::numberOfTag(tagged), type)) {
    out += name;
  } else {
    char b[16];
    snprintf(b, sizeof b, "0x%x", zl::numberOfTag(tagged));
    out += b;
  }
  return out;
}

bool jsonToMessage(const JsonDoc& doc, int obj, zl::message* out, string* error, bool directives) {
  // Cleared first, so that fields already in *out can't be mistaken for duplicates.
  out->clear();
  if (toMessage(doc, obj, out, error, directives, 1)) return true;
  // No half-read message: the fields before the bad one go too.
  out->clear();
  return false;
}

// Unlike jsonToMessage this leaves the other fields of *out alone and replaces just the one named
// by tagged.
bool jsonToField(const JsonDoc& doc, int value, uint32_t tagged, zl::message* out, string* error) {
  return field(doc, value, tagged, out, error, 1);
}

bool textToMessage(const string& text, zl::message* out, string* error) {
  JsonDoc doc;
  // Cleared before parsing, so that a syntax error also leaves an empty message and not the old
  // one.
  out->clear();
  if (!doc.parse(text.data(), text.size(), error)) return false;
  return jsonToMessage(doc, doc.root(), out, error);
}

namespace {

void writeElement(string& out, unsigned type, const void* v);

// The element type travels as a number beside an untyped pointer, so type must be the one that T
// stands for; nothing checks the pair. Taking &a[i] also needs real bool elements, which
// std::vector<bool> doesn't have.
template <class T>
void writeArray(string& out, unsigned type, const vector<T>& a) {
  out.push_back('[');
  for (unsigned i = 0; i < a.size(); ++i) {
    if (i) out.push_back(',');
    writeElement(out, type, &a[i]);
  }
  out.push_back(']');
}

void writeElement(string& out, unsigned type, const void* v) {
  // Large enough for each text built here: a u64 has at most 20 digits and an IPv4 address 15
  // characters.
  char b[64];
  switch (type) {
    case zl::TYPE_BOOL:
      out += *static_cast<const bool*>(v) ? "true" : "false";
      return;
    case zl::TYPE_U32:
      snprintf(b, sizeof b, "%u", *static_cast<const uint32_t*>(v));
      out += b;
      return;
    case zl::TYPE_U64:
      snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(*static_cast<const uint64_t*>(v)));
      out += b;
      return;
    case zl::TYPE_BE32: {
      in_addr a;
      a.s_addr = *static_cast<const uint32_t*>(v);
      inet_ntop(AF_INET, &a, b, sizeof b);
      out += "\"";
      out += b;
      out += "\"";
      return;
    }
    case zl::TYPE_ADDR6:
      out += jsonQuote(static_cast<const IPAddr6*>(v)->str(false));
      return;
    case zl::TYPE_STRING:
      out += jsonQuote(*static_cast<const string*>(v));
      return;
    case zl::TYPE_RAW: {
      const vector<unsigned char>& r = *static_cast<const vector<unsigned char>*>(v);
      out.push_back('"');
      for (unsigned char c : r) {
        // Two digits for every byte, so 00 ff becomes "00ff"; without the leading zero the pairs
        // could not be read back.
        snprintf(b, sizeof b, "%02x", c);
        out += b;
      }
      out.push_back('"');
      return;
    }
    case zl::TYPE_MESSAGE:
      out += messageToJson(*static_cast<const zl::message*>(v));
      return;
  }
}

}  // namespace

// Writes fields in the message's own order with no spaces: a u32 1 of 2 and an empty msg 3 give
// {"u32:0x1":2,"msg:0x3":{}}. An empty message gives {}.
string messageToJson(const zl::message& m) {
  string out = "{";
  bool first = true;
  for (const zl::field& f : m) {
    if (!first) out.push_back(',');
    first = false;
    out += jsonQuote(fieldKeyText(f.tagged()));
    out.push_back(':');
    // as<> needs its type at compile time, hence one case for each. The type passed on must match
    // the one in as<>, since writeElement casts the pointer back by it.
    switch (f.type()) {
      case zl::TYPE_ARRAY | zl::TYPE_BOOL: writeArray(out, zl::TYPE_BOOL, *f.as<zl::TYPE_ARRAY | zl::TYPE_BOOL>()); break;
      case zl::TYPE_ARRAY | zl::TYPE_U32: writeArray(out, zl::TYPE_U32, *f.as<zl::TYPE_ARRAY | zl::TYPE_U32>()); break;
      case zl::TYPE_ARRAY | zl::TYPE_U64: writeArray(out, zl::TYPE_U64, *f.as<zl::TYPE_ARRAY | zl::TYPE_U64>()); break;
      case zl::TYPE_ARRAY | zl::TYPE_ADDR6: writeArray(out, zl::TYPE_ADDR6, *f.as<zl::TYPE_ARRAY | zl::TYPE_ADDR6>()); break;
      case zl::TYPE_ARRAY | zl::TYPE_STRING: writeArray(out, zl::TYPE_STRING, *f.as<zl::TYPE_ARRAY | zl::TYPE_STRING>()); break;
      case zl::TYPE_ARRAY | zl::TYPE_MESSAGE: writeArray(out, zl::TYPE_MESSAGE, *f.as<zl::TYPE_ARRAY | zl::TYPE_MESSAGE>()); break;
      case zl::TYPE_ARRAY | zl::TYPE_RAW: writeArray(out, zl::TYPE_RAW, *f.as<zl::TYPE_ARRAY | zl::TYPE_RAW>()); break;
      case zl::TYPE_ARRAY | zl::TYPE_BE32: writeArray(out, zl::TYPE_BE32, *f.as<zl::TYPE_ARRAY | zl::TYPE_BE32>()); break;
      case zl::TYPE_BOOL: writeElement(out, zl::TYPE_BOOL, f.as<zl::TYPE_BOOL>()); break;
      case zl::TYPE_U32: writeElement(out, zl::TYPE_U32, f.as<zl::TYPE_U32>()); break;
      case zl::TYPE_U64: writeElement(out, zl::TYPE_U64, f.as<zl::TYPE_U64>()); break;
      case zl::TYPE_ADDR6: writeElement(out, zl::TYPE_ADDR6, f.as<zl::TYPE_ADDR6>()); break;
      case zl::TYPE_STRING: writeElement(out, zl::TYPE_STRING, f.as<zl::TYPE_STRING>()); break;
      case zl::TYPE_MESSAGE: writeElement(out, zl::TYPE_MESSAGE, f.as<zl::TYPE_MESSAGE>()); break;
      case zl::TYPE_RAW: writeElement(out, zl::TYPE_RAW, f.as<zl::TYPE_RAW>()); break;
      case zl::TYPE_BE32: writeElement(out, zl::TYPE_BE32, f.as<zl::TYPE_BE32>()); break;
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace faketable
