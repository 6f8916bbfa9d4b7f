// libFuzzer: the start-up logo loader on any file contents.
#include <stddef.h>
#include <stdint.h>

#include "services/lcd/bitmap.h"
#include "services/lcd/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lcd::Logo logo;
  if (lcd::parseLogo(data, size, "fuzz", logo)) {
    static unsigned char frame[lcd::kFrameBytes];
    lcd::composeLogo(frame, logo, 0xff000000);
  }
  return 0;
}
