/*
 * Parses a UTF-8 XML document held in m_doc, giving one event per call of next(). m_pos is the
 * read position, m_open the stack of open element names, and m_state goes from PROLOG through
 * IN_ROOT to EPILOG and DONE, or to DONE_ERROR from a failure. The parse and skip helpers expect
 * m_pos at the markup they handle; they return false once failAt() has recorded the error, and
 * callers just pass that on. readContent() may follow a start element to take its whole text in
 * one step, and rewinds when it meets a child.
 */
#include "platform/qxml/xml_stream_reader.h"

#include <stdio.h>
#include <string.h>

namespace xml {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Takes any byte from 0x80 up without decoding it; parseName() afterwards checks the whole name as
// UTF-8.
bool isNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool isNameChar(unsigned char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The characters XML allows in a document.
bool isXmlChar(uint32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xa || cp == 0xd;
  if (cp <= 0xd7ff) return true;
  // 0xd800 to 0xdfff are surrogates, which are not characters; the next bound leaves out 0xfffe
  // and 0xffff.
  if (cp < 0xe000) return false;
  if (cp <= 0xfffd) return true;
  return cp >= 0x10000 && cp <= 0x10ffff;
}

// Decodes one UTF-8 sequence at p (n bytes available). Returns its length and
// stores the code point, or returns 0 for a malformed, overlong or truncated
// sequence.
unsigned decodeUtf8(const unsigned char* p, unsigned n, uint32_t* cp) {
  // Reads p[0] at once, so n must be at least 1.
  unsigned char c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  unsigned len;
  uint32_t v, min;
  if ((c & 0xe0) == 0xc0) {
    len = 2, v = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, v = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte with no lead byte before it, or a byte from 0xf8 up.
    return 0;
  }
  if (n < len) return 0;
  for (unsigned i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    // Each further byte adds six bits: c3 a9 gives 3, then (3 << 6) | 0x29 = 0xe9.
    v = (v << 6) | (p[i] & 0x3f);
  }
  // Refuses overlong forms: c0 80 decodes to 0, below the 0x80 a two-byte sequence must reach.
  // Surrogates and values above 0x10ffff pass here and are left to isXmlChar().
  if (v < min) return 0;
  *cp = v;
  return len;
}

// The inverse of decodeUtf8(): 0x20ac becomes e2 82 ac. It does no checking, so the caller must
// have passed cp through isXmlChar() first.
void appendUtf8(string* out, uint32_t cp) {
  char b[4];
  unsigned n;
  if (cp < 0x80) {
    b[0] = char(cp), n = 1;
  } else if (cp < 0x800) {
    b[0] = char(0xc0 | (cp >> 6)), b[1] = char(0x80 | (cp & 0x3f)), n = 2;
  } else if (cp < 0x10000) {
    b[0] = char(0xe0 | (cp >> 12)), b[1] = char(0x80 | ((cp >> 6) & 0x3f));
    b[2] = char(0x80 | (cp & 0x3f)), n = 3;
  } else {
    b[0] = char(0xf0 | (cp >> 18)), b[1] = char(0x80 | ((cp >> 12) & 0x3f));
    b[2] = char(0x80 | ((cp >> 6) & 0x3f)), b[3] = char(0x80 | (cp & 0x3f)), n = 4;
  }
  out->append(b, n);
}

}  // namespace

XmlStreamReader::XmlStreamReader(const char* data, unsigned size) : XmlStreamReader(data, size, Limits()) {}

XmlStreamReader::XmlStreamReader(const char* data, unsigned size, const Limits& limits) : m_limits(limits) {
  // An oversized document is refused before it is stored; the reader is born in DONE_ERROR, and
  // the first next() returns ERROR.
  if (size > m_limits.maxSize) {
    char b[80];
    snprintf(b, sizeof b, "document larger than %u bytes", m_limits.maxSize);
    m_error = b;
    m_state = DONE_ERROR;
    return;
  }
  m_doc.assign(data, size);
  // A UTF-8 byte order mark is allowed in front of the document.
  if (m_doc.size() >= 3 && memcmp(m_doc.data(), "\xef\xbb\xbf", 3) == 0) m_pos = 3;
}

XmlStreamReader::Event XmlStreamReader::failAt(unsigned pos, const char* what) {
  // The first error stays; a later failure cannot overwrite its text or position.
  if (m_state == DONE_ERROR) return ERROR;
  // Line and column are counted from 1 and in bytes, by a scan from the start of the document that
  // is paid for once, on failure.
  unsigned line = 1, column = 1;
  for (unsigned i = 0; i < pos && i < m_doc.size(); ++i) {
    if (m_doc[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  char b[64];
  snprintf(b, sizeof b, "line %u, column %u: ", line, column);
  m_error = b;
  m_error += what;
  m_errorPos = pos;
  m_state = DONE_ERROR;
  m_justStarted = false;
  return ERROR;
}

XmlStreamReader::Event XmlStreamReader::fail(const char* what) { return failAt(m_pos, what); }

bool XmlStreamReader::startsWith(const char* s) const {
  unsigned n = unsigned(strlen(s));
  // The subtraction is unsigned, so it relies on m_pos never passing the end of m_doc.
  return m_doc.size() - m_pos >= n && memcmp(m_doc.data() + m_pos, s, n) == 0;
}

void XmlStreamReader::skipBlanks() {
  while (!atEnd() && isBlank(m_doc[m_pos])) ++m_pos;
}

// Every character in [from, to) must be well-formed UTF-8 and an XML
// character.
bool XmlStreamReader::checkText(unsigned from, unsigned to) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(m_doc.data());
  for (unsigned i = from; i < to;) {
    // Printable ASCII needs no decoding. Control characters go the long way, where isXmlChar()
    // refuses all but tab, line feed and carriage return.
    if (p[i] >= 0x20 && p[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    // Just the bytes up to `to` are offered, so a sequence cut off by the end of the range counts
    // as malformed.
    unsigned len = decodeUtf8(p + i, to - i, &cp);
    if (len == 0) {
      failAt(i, "bytes that are not UTF-8");
      return false;
    }
    if (!isXmlChar(cp)) {
      failAt(i, "a character XML does not allow");
      return false;
    }
    i += len;
  }
  return true;
}

bool XmlStreamReader::parseName(string* out) {
  unsigned start = m_pos;
  if (atEnd() || !isNameStart(static_cast<unsigned char>(m_doc[m_pos]))) {
    fail("a name was expected");
    return false;
  }
  while (!atEnd() && isNameChar(static_cast<unsigned char>(m_doc[m_pos]))) ++m_pos;
  if (!checkText(start, m_pos)) return false;
  out->assign(m_doc.data() + start, m_pos - start);
  return true;
}

// At "&": a predefined entity or a character reference, appended decoded.
bool XmlStreamReader::parseReference(string* out) {
  unsigned start = m_pos;
  int semi = m_doc.find(';', m_pos);
  // The longest reference is "&#x10FFFF;" with leading zeros cut off; allow
  // some zeros, refuse anything that runs on.
  if (semi < 0 || unsigned(semi) - m_pos > 16) {
    fail("a \"&\" that starts no reference");
    return false;
  }
  string_view ref(m_doc.data() + m_pos + 1, unsigned(semi) - m_pos - 1);
  // The position moves past the ";" before the reference is judged, so the errors below use start
  // to point at the "&".
  m_pos = unsigned(semi) + 1;
  static const struct {
    const char* name;
    char c;
  } kEntities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& e : kEntities) {
    if (ref == string_view(e.name)) {
      out->push_back(e.c);
      return true;
    }
  }
  if (ref.size() < 2 || ref[0] != '#') {
    failAt(start, "an entity other than the five predefined ones");
    return false;
  }
  // Just a lower-case "x" marks hexadecimal; "&#X41;" fails as malformed because "X" is no decimal
  // digit.
  bool hex = ref[1] == 'x';
  unsigned i = hex ? 2 : 1;
  if (i >= ref.size()) {
    failAt(start, "an empty character reference");
    return false;
  }
  uint32_t cp = 0;
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = unsigned(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = unsigned(c - 'A' + 10);
    } else {
      failAt(start, "a malformed character reference");
      return false;
    }
    cp = cp * (hex ? 16 : 10) + d;
    // Stopping here keeps cp from overflowing: it is at most 0x10ffff before each step, and 16
    // times that plus 15 fits in 32 bits. The test below then refuses the value.
    if (cp > 0x10ffff) break;
  }
  if (!isXmlChar(cp)) {
    failAt(start, "a character reference to a character XML does not allow");
    return false;
  }
  appendUtf8(out, cp);
  return true;
}

bool XmlStreamReader::parseAttributeValue(string* out) {
  if (atEnd() || (m_doc[m_pos] != '"' && m_doc[m_pos] != '\'')) {
    fail("a quoted attribute value was expected");
    return false;
  }
  char quote = m_doc[m_pos++];
  out->clear();
  for (;;) {
    if (atEnd()) {
      fail("the document ends inside an attribute value");
      return false;
    }
    char c = m_doc[m_pos];
    if (c == quote) {
      ++m_pos;
      return true;
    }
    // Applies to a literal "<"; "&lt;" is fine, since parseReference() appends its character
    // without coming through here.
    if (c == '<') {
      fail("a \"<\" inside an attribute value");
      return false;
    }
    if (c == '&') {
      if (!parseReference(out)) return false;
      continue;
    }
    unsigned run = m_pos;
    while (m_pos < m_doc.size() && m_doc[m_pos] != quote && m_doc[m_pos] != '<' && m_doc[m_pos] != '&') ++m_pos;
    if (!checkText(run, m_pos)) return false;
    // Line ends and blanks in attribute values read as single spaces.
    for (unsigned i = run; i < m_pos; ++i) {
      char d = m_doc[i];
      // Of "\r\n" the "\r" is dropped and the "\n" gives the one space, so "1\r\n2\t3" reads "1 2
      // 3". Characters from references skip this loop, so "&#10;" stays a line feed.
      if (d == '\r' && i + 1 < m_pos && m_doc[i + 1] == '\n') continue;
      out->push_back(d == '\t' || d == '\r' || d == '\n' ? ' ' : d);
    }
  }
}

// At "<" followed by a name start.
bool XmlStreamReader::parseStartTag() {
  ++m_pos;
  m_attributes.clear();
  if (!parseName(&m_name)) return false;
  for (;;) {
    // Remembered to tell whether any blank was skipped: "b='1'c='2'" is refused, while ">" and
    // "/>" may follow directly.
    unsigned before = m_pos;
    skipBlanks();
    if (atEnd()) {
      fail("the document ends inside a start tag");
      return false;
    }
    if (m_doc[m_pos] == '>') {
      ++m_pos;
      m_pendingEnd = false;
      break;
    }
    if (startsWith("/>")) {
      m_pos += 2;
      // "<a/>" still counts as an opened element; its end is owed and is delivered without reading
      // more input.
      m_pendingEnd = true;
      break;
    }
    if (m_pos == before) {
      fail("a blank was expected before an attribute");
      return false;
    }
    XmlAttribute a;
    if (!parseName(&a.name)) return false;
    skipBlanks();
    if (atEnd() || m_doc[m_pos] != '=') {
      fail("\"=\" was expected after an attribute name");
      return false;
    }
    ++m_pos;
    skipBlanks();
    if (!parseAttributeValue(&a.value)) return false;
    // Names are compared as written, prefix included, so "x:y" and "y" may stand together. The
    // scan is short because maxAttributes bounds the list.
    for (const XmlAttribute& b : m_attributes) {
      if (b.name == a.name) {
        fail("an attribute given twice");
        return false;
      }
    }
    if (m_attributes.size() >= m_limits.maxAttributes) {
      fail("too many attributes");
      return false;
    }
    m_attributes.push_back(std::move(a));
  }
  // m_open does not yet hold this element: with maxDepth 3 the third level finds 2 open and
  // passes, the fourth finds 3 and fails.
  if (m_open.size() >= m_limits.maxDepth) {
    fail("elements nested too deeply");
    return false;
  }
  m_open.push_back(m_name);
  return true;
}

// At "</".
bool XmlStreamReader::parseEndTag(const string& expected) {
  m_pos += 2;
  unsigned start = m_pos;
  string n;
  if (!parseName(&n)) return false;
  if (n != expected) {
    failAt(start, "an end tag that does not match its start tag");
    return false;
  }
  skipBlanks();
  if (atEnd() || m_doc[m_pos] != '>') {
    fail("\">\" was expected after an end tag name");
    return false;
  }
  ++m_pos;
  // Children have overwritten m_name since the start tag, so the end event needs it set again.
  m_name = n;
  // next() passes a reference to the very entry removed here, so expected must not be used after
  // this line.
  m_open.pop_back();
  return true;
}

// At "<!--".
bool XmlStreamReader::skipComment() {
  // Skips the four characters of "<!--", so its own dashes cannot be taken for the end.
  unsigned start = m_pos + 4;
  int dashes = m_doc.find("--", start);
  if (dashes < 0) {
    fail("a comment that does not end");
    return false;
  }
  // The first "--" must belong to "-->"; a document that stops right after the dashes fails here
  // too.
  if (unsigned(dashes) + 2 >= m_doc.size() || m_doc[unsigned(dashes) + 2] != '>') {
    failAt(unsigned(dashes), "\"--\" inside a comment");
    return false;
  }
  if (!checkText(start, unsigned(dashes))) return false;
  m_pos = unsigned(dashes) + 3;
  return true;
}

// At "<?": a processing instruction, or the XML declaration, which may only
// stand at the very start.
bool XmlStreamReader::skipProcessingInstruction() {
  unsigned start = m_pos;
  m_pos += 2;
  string target;
  if (!parseName(&target)) return false;
  // Or-ing 0x20 folds ASCII letters to lower case, so "XmL" is caught as well; the exact spelling
  // "xml" is then required, at offset 0 or right after the byte order mark.
  if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
    bool atStart = start == 0 || (start == 3 && memcmp(m_doc.data(), "\xef\xbb\xbf", 3) == 0);
    if (!atStart || target != "xml") {
      failAt(start, "an XML declaration that is not at the start");
      return false;
    }
  }
  int close = m_doc.find("?>", m_pos);
  if (close < 0) {
    fail("a processing instruction that does not end");
    return false;
  }
  // "<?pi?>" has nothing between target and end and needs no blank; anything else there must start
  // with one.
  if (unsigned(close) > m_pos && !isBlank(m_doc[m_pos])) {
    fail("a blank was expected after the target of a processing instruction");
    return false;
  }
  if (!checkText(m_pos, unsigned(close))) return false;
  m_pos = unsigned(close) + 2;
  return true;
}

// At "<![CDATA[": appends the section's text when out is given.
bool XmlStreamReader::readCdata(string* out) {
  unsigned start = m_pos + 9;
  int close = m_doc.find("]]>", start);
  if (close < 0) {
    fail("a CDATA section that does not end");
    return false;
  }
  // Checked even when out is null, so a section skipped by next() must be as well-formed as one
  // that is read.
  if (!checkText(start, unsigned(close))) return false;
  if (out) {
    for (unsigned i = start; i < unsigned(close); ++i) {
      char d = m_doc[i];
      if (d == '\r') {
        // "\r\n" becomes one "\n" by dropping the "\r"; a lone "\r" turns into "\n".
        if (i + 1 < unsigned(close) && m_doc[i + 1] == '\n') continue;
        d = '\n';
      }
      out->push_back(d);
    }
  }
  m_pos = unsigned(close) + 3;
  return true;
}

// Character data up to the next "<" (or the end), checked and, when out is
// given, decoded and appended with line ends read as "\n".
static bool isMarkupStart(char c) { return c == '<' || c == '&'; }

XmlStreamReader::Event XmlStreamReader::next() {
  if (m_state == DONE) return END_DOCUMENT;
  if (m_state == DONE_ERROR) return ERROR;
  m_justStarted = false;
  // Delivers the end owed by an empty-element tag; closing the last open element moves the reader
  // to EPILOG.
  if (m_pendingEnd) {
    m_pendingEnd = false;
    m_name = m_open.back();
    m_open.pop_back();
    if (m_open.empty()) m_state = EPILOG;
    return END_ELEMENT;
  }
  // Loops over whatever yields no event (text, comments, instructions, CDATA) until there is an
  // event or an error.
  for (;;) {
    if (atEnd()) {
      if (m_state == IN_ROOT) return fail("the document ends inside an element");
      if (m_state == PROLOG) return fail("the document has no root element");
      // Just EPILOG gets here: the root has been opened and closed.
      m_state = DONE;
      return END_DOCUMENT;
    }
    char c = m_doc[m_pos];
    if (c != '<') {
      unsigned run = m_pos;
      string scratch;
      while (!atEnd() && m_doc[m_pos] != '<') {
        if (m_doc[m_pos] == '&') {
          if (m_state != IN_ROOT) return fail("a reference outside the root element");
          scratch.clear();
          // The decoded character is thrown away; the call is made so that a bad reference fails
          // even in skipped text.
          if (!parseReference(&scratch)) return ERROR;
          continue;
        }
        if (m_state != IN_ROOT && !isBlank(m_doc[m_pos])) return fail("text outside the root element");
        if (startsWith("]]>")) return fail("\"]]>\" in character data");
        ++m_pos;
      }
      (void)run;
      if (!checkText(run, m_pos)) return ERROR;
      continue;
    }
    if (startsWith("<!--")) {
      if (!skipComment()) return ERROR;
      continue;
    }
    if (startsWith("<?")) {
      if (!skipProcessingInstruction()) return ERROR;
      continue;
    }
    // Refused wherever it stands, so a document cannot define entities and parseReference() needs
    // no more than its fixed table.
    if (startsWith("<!DOCTYPE")) return fail("a document type declaration (not accepted)");
    if (startsWith("<![CDATA[")) {
      if (m_state != IN_ROOT) return fail("a CDATA section outside the root element");
      if (!readCdata(nullptr)) return ERROR;
      continue;
    }
    if (startsWith("</")) {
      if (m_state != IN_ROOT) return fail("an end tag outside the root element");
      // back() is valid because IN_ROOT implies an open element: the state is set after a push and
      // left when the stack empties.
      if (!parseEndTag(m_open.back())) return ERROR;
      if (m_open.empty()) m_state = EPILOG;
      return END_ELEMENT;
    }
    if (m_pos + 1 < m_doc.size() && isNameStart(static_cast<unsigned char>(m_doc[m_pos + 1]))) {
      if (m_state == EPILOG) return fail("a second root element");
      if (!parseStartTag()) return ERROR;
      m_state = IN_ROOT;
      m_seenRoot = true;
      m_justStarted = true;
      return START_ELEMENT;
    }
    // Reached by "< a", "<1", an unknown "<!x", or a "<" as the last character.
    return fail("a \"<\" that starts no markup");
  }
}

// True means the element was text-only and is consumed with its end, so no END_ELEMENT follows for
// it. False means a wrong moment, a child element, or an error that next() then reports; *text is
// left alone in each of these cases.
bool XmlStreamReader::readContent(string* text) {
  if (!m_justStarted || m_state != IN_ROOT) return false;
  // Cleared at once, so a second call for the same element is refused and its text is scanned here
  // at most once.
  m_justStarted = false;
  string out;
  if (m_pendingEnd) {
    m_pendingEnd = false;
    m_open.pop_back();
    if (m_open.empty()) m_state = EPILOG;
    text->clear();
    return true;
  }
  // Where the content begins. Finding a child returns here, so next() walks the same text again,
  // drops it and reaches the child.
  const unsigned resume = m_pos;
  const string element = m_open.back();
  for (;;) {
    if (atEnd()) {
      fail("the document ends inside an element");
      return false;
    }
    char c = m_doc[m_pos];
    if (c == '&') {
      if (!parseReference(&out)) return false;
      continue;
    }
    if (c != '<') {
      unsigned run = m_pos;
      while (!atEnd() && !isMarkupStart(m_doc[m_pos])) {
        if (startsWith("]]>")) {
          fail("\"]]>\" in character data");
          return false;
        }
        ++m_pos;
      }
      if (!checkText(run, m_pos)) return false;
      for (unsigned i = run; i < m_pos; ++i) {
        char d = m_doc[i];
        if (d == '\r') {
          // A run also ends at "&", so in "\r&#10;" the "\r" stands alone and two line feeds come
          // out.
          if (i + 1 < m_pos && m_doc[i + 1] == '\n') continue;
          d = '\n';
        }
        out.push_back(d);
      }
      continue;
    }
    if (startsWith("<!--")) {
      if (!skipComment()) return false;
      continue;
    }
    if (startsWith("<?")) {
      if (!skipProcessingInstruction()) return false;
      continue;
    }
    if (startsWith("<![CDATA[")) {
      if (!readCdata(&out)) return false;
      continue;
    }
    if (startsWith("</")) {
      if (!parseEndTag(element)) return false;
      if (m_open.empty()) m_state = EPILOG;
      *text = std::move(out);
      return true;
    }
    // A child element (or a malformed "<", which next() reports): the
    // element is not text-only.
    m_pos = resume;
    return false;
  }
}

}  // namespace xml
