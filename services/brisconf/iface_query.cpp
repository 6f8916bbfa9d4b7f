#include "services/brisconf/iface_query.h"

#include <algorithm>

namespace brisconf {

bool inList(const zl::message& iface, uint32_t listId) {
  const vector<uint32_t>* bits = iface.find(zl::u32_array_id(65596));
  if (!bits || listId < 0x2000000u) return false;
  uint32_t n = listId - 0x2000000u;
  if (n / 32 >= bits->size()) return false;
  return ((*bits)[n / 32] >> (n % 32)) & 1;
}

}  // namespace brisconf

#include "services/brisconf/objmap.h"

namespace brisconf {

const zl::message* radioTwin(const ObjMap& ifaces, const ObjMap& type61, const ObjHolder* settings88,
                             uint32_t radio) {
  if (!settings88 || !settings88->object().get(zl::bool_id(3), false)) return nullptr;
  const zl::message* r = ifaces.find(radio);
  const vector<unsigned char>* mac = r ? r->find(zl::raw_id(1001)) : nullptr;
  if (!mac) return nullptr;
  for (const auto& e : type61.objects()) {
    // The mirror's template selects type 61; an owner that ignores it
    // still gives no twin of another type.
    if (e.second.get(zl::u32_id(0x10001), 61u) != 61) continue;
    const vector<unsigned char>* m = e.second.find(zl::raw_id(1001));
    if (m && m->size() == mac->size() && std::equal(m->begin(), m->end(), mac->begin()))
      return e.second.find(zl::message_id(28680));
  }
  return nullptr;
}

}  // namespace brisconf
