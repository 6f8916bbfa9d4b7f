// The device's market (product) name: the first line of
// rootPath("/zelu/etc/market"), read at each call; "" when the file is
// missing. Quick setup looks for its LTE-kit marker in it.
#pragma once

#include "core/string.h"

string getMarketName();
