/*
 * Parses JSON text into one flat vector of nodes and converts between node text, numbers and
 * quoted strings. JsonParser descends recursively: value picks the reader by the first character,
 * and object and array call value again for their children. A node is appended before those below
 * it, and nodes refer to each other by index, a negative one ending a list. The first error is
 * kept and passed up as false, and JsonDoc::parse then discards the partial tree.
 */
#include "platform/faketable/json.h"

#include <stdio.h>
#include <string.h>

namespace faketable {

// Length of the valid UTF-8 sequence at s (at most n bytes), 0 when invalid.
static unsigned utf8Length(const unsigned char* s, unsigned n) {
  // The first byte gives the length and the top bits, each further byte adds six. For e2 82 ac the
  // code goes 0x2, 0x82, 0x20ac.
  unsigned char c = s[0];
  unsigned len;
  uint32_t cp;
  if (c < 0x80) return 1;
  // c0 and c1 could only begin an overlong form of a code below 0x80. Leaving them out here is why
  // the last test needs no case for two bytes.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to s[len - 1].
  if (n < len) return 0;
  for (unsigned i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (s[i] & 0x3f);
  }
  // Refuses overlong forms, surrogates and codes past the end of Unicode. For example, e0 80 af is
  // well formed byte by byte but gives 0x2f, which is below 0x800.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0;
  return len;
}

// The state of one parse. p only moves forward, and line and lineStart describe the line it is on;
// the nodes belong to the caller.
struct JsonParser {
  const char* p;
  const char* end;
  const char* lineStart;
  unsigned line = 1;
  vector<JsonNode>& nodes;
  string error;

  JsonParser(const char* data, unsigned len, vector<JsonNode>& out)
      : p(data), end(data + len), lineStart(data), nodes(out) {}

  // Counts bytes from 1, not characters; at must lie on the current line.
  unsigned column(const char* at) const { return unsigned(at - lineStart) + 1; }

  // Only the first error is recorded, so a caller further up cannot cover it with a vaguer one.
  // The buffer holds just the position; the text is appended after it and is not cut.
  bool fail(const char* at, const char* what) {
    if (!error.empty()) return false;
    char b[64];
    snprintf(b, sizeof b, "line %u column %u: ", line, column(at));
    error = b;
    error += what;
    return false;
  }

  // This is where lines are counted during reading. That suffices because strings refuse raw
  // newlines.
  void skipSpace() {
    while (p < end) {
      char c = *p;
      if (c == '\n') {
        ++p;
        ++line;
        lineStart = p;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++p;
      } else {
        break;
      }
    }
  }

  // Returns an index because a later push_back may move the nodes. Callers must index nodes afresh
  // after reading a child, and not hold a reference.
  int newNode(JsonNode::Kind kind, const char* at) {
    JsonNode n;
    n.kind = kind;
    n.line = line;
    n.column = column(at);
    nodes.push_back(static_cast<JsonNode&&>(n));
    return int(nodes.size() - 1);
  }

  // Looks at the word's own length only. In "truex" the x is left over, and the caller refuses it
  // as an unexpected character.
  bool literal(const char* word, unsigned len) {
    if (unsigned(end - p) < len || memcmp(p, word, len) != 0) return fail(p, "unknown word");
    p += len;
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // p moves only once all four digits are good, so an error can point at the bad digit.
  bool hex4(unsigned* out) {
    if (end - p < 4) return fail(p, "truncated \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(p[i]);
      if (h < 0) return fail(p + i, "bad \\u escape");
      v = v << 4 | unsigned(h);
    }
    p += 4;
    *out = v;
    return true;
  }

  // The reverse of the decoding in utf8Length: 0xe9 becomes c3 a9. stringBody has sorted out
  // surrogates before it calls this.
  static void utf8(string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(char(cp));
    } else if (cp < 0x800) {
      s.push_back(char(0xc0 | cp >> 6));
      s.push_back(char(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      s.push_back(char(0xe0 | cp >> 12));
      s.push_back(char(0x80 | (cp >> 6 & 0x3f)));
      s.push_back(char(0x80 | (cp & 0x3f)));
    } else {
      s.push_back(char(0xf0 | cp >> 18));
      s.push_back(char(0x80 | (cp >> 12 & 0x3f)));
      s.push_back(char(0x80 | (cp >> 6 & 0x3f)));
      s.push_back(char(0x80 | (cp & 0x3f)));
    }
  }

  // p is at the opening quote.
  bool stringBody(string& out) {
    const char* open = p;
    ++p;
    for (;;) {
      if (p >= end) return fail(open, "unterminated string");
      char c = *p;
      if (c == '"') {
        ++p;
        return true;
      }
      // With quote, backslash and control characters handled, the run below takes at least one
      // byte or fails, so the loop moves on each time.
      if (static_cast<unsigned char>(c) < 0x20) return fail(p, "control character in string");
      if (c != '\\') {
        // A run of plain characters; JSON text is UTF-8, so a byte
        // sequence that is not (it could not be written back) is refused.
        const char* run = p;
        while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) {
          unsigned len = utf8Length(reinterpret_cast<const unsigned char*>(p), unsigned(end - p));
          if (!len) return fail(p, "invalid UTF-8 in string");
          p += len;
        }
        out.append(run, unsigned(p - run));
        continue;
      }
      const char* esc = p;
      ++p;
      if (p >= end) return fail(esc, "unterminated string");
      char e = *p++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return fail(esc, "lone low surrogate");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            unsigned lo;
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return fail(esc, "high surrogate without its pair");
            p += 2;
            if (!hex4(&lo)) return false;
            if (lo < 0xdc00 || lo > 0xdfff) return fail(esc, "high surrogate without its pair");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          utf8(out, cp);
          break;
        }
        default:
          return fail(esc, "bad escape");
      }
    }
  }

  // Checks the form and stores the digits as written. Conversion is left to jsonUnsigned, so large
  // 64-bit numbers lose no precision in a floating-point step.
  bool number(int at) {
    const char* s = p;
    if (p < end && *p == '-') ++p;
    if (p >= end || *p < '0' || *p > '9') return fail(s, "bad number");
    // A leading 0 stands alone: 012 ends after the 0, and the caller then fails at the 1.
    if (*p == '0') {
      ++p;
    } else {
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && *p == '.') {
      ++p;
      if (p >= end || *p < '0' || *p > '9') return fail(s, "bad number");
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p >= end || *p < '0' || *p > '9') return fail(s, "bad number");
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    nodes[unsigned(at)].text.assign(s, unsigned(p - s));
    return true;
  }

  // Skips space before the value; space after it is the caller's part. depth is 1 for the
  // outermost value, and its limit also bounds the recursion and so the stack.
  bool value(unsigned depth) {
    skipSpace();
    if (p >= end) return fail(p, "truncated: a value was expected");
    if (depth > JsonDoc::MAX_DEPTH) return fail(p, "nested too deeply");
    char c = *p;
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      int at = newNode(JsonNode::STRING, p);
      string s;
      if (!stringBody(s)) return false;
      nodes[unsigned(at)].text = static_cast<string&&>(s);
      return true;
    }
    if (c == 't' || c == 'f') {
      int at = newNode(JsonNode::BOOL, p);
      nodes[unsigned(at)].boolean = c == 't';
      return c == 't' ? literal("true", 4) : literal("false", 5);
    }
    if (c == 'n') {
      newNode(JsonNode::NUL, p);
      return literal("null", 4);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(newNode(JsonNode::NUMBER, p));
    return fail(p, "unexpected character");
  }

  // Links child `child` as the last child of `parent` after `last`.
  void link(int parent, int& last, int child) {
    // last is the caller's variable and remembers the end of the list, so appending needs no walk
    // and children keep the order of the text.
    if (last < 0)
      nodes[unsigned(parent)].first = child;
    else
      nodes[unsigned(last)].next = child;
    last = child;
    nodes[unsigned(parent)].count++;
  }

  bool array(unsigned depth) {
    int at = newNode(JsonNode::ARRAY, p);
    ++p;
    int last = -1;
    skipSpace();
    // The empty array is settled here, because after a comma the loop insists on a value: [1,]
    // fails at the bracket.
    if (p < end && *p == ']') {
      ++p;
      return true;
    }
    for (;;) {
      // value appends its own node first, so the size before the call is the index of the child.
      int child = int(nodes.size());
      if (!value(depth + 1)) return false;
      link(at, last, child);
      skipSpace();
      if (p >= end) return fail(p, "truncated: ',' or ']' expected");
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ']') {
        ++p;
        return true;
      }
      return fail(p, "',' or ']' expected");
    }
  }

  bool object(unsigned depth) {
    int at = newNode(JsonNode::OBJECT, p);
    ++p;
    int last = -1;
    skipSpace();
    if (p < end && *p == '}') {
      ++p;
      return true;
    }
    for (;;) {
      skipSpace();
      if (p >= end) return fail(p, "truncated: a member name was expected");
      if (*p != '"') return fail(p, "member name expected");
      const char* keyAt = p;
      unsigned keyLine = line;
      string key;
      if (!stringBody(key)) return false;
      // Compared with the members linked so far and before its own value is read, so the error
      // points at the second of the two names.
      for (int c = nodes[unsigned(at)].first; c >= 0; c = nodes[unsigned(c)].next)
        if (nodes[unsigned(c)].key == key) {
          line = keyLine;
          return fail(keyAt, "duplicate member name");
        }
      skipSpace();
      if (p >= end) return fail(p, "truncated: ':' expected");
      if (*p != ':') return fail(p, "':' expected");
      ++p;
      int child = int(nodes.size());
      if (!value(depth + 1)) return false;
      // The key waits in a local until now because the node exists only once value has run.
      nodes[unsigned(child)].key = static_cast<string&&>(key);
      link(at, last, child);
      skipSpace();
      if (p >= end) return fail(p, "truncated: ',' or '}' expected");
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == '}') {
        ++p;
        return true;
      }
      return fail(p, "',' or '}' expected");
    }
  }
};

// Exactly one value is accepted, with nothing but space around it. A failure leaves no nodes, so
// the document must not be read after it. error may be null.
bool JsonDoc::parse(const char* data, unsigned len, string* error) {
  nodes_.clear();
  JsonParser r(data, len, nodes_);
  bool ok;
  if (len > MAX_TEXT)
    ok = r.fail(data, "text too long");
  else if ((ok = r.value(1))) {
    r.skipSpace();
    if (r.p != r.end) ok = r.fail(r.p, "trailing text after the value");
  }
  if (!ok) {
    nodes_.clear();
    if (error) *error = r.error;
  }
  return ok;
}

// Gives -1 for a negative index or a node that is no object, so the result of one lookup can go
// straight into the next.
int JsonDoc::member(int obj, const char* key) const {
  if (obj < 0 || node(obj).kind != JsonNode::OBJECT) return -1;
  for (int c = node(obj).first; c >= 0; c = node(c).next)
    if (node(c).key == key) return c;
  return -1;
}

string JsonDoc::where(int i) const {
  char b[48];
  snprintf(b, sizeof b, "line %u column %u", node(i).line, node(i).column);
  return string(b);
}

// Takes plain digits as a number or a string, and hexadecimal only as a string. A sign, point or
// exponent fails as a non-digit. *out is written on success only.
bool jsonUnsigned(const JsonNode& n, uint64_t max, uint64_t* out) {
  const string& t = n.text;
  unsigned i = 0, base = 10;
  // "0x" with nothing after it is not taken as hexadecimal; it goes on as decimal and fails at the
  // x.
  if (n.kind == JsonNode::STRING && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (n.kind != JsonNode::NUMBER && n.kind != JsonNode::STRING) {
    return false;
  }
  if (i >= t.size()) return false;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    int d = JsonParser::hexValue(t[i]);
    if (d < 0 || unsigned(d) >= base) return false;
    // Tests v * base + d against max without computing it, so nothing overflows. With max 255 and
    // v 25, the digit 5 passes as 250 / 10 is 25, while 6 fails as 249 / 10 is 24. max must not be
    // smaller than the largest digit.
    if (v > (max - unsigned(d)) / base) return false;
    v = v * base + unsigned(d);
  }
  *out = v;
  return true;
}

// Valid UTF-8 comes back from stringBody byte for byte, since each escape written here is one it
// decodes.
string jsonQuote(const string& text) {
  string out;
  out.push_back('"');
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  unsigned n = text.size();
  for (unsigned i = 0; i < n;) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
      ++i;
    } else {
      unsigned len = utf8Length(s + i, n - i);
      if (!len) {
        char b[8];
        snprintf(b, sizeof b, "\\u%04x", c);
        out += b;
        ++i;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace faketable
