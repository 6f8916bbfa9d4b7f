/*
 * Finds the nested settings that belong to a radio by matching its MAC address against a second
 * interface table.
 */
#include "services/brisconf/mods/wireless/radio.h"

#include <algorithm>

namespace brisconf {

namespace radio {

namespace {
const zl::raw_id MAC(1001);
const zl::message_id TWIN(28680);
const zl::bool_id TWINS_ON(3);
}  // namespace

const zl::message* twin(const ObjMap& type61, const ObjHolder* settings, const zl::message& radio) {
  if (!settings || !settings->object().get(TWINS_ON, false)) return nullptr;
  const vector<unsigned char>* mac = radio.find(MAC);
  if (!mac) return nullptr;
  for (const auto& e : type61.objects()) {
    const vector<unsigned char>* m = e.second.find(MAC);
    if (!m || m->size() != mac->size() || !std::equal(m->begin(), m->end(), mac->begin())) continue;
    // The first interface with the same MAC ends the search, so the result is null if that one
    // lacks the nested message. The pointer refers into the table's own object and must not
    // outlive it.
    return e.second.find(TWIN);
  }
  return nullptr;
}

}  // namespace radio

}  // namespace brisconf
