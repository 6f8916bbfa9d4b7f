// The conn table's change callback: checks an item, and starts, keeps or
// replaces its connection source.
#pragma once

#include "core/vector.h"
#include "platform/qbox/cfgman.h"
#include "platform/qmsg/message.h"

void connChanged(CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply);
