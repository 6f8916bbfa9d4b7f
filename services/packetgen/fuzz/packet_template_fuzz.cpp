// libFuzzer target: a structured template read from a bus message (header
// stack, user and automatic value lists, flags, ranges), its value lookup
// and the raw template it builds, then the raw template checks and, for an
// accepted one, the engine record and the builder's check of it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/hex2raw.h"
#include "services/packetgen/compile.h"
#include "services/packetgen/packet_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pgen::RawTemplateTable* table = [] {
    char tmpl[] = "/tmp/pgen-fuzz-XXXXXX";
    setenv("OMBRELIX_ROOT", mkdtemp(tmpl), 1);
    return new pgen::RawTemplateTable;
  }();
  zl::message m;
  if (!m.unflatten(data, unsigned(size))) return 0;
  pgen::PacketTemplate t;
  // Both forms: a bus request, then the store's.
  t.load(m, 0);
  t.load(m, 0x80000005u);
  // The table refuses longer stacks of known kinds long before: keep the
  // frames small.
  if (t.stack.size() > 64) return 0;
  if (t.title.empty()) t.title = "fuzz";
  pgen::RawPacketTemplate g;
  g.dynamic = true;
  t.gen = &g;
  pgen::buildPacketTemplate(t);
  t.gen = nullptr;
  // The text names exactly the bytes the headers wrote.
  vector<unsigned char> bytes = zl::hex2raw(g.headerText);
  if (!g.headerText.empty() && bytes.empty()) {
    // Only a raw header's own text can be other than hex.
    bool raw = false;
    for (uint32_t k : t.stack) raw = raw || k == pgen::K_RAW;
    if (!raw) __builtin_trap();
    return 0;
  }
  if (zl::isError(table->checkRawTemplate(g))) return 0;
  if (g.header.size() > 256) __builtin_trap();
  morvane_stream_parameters* rec = new morvane_stream_parameters;
  memset(rec, 0, sizeof *rec);
  pgen::fillFromTemplate(*rec, g);
  rec->min_len = rec->max_len = 1514;
  const char* why = nullptr;
  morvane_stream_check(rec, 1514, 0, &why);
  delete rec;
  return 0;
}
