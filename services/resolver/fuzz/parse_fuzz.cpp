// libFuzzer target for the DNS message parser: any input either fails
// cleanly or parses into a message that composes, and re-parses, without
// fault.
#include <stddef.h>
#include <stdint.h>

#include "services/resolver/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  DnsMessage m;
  if (!parseMessage(data, unsigned(size), m)) return 0;
  static unsigned char buf[65536];
  unsigned n = composeMessage(m, buf, sizeof buf);
  DnsMessage again;
  if (n >= 12 && !(buf[2] & 0x02) && !parseMessage(buf, n, again)) __builtin_trap();
  // A reply cut for a client that offered little room still parses, with
  // the OPT record it was given last.
  n = composeWithOpt(m, buf, 512, 1232);
  if (n >= 23) {
    if (!parseMessage(buf, n, again) || again.additional.empty() || again.additional.back().type != DnsType::OPT)
      __builtin_trap();
  }
  for (const DnsRecord& r : m.answer) (void)recordText(r);
  return 0;
}
