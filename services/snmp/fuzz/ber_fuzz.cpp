// libFuzzer target: the BER reader on arbitrary bytes, read the way the agent
// reads a request (version, community or v3 header, PDU, varbinds).
//
// Whatever the input, reading must end without a crash or a read outside
// the input; every OID and value that reads back is written again, and the
// written form must read back to the same OID.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "services/snmp/ber.h"

static void checkOid(const Oid& oid) {
  OutStream out;
  if (!out.writeOid(oid)) return;
  InStream in(out.bytes);
  Oid again;
  if (!in.readOid(again) || !sameIds(again, oid)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  InStream in(data, unsigned(size));
  int version = in.getVersion();
  if (version < 0) return 0;
  V3Params p;
  if (version == 3) {
    if (!in.readV3Header(p)) return 0;
    if (in.level() != 0 && !in.readScopedHeader(p)) return 0;
  } else {
    string community;
    if (!in.readString(community)) return 0;
  }
  if (in.enterSeq() < 0) return 0;
  uint32_t id, st, ix;
  if (!in.readU32(id) || !in.readU32(st) || !in.readU32(ix)) return 0;
  if (in.enterSeq() < 0) return 0;
  while (!in.atEnd()) {
    if (in.enterSeq() < 0) return 0;
    Oid oid;
    if (!in.readOid(oid)) return 0;
    checkOid(oid);
    unsigned char tag;
    const unsigned char* c;
    unsigned len;
    if (!in.readAny(tag, c, len)) return 0;
    uint32_t u;
    uint64_t w;
    Oid v;
    if (ber::decodeU32(c, len, u)) {
      OutStream o;
      o.writeInt(u, tag == ber::INTEGER ? ber::INTEGER : ber::COUNTER32);
    }
    if (ber::decodeU64(c, len, w)) {
      OutStream o;
      o.writeU64(w);
      InStream back(o.bytes);
      uint64_t w2;
      if (!back.readU64(w2) || w2 != w) abort();
    }
    if (ber::decodeOid(c, len, v)) checkOid(v);
    in.exitSeq();
  }
  return 0;
}
