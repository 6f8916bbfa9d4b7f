/*
 * Tests list membership by turning the list id into a word and a bit.
 */
#include "services/brisconf/iface_query.h"

namespace brisconf {

bool inList(const zl::message& iface, uint32_t listId) {
  const vector<uint32_t>* bits = iface.find(zl::u32_array_id(65596));
  if (!bits || listId < 0x2000000u) return false;
  // List 0x2000021: n = 33, word 1, bit 1.
  uint32_t n = listId - 0x2000000u;
  if (n / 32 >= bits->size()) return false;
  return ((*bits)[n / 32] >> (n % 32)) & 1;
}

}  // namespace brisconf
