// One event of a USB UPS: a usage reference read from the device (report
// type, report id, field index, usage index, usage code, value). The mains
// and low-battery usages act at once; every bound usage it names takes the
// value.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/vector.h"
#include "services/ups/ups.h"
#include "services/ups/values.h"

namespace ups {

void applyUsageEvent(Ups& u, vector<HidEntry>& map, const uint32_t ref[6],
                     const function<void(HidEntry&, uint32_t)>& store);

}  // namespace ups
