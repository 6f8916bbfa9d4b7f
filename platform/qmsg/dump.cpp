// Debug text of a message:
//
//   {
//     0xff0001 u32[]: [19, 1]
//     0xff0007 u32: 16646146 (0xfe0002)
//     0x000002 string: "eth1"
//     0x000004 message: {
//       0x000001 bool: true
//     }
//   }
#include "platform/qmsg/field_visit.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/message.h"

namespace zl {

static void indent(string& out, unsigned depth) { out.append(depth * 2, ' '); }

// Declared early because dumpElem and dumpMessage call each other for nested messages.
static void dumpMessage(string& out, const message& m, unsigned depth);

// E is a type code without the array bit. Each instantiation compiles only its own branch, so a
// branch may use members that other value types lack; depth matters only to nested messages.
template <unsigned E>
static void dumpElem(string& out, const value_t<E>& v, unsigned depth) {
  if constexpr (E == TYPE_BOOL) {
    out += v ? "true" : "false";
  } else if constexpr (E == TYPE_U32) {
    appendf(out, "%u (0x%x)", v, v);
  } else if constexpr (E == TYPE_U64) {
    appendf(out, "%llu", (unsigned long long)v);
  } else if constexpr (E == TYPE_BE32) {
    // The value is stored in network order, so reading its bytes from memory gives the dotted form
    // on any host: c0 a8 01 02 prints as 192.168.1.2.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
    appendf(out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  } else if constexpr (E == TYPE_ADDR6) {
    out += v.str(false);
  } else if constexpr (E == TYPE_STRING) {
    out += '"';
    for (unsigned i = 0; i < v.size(); ++i) {
      // Unsigned, so bytes from 0x80 up reach the escape branch and print as two digits: 0xc3
      // gives \xc3, not a sign-extended value.
      unsigned char c = static_cast<unsigned char>(v[i]);
      if (c == '"' || c == '\\')
        appendf(out, "\\%c", c);
      else if (c < 0x20 || c >= 0x7f)
        appendf(out, "\\x%02x", c);
      else
        out += char(c);
    }
    out += '"';
  } else if constexpr (E == TYPE_RAW) {
    appendf(out, "%u bytes", unsigned(v.size()));
    for (size_t i = 0; i < v.size(); ++i) appendf(out, i ? " %02x" : ": %02x", v[i]);
  } else {
    dumpMessage(out, v, depth);
  }
}

// Ends without a newline so that a nested message closes on its field's line; the field loop and
// dump2 add their own.
static void dumpMessage(string& out, const message& m, unsigned depth) {
  out += "{\n";
  for (const field& f : m) {
    indent(out, depth + 1);
    appendf(out, "0x%06x %s: ", f.number(), typeName(f.type()));
    visitType(f.type(), [&](auto t) {
      constexpr unsigned T = decltype(t)::value;
      const value_t<T>& v = *f.as<T>();
      if constexpr ((T & TYPE_ARRAY) != 0) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out += ", ";
          first = false;
          dumpElem<T & 7>(out, e, depth + 1);
        }
        out += ']';
      } else {
        dumpElem<T>(out, v, depth + 1);
      }
    });
    out += '\n';
  }
  indent(out, depth);
  out += '}';
}

string message::dump2() const {
  string out;
  dumpMessage(out, *this, 0);
  out += '\n';
  return out;
}

}  // namespace zl
