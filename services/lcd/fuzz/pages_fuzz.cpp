// libFuzzer: a page-table request (a flattened bus message) loaded into a
// page, checked as an add and as a change, and saved in every form.
#include <stddef.h>
#include <stdint.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/table_core.h"
#include "services/lcd/interface_info.h"
#include "services/lcd/pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lcd::InterfaceInfo* interfaces = new lcd::InterfaceInfo;
  static lcd::Pages* pages = new lcd::Pages(interfaces, []() { return false; });
  zl::message req;
  if (!req.unflatten(data, unsigned(size))) return 0;
  lcd::Page page(pages), old(pages);
  page.setId(req.get(STD_ID, 1u));
  page.load(req, 0);
  pages->checkAdd(&page);
  pages->checkSet(&page, &old);
  for (unsigned flags : {unsigned(SAVE_DEFAULT), STORE_FLAGS, 0x20000005u}) {
    zl::message out;
    page.save(out, flags);
  }
  return 0;
}
