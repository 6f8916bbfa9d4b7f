#include "services/upnp/xml.h"

namespace upnp {

namespace {

// The indentation of the element being written (one document at a time).
unsigned g_indent = 0;

void write(const XmlElement& e, string& out) {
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
    g_indent += 2;
    for (const XmlElement& c : e.children) {
      out.append(g_indent, ' ');
      write(c, out);
    }
    g_indent -= 2;
    out.append(g_indent, ' ');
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
  string out;
  write(element, out);
  return out;
}

string escapeXml(const string& text) {
  string out;
  unsigned n = text.size();
  for (unsigned i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

string escapedFileName(const string& path) {
  int at = path.rfind('/');
  return escapeXml(at < 0 ? path : path.substr(unsigned(at + 1)));
}

}  // namespace upnp
