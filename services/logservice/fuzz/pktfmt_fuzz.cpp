// libFuzzer target: packet-log datagrams through the walk and the formatter.
// Every read must stay inside the datagram (the address sanitizer checks).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/vector.h"
#include "services/logservice/pktfmt.h"

namespace {

class Names : public logsvc::PacketNames {
 public:
  bool ifName(unsigned index, string& name) const override { return pick(index, "ether", name); }
  bool packetMarkName(unsigned mark, string& name) const override { return pick(mark, "mark", name); }
  bool connMarkName(unsigned mark, string& name) const override { return pick(mark, "conn", name); }

 private:
  static bool pick(unsigned n, const char* base, string& out) {
    if (n % 3 == 0) return false;
    out = base;
    out += char('0' + n % 10);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > logsvc::PKT_DATAGRAM_MAX) return 0;
  // An exact-size copy, so a read past the end is caught.
  vector<unsigned char> dgram;
  dgram.resize(size);
  if (size) memcpy(dgram.data(), data, size);
  Names names;
  string line;
  logsvc::walkPacketDatagram(dgram.data(), unsigned(size), [&](const unsigned char* rec, unsigned len) {
    if (logsvc::formatPacketRecord(rec, len, names, line) && line.empty()) __builtin_trap();
  });
  // A single record as it is, the length field aside.
  if (size >= logsvc::PKT_HEADER_LEN) logsvc::formatPacketRecord(dgram.data(), unsigned(size), names, line);
  return 0;
}
