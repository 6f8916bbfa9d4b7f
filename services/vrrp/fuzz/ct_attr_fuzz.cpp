// libFuzzer target for the attribute parser: the first byte picks the byte
// order and the object (entry or expectation), the rest is its attributes.
// Whatever is parsed is built again; parsing and building that once more
// must give the same bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "services/vrrp/ct_netlink_attr.h"
#include "services/vrrp/ct_netlink_object.h"

namespace {

template <class T>
void roundTrip(const uint8_t* p, size_t n, bool net) {
  T a;
  a.parse(p, n, net);
  vrrp::AttrBuilder b1(65536, net, false), b2(65536, net, false);
  a.build(b1, vrrp::CT_NEW);
  T b;
  b.parse(b1.data(), b1.size(), net);
  b.build(b2, vrrp::CT_NEW);
  if (b1.failed()) return;
  if (b1.size() != b2.size() || memcmp(b1.data(), b2.data(), b1.size()) != 0) abort();
  for (unsigned k : {vrrp::CT_UPDATE, vrrp::CT_DELETE, vrrp::CT_ORIG_ONLY}) {
    vrrp::AttrBuilder small(512, net);
    a.build(small, k);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> buf(data + 1, data + size);
  bool net = data[0] & 1;
  if (data[0] & 2) {
    roundTrip<vrrp::CtExpect>(buf.data(), buf.size(), net);
  } else {
    roundTrip<vrrp::CtEntry>(buf.data(), buf.size(), net);
  }
  return 0;
}
