// libFuzzer target for what a netlink read brings: the messages are walked,
// each entry or expectation message parsed, and the same bytes read as the
// kernel's answer to a request; nothing is read beyond the input.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "services/vrrp/ct_netlink_kernel.h"
#include "services/vrrp/ct_netlink_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  vrrp::nlReadMessages(buf.data(), buf.size(), [](const vrrp::NlMessage& m) {
    if (m.kind >= vrrp::NlMessage::CT_NEW && m.kind <= vrrp::NlMessage::CT_DELETE) {
      vrrp::CtEntry e;
      e.parse(m.attrs, m.len, false);
    } else if (m.kind >= vrrp::NlMessage::EXP_NEW) {
      vrrp::CtExpect x;
      x.parse(m.attrs, m.len, false);
    }
  });
  vrrp::nlAckResult(buf.data(), buf.size());
  return 0;
}
