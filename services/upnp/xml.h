// XmlElement and its writer: every XML document the UPnP program sends
// (descriptions, SOAP bodies, event bodies, browse results) is built as a
// tree of elements and written by serializeXml.
//
// Names, attribute values and texts are written as stored: every text that
// comes from outside the program or from a setting must pass escapeXml
// before it goes in.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace upnp {

struct XmlAttribute {
  string name, value;
};

struct XmlElement {
  string name;
  string text;  // written only when there are no children
  vector<XmlElement> children;
  vector<XmlAttribute> attributes;

  XmlElement() = default;
  explicit XmlElement(const string& n, const string& t = string()) : name(n), text(t) {}
};

// Appends a new child and returns it (valid until the next append).
XmlElement& addChild(XmlElement& parent, const string& name, const string& text = string());
void addAttribute(XmlElement& element, const string& name, const string& value);
// Appends a deep copy of `element`.
void appendElement(XmlElement& parent, const XmlElement& element);

// The element and its children, each line ending in CR LF, children
// indented by two blanks per level.
string serializeXml(const XmlElement& element);

// "<" -> "&lt;", ">" -> "&gt;", "&" -> "&amp;", CR LF -> one blank; every
// other byte is copied.
string escapeXml(const string& text);
// The text after the last "/" of `path` (all of it without one), escaped.
string escapedFileName(const string& path);

}  // namespace upnp
