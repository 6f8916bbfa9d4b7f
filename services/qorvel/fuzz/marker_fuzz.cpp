// The marker scanner over a data stream cut at arbitrary places: the same
// markers as a scan of the whole stream at once.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "services/qorvel/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t cut = data[0];
  data++;
  size--;
  std::vector<qorvel::Marker> whole, parts;
  qorvel::MarkerScanner a, b;
  a.feed(data, size, [&](const qorvel::Marker& m) { whole.push_back(m); });
  size_t at = 0;
  while (at < size) {
    size_t n = cut % 13 + 1;
    if (n > size - at) n = size - at;
    b.feed(data + at, n, [&](const qorvel::Marker& m) { parts.push_back(m); });
    at += n;
    cut = cut * 7 + 3;
  }
  if (whole.size() != parts.size()) abort();
  for (size_t i = 0; i < whole.size(); i++)
    if (whole[i].sequence != parts[i].sequence || whole[i].bytes != parts[i].bytes || whole[i].cpu != parts[i].cpu)
      abort();
  return 0;
}
