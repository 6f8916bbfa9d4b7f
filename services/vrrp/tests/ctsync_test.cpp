#include <gtest/gtest.h>
TEST(Ctsync, Placeholder) {}
