// Addresses from their text form, for the VRRP tests; text that does not
// parse fails the test.
#pragma once

#include <string.h>

#include <gtest/gtest.h>

#include "core/addr.h"

namespace vrrptest {

// The IPv4 address in network order.
inline unsigned ip4(const char* s) {
  IPAddr a{};
  EXPECT_TRUE(a.fromStr(s, unsigned(strlen(s))));
  return a.addr;
}

inline IPAddr6 ip6(const char* s) {
  IPAddr6 a{};
  EXPECT_TRUE(a.fromStr(s, unsigned(strlen(s))));
  return a;
}

}  // namespace vrrptest
