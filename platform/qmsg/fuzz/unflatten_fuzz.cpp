// libFuzzer target: zl::message::unflatten on arbitrary bytes.
//
// Whatever the input, unflatten must return without a crash, a leak or a
// read outside the input. Input it accepts must be canonical: flattening the
// message again gives exactly the same bytes, and the debug dump works.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/qmsg/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > zl::MAX_FLAT_LENGTH + 16) return 0;
  zl::message m;
  if (!m.unflatten(data, unsigned(size))) {
    if (!m.empty()) abort();
    return 0;
  }
  vector<unsigned char> again = m.flatten();
  if (again.size() != size || m.max_length() != size || memcmp(again.data(), data, size) != 0) abort();
  zl::message copy;
  if (!copy.unflatten(again) || !(copy == m)) abort();
  (void)m.dump2();
  return 0;
}
