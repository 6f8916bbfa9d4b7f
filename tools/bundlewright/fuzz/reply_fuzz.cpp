// The maker's reply formatting over any message: log lines, topic names,
// port names and the cookie set never crash and stay within their bounds.
#include <stdint.h>
#include <stdlib.h>

#include "platform/qmsg/message.h"
#include "tools/bundlewright/reply_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zl::message m;
  if (!m.unflatten(data, unsigned(size))) return 0;
  bw::TopicNames topics;
  topics.add(m);
  if (const vector<zl::message>* list = m.find(zl::message_array_id(2)))
    for (const zl::message& o : *list) topics.add(o);
  string line = bw::formatLogLine(m, topics);
  if (line.size() > 255) abort();
  unsigned port = 0;
  bw::ethPortNumber(m.get(zl::string_id(0x10005)), port);
  bw::CookieSet seen;
  if (const vector<uint32_t>* ids = m.find(zl::u32_array_id(4))) {
    unsigned fresh = 0;
    for (uint32_t id : *ids) fresh += seen.insert(id);
    for (uint32_t id : *ids)
      if (seen.insert(id)) abort();  // every cookie is known now
    if (fresh > ids->size()) abort();
  }
  return 0;
}
