// libFuzzer: usage-reference events on a UPS whose usages were bound to a
// random device model; the mains and low-battery events reach the power
// policy (with a temporary runtime root, and no bus).
#include "services/ups/fuzz/fuzz_model.h"
#include "services/ups/usb_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  upsfuzz::useTempRoot();
  upsfuzz::Bytes b(data, size);
  ups::Ups u;
  u.port = ups::USB_PORT_BASE;
  u.portText = "/dev/usb/hiddev0";
  u.offline = b.byte() & 1 ? 0 : b.byte();
  u.minRuntime = b.byte() & 1 ? ups::RUNTIME_NONE : b.byte();
  size_t modelBytes = b.byte() * 4;
  upsfuzz::Bytes mb(b.here(), modelBytes < b.left() ? modelBytes : b.left());
  b.skip(modelBytes);
  kstub::HidModel m;
  upsfuzz::buildModel(mb, m);
  vector<ups::HidEntry> map = ups::hidTable("Other");
  ups::walkReports(upsfuzz::modelIoctl(m), map, nullptr);
  auto store = [&](ups::HidEntry& e, uint32_t v) {
    if (e.kind != ups::HK_STRING) ups::hidStoreValue(e, v, u.values);
  };
  while (b.left() >= 24) {
    uint32_t ref[6];
    for (uint32_t& w : ref) w = b.word();
    ups::applyUsageEvent(u, map, ref, store);
  }
  return 0;
}
