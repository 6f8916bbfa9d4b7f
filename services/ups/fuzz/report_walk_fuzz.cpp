// libFuzzer: the report walk over random device models, for every product
// name variant of the HID table.
#include "services/ups/fuzz/fuzz_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  upsfuzz::Bytes b(data, size);
  kstub::HidModel m;
  upsfuzz::buildModel(b, m);
  const char* products[] = {"Back-UPS BX750MI FW:1", "Other"};
  vector<ups::HidEntry> map = ups::hidTable(products[size & 1]);
  zl::message values;
  ups::walkReports(upsfuzz::modelIoctl(m), map, [&](ups::HidEntry& e, uint32_t v) {
    if (e.kind != ups::HK_STRING) ups::hidStoreValue(e, v, values);
  });
  return 0;
}
