// libFuzzer target for sync datagrams as both sides check them: records are
// taken one after the other, their TLVs walked and the data TLVs parsed as
// entries and expectations; nothing is read beyond the datagram.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "services/vrrp/ct_netlink_object.h"
#include "services/vrrp/ctsync_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so that reads past it are caught.
  std::vector<uint8_t> buf(data, data + size);
  const uint8_t* p = buf.data();
  size_t off = 0;
  vrrp::RecordHeader h;
  while (off < size && vrrp::checkRecord(p + off, size - off, &h) == 0) {
    vrrp::TlvIter it(p + off, h.len);
    vrrp::Tlv t;
    while (it.next(&t)) {
      if (t.type >= vrrp::TLV_CT_NEW && t.type <= vrrp::TLV_CT_DELETE) {
        vrrp::CtEntry e;
        e.parse(t.attrs, t.len, true);
      } else if (t.type >= vrrp::TLV_EXP_NEW && t.type <= vrrp::TLV_EXP_DELETE) {
        vrrp::CtExpect x;
        x.parse(t.attrs, t.len, true);
      }
    }
    off += h.len;
  }
  off = 0;
  while (off < size && vrrp::checkRecordLoose(p + off, size - off, &h)) {
    vrrp::TlvIter it(p + off, h.len);
    vrrp::Tlv t;
    while (it.next(&t)) {
    }
    off += h.len;
  }
  return 0;
}
