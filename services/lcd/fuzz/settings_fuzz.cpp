// libFuzzer: a settings request (a flattened bus message) loaded over the
// record and checked, then the record's reply and store forms.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "platform/qmsg/message.h"
#include "platform/qmsg/table_core.h"
#include "services/lcd/lcd_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zl::message req;
  if (!req.unflatten(data, unsigned(size))) return 0;
  lcd::LcdConfig before, now;
  now.load(req, 0);
  zl::message refusal = lcd::settingsRefusal(before, now, size & 1);
  zl::message reply;
  now.save(reply, SAVE_DEFAULT);
  // The PIN never shows in a reply.
  if (reply.has(lcd::LcdConfigKeys::kPin)) abort();
  if (refusal.empty() && now.pin.size() != 4) abort();
  zl::message stored;
  now.save(stored, STORE_FLAGS);
  lcd::LcdConfig back;
  back.load(stored, LOAD_STORE);
  if (back.pin != now.pin) abort();
  return 0;
}
