// libFuzzer target: the raw template checks on a template read from a bus
// message (hex header text, random bytes, ranges, offsets), then the engine
// record filled from an accepted template and the builder's check of it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "services/packetgen/compile.h"
#include "services/packetgen/raw_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pgen::RawTemplateTable* table = [] {
    char tmpl[] = "/tmp/pgen-fuzz-XXXXXX";
    setenv("OMBRELIX_ROOT", mkdtemp(tmpl), 1);
    return new pgen::RawTemplateTable;
  }();
  pgen::RawPacketTemplate t;
  zl::message m;
  if (size && data[0] == 'M') {
    if (!m.unflatten(data + 1, unsigned(size - 1))) return 0;
  } else {
    // Plain bytes: the header text.
    m.set(zl::string_id(2), string(reinterpret_cast<const char*>(data), unsigned(size)));
  }
  t.load(m, 0);
  if (t.title.empty()) t.title = "fuzz";
  if (zl::isError(table->checkRawTemplate(t))) return 0;
  if (t.header.size() > 256 || t.randomOffsets.size() > 16 || t.ranges.size() > 16) __builtin_trap();
  morvane_stream_parameters* rec = new morvane_stream_parameters;
  memset(rec, 0, sizeof *rec);
  pgen::fillFromTemplate(*rec, t);
  rec->min_len = rec->max_len = 1514;
  const char* why = nullptr;
  morvane_stream_check(rec, 1514, 0, &why);
  delete rec;
  return 0;
}
