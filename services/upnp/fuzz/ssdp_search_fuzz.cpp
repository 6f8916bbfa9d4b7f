// libFuzzer target for the SSDP search check: any datagram of up to the
// receive buffer's size is read without a crash, and an accepted one really
// starts with the search line.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "services/upnp/ssdp_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > upnp::SSDP_RECV_BUFFER) return 0;
  string target;
  if (upnp::parseSearch(reinterpret_cast<const char*>(data), unsigned(size), target)) {
    static const char kLine[] = "M-SEARCH * HTTP/1.1\r";
    if (size < sizeof(kLine) - 1 || memcmp(data, kLine, sizeof(kLine) - 1) != 0) abort();
    if (target.size() > size) abort();
  }
  return 0;
}
