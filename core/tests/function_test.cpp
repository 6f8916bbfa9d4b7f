#include "core/function.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

int twice(int x) { return 2 * x; }

// Counts live instances, so copies and destructions can be checked.
struct Tracked {
  static int live;
  int value;
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(const Tracked& o) : value(o.value) { ++live; }
  ~Tracked() { --live; }
  int operator()(int x) const { return value + x; }
};
int Tracked::live = 0;

class FunctionTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::live = 0; }
  void TearDown() override { EXPECT_EQ(Tracked::live, 0) << "callable leaked or destroyed twice"; }
};

TEST_F(FunctionTest, EmptyStates) {
  function<void()> a;
  function<void()> b = nullptr;
  int (*nullFn)(int) = nullptr;
  function<int(int)> c = nullFn;
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(a);
  EXPECT_TRUE(b == nullptr);
  EXPECT_TRUE(c.empty());
  function<void()> d = a;  // copying empty stays empty
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(sizeof(function<void()>), sizeof(void*));
}

TEST_F(FunctionTest, FunctionPointerAndLambdas) {
  function<int(int)> f = twice;
  EXPECT_EQ(f(21), 42);
  f = &twice;
  EXPECT_EQ(f(4), 8);

  int base = 100;
  f = [base](int x) { return base + x; };
  EXPECT_EQ(f(1), 101);

  int hits = 0;
  function<void()> g = [&hits] { ++hits; };
  g();
  g();
  EXPECT_EQ(hits, 2);

  // A mutable lambda keeps its own state between calls.
  function<int()> counter = [n = 0]() mutable { return ++n; };
  EXPECT_EQ(counter(), 1);
  EXPECT_EQ(counter(), 2);
  // A copy takes the state as it is and then goes its own way.
  function<int()> other = counter;
  EXPECT_EQ(other(), 3);
  EXPECT_EQ(counter(), 3);
}

TEST_F(FunctionTest, ReturnConversionAndDiscard) {
  function<long(int)> widened = [](int x) { return x * 3; };
  EXPECT_EQ(widened(5), 15L);
  int seen = 0;
  function<void(int)> discard = [&seen](int x) { seen = x; return x; };
  discard(7);
  EXPECT_EQ(seen, 7);
}

TEST_F(FunctionTest, CopyClonesMoveTransfers) {
  {
    function<int(int)> a = Tracked(5);
    EXPECT_EQ(Tracked::live, 1);
    function<int(int)> b = a;
    EXPECT_EQ(Tracked::live, 2);
    EXPECT_EQ(a(1), 6);
    EXPECT_EQ(b(2), 7);

    function<int(int)> c = static_cast<function<int(int)>&&>(a);
    EXPECT_EQ(Tracked::live, 2);  // the block moved, nothing was copied
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(c(3), 8);

    b = c;  // copy-assign over a full one destroys the old callable
    EXPECT_EQ(Tracked::live, 2);
    function<int(int)>& self = b;
    b = self;  // self-assignment keeps the callable
    EXPECT_EQ(b(0), 5);
    b = static_cast<function<int(int)>&&>(self);
    EXPECT_EQ(Tracked::live, 2);

    c = nullptr;
    EXPECT_EQ(Tracked::live, 1);
    b.reset();
    EXPECT_EQ(Tracked::live, 0);
    b.reset();  // resetting an empty function is harmless
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST_F(FunctionTest, ArgumentsAreForwarded) {
  // Move-only arguments pass through without a copy.
  function<int(std::unique_ptr<int>)> take = [](std::unique_ptr<int> p) { return *p; };
  EXPECT_EQ(take(std::make_unique<int>(9)), 9);

  // Reference arguments reach the callable as the same object.
  function<void(int&)> bump = [](int& x) { ++x; };
  int v = 1;
  bump(v);
  EXPECT_EQ(v, 2);

  // Large captures live in the heap block like small ones.
  struct Big {
    char bytes[200];
  } big{};
  big.bytes[199] = 'z';
  function<char()> last = [big] { return big.bytes[199]; };
  function<char()> copy = last;
  EXPECT_EQ(copy(), 'z');
}

TEST_F(FunctionTest, CallingEmptyAborts) {
  function<void()> f;
  EXPECT_DEATH(f(), "");
}

}  // namespace
