// Selection of [20,0] records by a request template.
#include "platform/netstub/template_filter.h"

#include "platform/netstub/fields.h"

namespace netstub {

// Kind and masked category must both match where the template has them; a template with neither
// accepts every record. Category 0x4000 under mask 0x4080 accepts 0x4000 but not 0x4080.
bool matchesTemplate(const zl::message& tmpl, const zl::message& record) {
  if (tmpl.has(IF_KIND) && record.get(IF_KIND, 0u) != tmpl.get(IF_KIND, 0u)) return false;
  if (tmpl.has(IF_CATEGORY)) {
    unsigned value = tmpl.get(IF_CATEGORY, 0u);
    unsigned mask = tmpl.has(IF_CAT_MASK) ? tmpl.get(IF_CAT_MASK, 0u) : value;
    if ((record.get(IF_CATEGORY, 0u) & mask) != (value & mask)) return false;
  }
  return true;
}

}  // namespace netstub
