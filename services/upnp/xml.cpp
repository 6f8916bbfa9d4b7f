/*
 * Turns a tree of XmlElement values into text. Callers build the tree with the append functions,
 * then serializeXml goes over it twice: serializedSize counts the bytes, and write emits them into
 * a string reserved once. The two recursions must change together, since the reserve is exact only
 * while they agree. escapeXml uses the same count-then-write pattern on a single text.
 */
#include "services/upnp/xml.h"

#include "core/hooks.h"

namespace upnp {

namespace {

// The exact length serializeXml writes for `e` at `indent`, so the text is
// reserved once: strings grow only to the size asked, and appending a large
// document piece by piece would copy it again for every piece.
size_t serializedSize(const XmlElement& e, unsigned indent) {
  // Name "a" with text "x" and no attributes or children gives 3 + 1 + 6 = 10, line end included.
  size_t n = 1 + e.name.size() + 1;  // "<name>"
  for (const XmlAttribute& a : e.attributes) n += 1 + a.name.size() + 2 + a.value.size() + 1;
  if (e.children.empty()) {
    n += e.text.size();
  } else {
    n += 2;
    for (const XmlElement& c : e.children) n += indent + 2 + serializedSize(c, indent + 2);
    n += indent;
  }
  return n + 2 + e.name.size() + 3;  // "</name>\r\n"
}

void write(const XmlElement& e, unsigned indent, string& out) {
  out += '<';
  out += e.name;
  for (const XmlAttribute& a : e.attributes) {
    out += ' ';
    out += a.name;
    out += "=\"";
    out += a.value;
    out += '"';
  }
  out += '>';
  if (e.children.empty()) {
    out += e.text;
  } else {
    out += "\r\n";
    for (const XmlElement& c : e.children) {
      out.append(indent + 2, ' ');
      write(c, indent + 2, out);
    }
    out.append(indent, ' ');
  }
  out += "</";
  out += e.name;
  out += ">\r\n";
}

}  // namespace

XmlElement& addChild(XmlElement& parent, const string& name, const string& text) {
  parent.children.push_back(XmlElement(name, text));
  return parent.children.back();
}

void addAttribute(XmlElement& element, const string& name, const string& value) {
  element.attributes.push_back(XmlAttribute{name, value});
}

void appendElement(XmlElement& parent, const XmlElement& element) { parent.children.push_back(element); }

string serializeXml(const XmlElement& element) {
  size_t size = serializedSize(element, 0);
  // The reserve takes an unsigned, so a larger size must stop here before the cast cuts off its
  // high bits.
  if (size > 0xfffffff0u) abortWithCause("serializeXml: document too large");
  string out;
  out.reserve(unsigned(size));
  write(element, 0, out);
  return out;
}

string escapeXml(const string& text) {
  unsigned n = text.size();
  // An upper bound: CR LF counts as two bytes but is written as one blank, so "a<b" plus CR LF
  // reserves 8 and fills 7.
  size_t size = n;
  for (unsigned i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '<' || c == '>') {
      size += 3;
    } else if (c == '&') {
      size += 4;
    }
  }
  if (size > 0xfffffff0u) abortWithCause("escapeXml: text too large");
  string out;
  out.reserve(unsigned(size));
  for (unsigned i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
      // Only the pair becomes a blank; a lone CR or LF is copied below. The extra step passes over
      // the LF.
      out += ' ';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

string escapedFileName(const string& path) {
  // A path ending in "/" gives an empty name.
  int at = path.rfind('/');
  return escapeXml(at < 0 ? path : path.substr(unsigned(at + 1)));
}

}  // namespace upnp
