// The ports file (and any configuration document) through the document
// collection: any bytes read as one document, every port element visited.
#include <stddef.h>
#include <stdint.h>

#include "platform/qxml/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xml::DocumentCollection docs;
  docs.loadText(string(reinterpret_cast<const char*>(data), unsigned(size)), "fuzz");
  size_t seen = 0;
  docs.forEach(xml::ELEM_PORT, [&](const xml::Element& e) {
    const string* name = e.attr(xml::ATTR_NAME);
    const string* path = e.attr(xml::ATTR_PATH);
    seen += (name ? name->size() : 0) + (path ? path->size() : 0);
  });
  if (seen > size) __builtin_trap();
  return 0;
}
