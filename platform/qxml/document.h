// xml::DocumentCollection: configuration documents read whole into element
// lists, with element and attribute names turned into the XML library's
// numbers (document_codes.cpp), so programs test numbers, not spellings.
//
// A collection is read from a path: a regular file is one document; a
// directory gives one document per regular file named "*.xml" in it, in
// name order. Each document goes through the bounded pull reader
// (xml::XmlStreamReader: no DTD, bounded size and depth); a document that
// fails is left out with its error recorded, the others are kept.
//
// Elements are kept in document order with their depth and parent, and
// their attributes by number. Names are compared without their namespace
// prefix; names the library does not number get code 0 (still listed).
#pragma once

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"

namespace xml {

struct Attribute {
  unsigned code;  // 0 = not numbered
  string name;    // local name as written
  string value;
};

struct Element {
  unsigned code;  // 0 = not numbered
  string name;    // local name as written
  unsigned depth; // 1 for the root
  int parent;     // index of the parent element, -1 for the root
  vector<Attribute> attributes;

  // The value of the attribute numbered `code`, or null.
  const string* attr(unsigned code) const;
};

struct Document {
  string source;  // the file it came from
  vector<Element> elements;  // document order; elements[0] is the root
};

class DocumentCollection {
 public:
  DocumentCollection() {}
  // Reads the collection at `path` (see above); false when nothing could be
  // read (missing path, or no document without error).
  bool load(const string& path);
  // Reads one document from memory (tests, fuzzing).
  bool loadText(const string& text, const string& source);

  const vector<Document>& documents() const { return docs_; }
  // One line per document that was left out ("<file>: <reason>").
  const vector<string>& errors() const { return errors_; }

  // Calls fn for every element numbered `code` of every document, in order.
  void forEach(unsigned code, const function<void(const Element&)>& fn) const;

  // Size bound of one document.
  enum : unsigned { MAX_DOCUMENT = 1u << 20 };

 private:
  vector<Document> docs_;
  vector<string> errors_;
};

// The library's numbers for element and attribute names (0 = none).
unsigned elementCode(const string& localName);
unsigned attributeCode(const string& localName);

// Numbers used by the system's configuration files.
enum : unsigned { ELEM_PORT = 52 };
enum : unsigned { ATTR_NAME = 2, ATTR_PATH = 47 };

}  // namespace xml
