// libFuzzer target for the XML pull reader: any bytes, read once with
// readContent after every start element and once without. The reader must
// end in END_DOCUMENT or ERROR within a number of events bounded by the
// input size, an error must carry a text, and no element is deeper than
// the limit.
#include <stddef.h>
#include <stdint.h>

#include "platform/qxml/xml_stream_reader.h"

static void walk(const char* data, unsigned size, bool content) {
  xml::XmlStreamReader::Limits limits;
  limits.maxDepth = 16;
  xml::XmlStreamReader r(data, size, limits);
  string text;
  for (unsigned events = 0;; ++events) {
    if (events > size + 2) __builtin_trap();
    xml::XmlStreamReader::Event e = r.next();
    if (e == xml::XmlStreamReader::ERROR) {
      if (r.errorText().empty()) __builtin_trap();
      return;
    }
    if (e == xml::XmlStreamReader::END_DOCUMENT) {
      if (r.depth() != 0) __builtin_trap();
      return;
    }
    if (r.depth() > limits.maxDepth) __builtin_trap();
    if (e == xml::XmlStreamReader::START_ELEMENT && content && r.readContent(&text)) {
      if (text.size() > size) __builtin_trap();
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  walk(reinterpret_cast<const char*>(data), unsigned(size), true);
  walk(reinterpret_cast<const char*>(data), unsigned(size), false);
  return 0;
}
