// xml::XmlStreamReader: a pull reader over one XML document held in memory.
//
// The reader yields start elements (name as written, prefix included, and
// the attributes in document order), end elements, the end of the document
// or an error with a text. Namespaces are not resolved: callers compare local
// names themselves.
//
// What it accepts is deliberately small, because its input comes from the
// network: UTF-8 text, the five predefined entities (&lt; &gt; &amp; &quot;
// &apos;) and character references; comments, processing instructions, CDATA
// sections and the XML declaration. A document type declaration is refused,
// so no entity can be defined and nothing expands beyond its own size. The
// document size and the element depth are bounded (Limits). Every other
// well-formedness fault (mismatched or unclosed tags, duplicate attributes,
// a bare "&" or "<", bytes that are not UTF-8 or not XML characters, a second
// root element, text outside the root) ends the document with an error.
//
// Text between elements of an element that has child elements is dropped;
// readContent gives the text of an element that holds only character data.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace xml {

struct XmlAttribute {
  string name;
  string value;
};

class XmlStreamReader {
 public:
  enum Event { START_ELEMENT, END_ELEMENT, END_DOCUMENT, ERROR };

  struct Limits {
    unsigned maxSize = 65536;      // bytes of the document
    unsigned maxDepth = 64;        // open elements at once
    unsigned maxAttributes = 64;   // per element
  };

  // The document is copied; the reader does not keep the caller's bytes.
  XmlStreamReader(const char* data, unsigned size);
  XmlStreamReader(const char* data, unsigned size, const Limits& limits);
  explicit XmlStreamReader(const string& doc) : XmlStreamReader(doc.data(), doc.size()) {}

  // The next event. After END_DOCUMENT or ERROR every call returns the same.
  Event next();

  // Right after START_ELEMENT: when the element holds only character data
  // (or nothing), stores that text (entities decoded) in *text, consumes the
  // element up to and including its end tag (no END_ELEMENT follows) and
  // returns true. When a child element comes first, returns false and leaves
  // the reader where it was: the children follow from next(). At any other
  // point, or when the content is malformed, returns false; a malformed
  // content makes the next call of next() return ERROR.
  bool readContent(string* text);

  // The current element's name (START_ELEMENT and END_ELEMENT).
  const string& name() const { return m_name; }
  // The current start element's attributes, in document order.
  const vector<XmlAttribute>& attributes() const { return m_attributes; }
  // Depth of the current element: 1 for the root.
  unsigned depth() const { return unsigned(m_open.size()); }
  // The error, with its line and column ("line 3, column 7: ...").
  const string& errorText() const { return m_error; }
  bool hasError() const { return m_state == DONE_ERROR; }

 private:
  enum State { PROLOG, IN_ROOT, EPILOG, DONE, DONE_ERROR };

  Event fail(const char* what);
  Event failAt(unsigned pos, const char* what);
  bool atEnd() const { return m_pos >= m_doc.size(); }
  bool startsWith(const char* s) const;
  bool skipMisc(bool* sawText, string* text);
  bool parseStartTag();
  bool parseEndTag(const string& expected);
  bool parseName(string* out);
  bool parseAttributeValue(string* out);
  bool parseReference(string* out);
  bool skipComment();
  bool skipProcessingInstruction();
  bool readCdata(string* out);
  bool checkText(unsigned from, unsigned to);
  void skipBlanks();

  string m_doc;
  Limits m_limits;
  unsigned m_pos = 0;
  State m_state = PROLOG;
  bool m_seenRoot = false;
  bool m_pendingEnd = false;    // "<x/>": the END_ELEMENT still to come
  bool m_justStarted = false;   // readContent is allowed
  string m_name;
  vector<XmlAttribute> m_attributes;
  vector<string> m_open;
  string m_error;
  unsigned m_errorPos = 0;
};

}  // namespace xml
