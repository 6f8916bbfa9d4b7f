// The start-up guard's one pass (see main.cpp).
#pragma once

namespace sg {

void runGuard();

}  // namespace sg
