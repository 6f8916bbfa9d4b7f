// vector_base, svector_base and vector<T>: growth rules observed through
// recording allocation hooks, the out-of-memory abort, element lifetimes.
#include "core/vector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The arguments of one call to the realloc hook.
struct Realloc {
  const void* owner;
  void* old;
  size_t bytes;
  size_t usable;
};

// Hooks that record every resize and report the requested size as the usable
// size, so capacities do not depend on the allocator's slack.
struct Recorder {
  std::vector<Realloc> reallocs;
  int frees = 0;
  int asserts = 0;
  const void* assertDst = nullptr;
  const void* assertSrc = nullptr;
};
// The hooks are plain functions without state of their own, so they reach the running test's
// Recorder through this pointer.
Recorder* rec;

// Header placed in front of each block to remember its size. The pad makes it two words, so the
// elements behind it keep the alignment of the allocation on common 64-bit platforms.
struct Block {
  size_t size;
  size_t pad;
};

void* recRealloc(const void* owner, void* old, size_t bytes, size_t usable) {
  rec->reallocs.push_back({owner, old, bytes, usable});
  // Steps back from the elements to the header. A null block stays null, and realloc then
  // allocates a new one.
  Block* b = old ? static_cast<Block*>(old) - 1 : nullptr;
  b = static_cast<Block*>(realloc(b, sizeof(Block) + bytes));
  b->size = bytes;
  return b + 1;
}
// Takes only blocks made by recRealloc, because it frees the address one Block before the one
// given.
void recFree(const void*, void* block) {
  ++rec->frees;
  free(static_cast<Block*>(block) - 1);
}
// A vector without a block has size 0, hence no capacity.
size_t recSize(const void*, const void* block) {
  return block ? (static_cast<const Block*>(block) - 1)->size : 0;
}
// Only records the call, so a test can check which two vectors a move reported.
void recAssert(const void* dst, const void* src) {
  ++rec->asserts;
  rec->assertDst = dst;
  rec->assertSrc = src;
}

// The hooks are global, so the fixture saves them, installs the recording ones and puts the old
// ones back. Vectors in a test must be gone before TearDown, since only recFree can release a
// recRealloc block.
class VectorHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = &r;
    saved = {reallocRelated, freeRelated, sizeOfMemRelated, assertRelated};
    reallocRelated = recRealloc;
    freeRelated = recFree;
    sizeOfMemRelated = recSize;
    assertRelated = recAssert;
  }
  void TearDown() override {
    reallocRelated = saved.re;
    freeRelated = saved.fr;
    sizeOfMemRelated = saved.sz;
    assertRelated = saved.as;
  }
  std::vector<size_t> sizes() const {
    std::vector<size_t> s;
    for (const Realloc& x : r.reallocs) s.push_back(x.bytes);
    return s;
  }
  // SetUp fills this by position, so the members must keep the order realloc, free, size, assert.
  struct {
    void* (*re)(const void*, void*, size_t, size_t);
    void (*fr)(const void*, void*);
    size_t (*sz)(const void*, const void*);
    void (*as)(const void*, const void*);
  } saved;
  Recorder r;
};

// Exposes the raw operations.
struct RawVector : vector_base {
  char* b() const { return begin_; }
  char* e() const { return end_; }
};

TEST_F(VectorHooks, ReserveRawOnEmptyAsksForEightBytes) {
  {
    RawVector v;
    // One byte is asked for and eight are allocated, the smallest block; begin and end stay equal
    // because reserving adds no elements.
    v.reserve_raw(1, 4);
    ASSERT_EQ(r.reallocs.size(), 1u);
    EXPECT_EQ(r.reallocs[0].owner, &v);
    EXPECT_EQ(r.reallocs[0].old, nullptr);
    EXPECT_EQ(r.reallocs[0].bytes, 8u);
    EXPECT_EQ(r.reallocs[0].usable, 0u);
    EXPECT_EQ(v.b(), v.e());
    v.reserve_raw(8, 4);  // already enough
    EXPECT_EQ(r.reallocs.size(), 1u);
  }
  // The inner scope has ended, so this sees the block released by the destructor.
  EXPECT_EQ(r.frees, 1);
}

TEST_F(VectorHooks, DefaultVectorAllocatesNothing) {
  { vector<int> v; }
  EXPECT_TRUE(r.reallocs.empty());
  EXPECT_EQ(r.frees, 0);
  // Two pointers leave no room for a stored capacity.
  EXPECT_EQ(sizeof(vector<int>), 2 * sizeof(void*));
}

TEST_F(VectorHooks, PushBackDoublesTheElementCount) {
  vector<int> v;
  // Growth happens at i = 0, 2, 4, 8 and 16, each time the block is full; the last block of 128
  // bytes holds 32 ints.
  for (int i = 0; i < 17; ++i) v.push_back(i);
  // 1 element (4 bytes, rounded to 8 = 2 elements), then 4, 8, 16, 32.
  EXPECT_EQ(sizes(), (std::vector<size_t>{8, 16, 32, 64, 128}));
  EXPECT_EQ(r.reallocs[1].usable, 8u);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(v[i], i);
  EXPECT_EQ(v.capacity(), 32u);
}

TEST_F(VectorHooks, RangeInsertGrowsToTheExactSize) {
  vector<unsigned char> v;
  const unsigned char text[] = "abcdefghijklmnopqrstuvwxyz";
  // 3 bytes round up to 8, and the later totals of 13 and 26 to 16 and 32.
  unsigned char* at = v.insert(v.end(), text, text + 3);
  // Insert returns the first new element in the block as it is afterwards, since growing may have
  // moved it.
  EXPECT_EQ(at, v.begin());
  // Opens a gap of ten after "a", so "bc" shifts behind the new letters.
  at = v.insert(v.begin() + 1, text + 3, text + 13);  // 13 bytes in all
  EXPECT_EQ(at, v.begin() + 1);
  at = v.insert(v.end(), text + 13, text + 26);  // 26 bytes
  EXPECT_EQ(at, v.begin() + 13);
  EXPECT_EQ(sizes(), (std::vector<size_t>{8, 16, 32}));
  EXPECT_EQ(std::string(v.begin(), v.end()), "adefghijklmbcnopqrstuvwxyz");

  unsigned char* pos = v.begin() + 5;
  EXPECT_EQ(v.insert(pos, text, text), pos);  // empty range
  EXPECT_EQ(v.size(), 26u);
  EXPECT_EQ(r.reallocs.size(), 3u);
}

TEST_F(VectorHooks, EraseRawOfNothingAndOfARange) {
  RawVector v;
  // insert_raw takes a count and an element size, and only opens the gap; the caller fills the
  // bytes.
  char* p = v.insert_raw(nullptr, 6, 1);
  memcpy(p, "abcdef", 6);
  EXPECT_EQ(v.erase_raw(v.b() + 2, v.b() + 2), v.b() + 2);
  EXPECT_EQ(v.e() - v.b(), 6);
  EXPECT_EQ(v.erase_raw(v.b() + 1, v.b() + 3), v.b() + 1);
  EXPECT_EQ(std::string(v.b(), v.e()), "adef");
  // Four bytes are left after the erase, so two more fit in the existing block of eight.
  p = v.insert_raw(v.b() + 1, 2, 1);
  EXPECT_EQ(p, v.b() + 1);
  memcpy(p, "XY", 2);
  EXPECT_EQ(std::string(v.b(), v.e()), "aXYdef");
  EXPECT_EQ(r.reallocs.size(), 1u);  // erasing never shrinks, so no regrowth
}

TEST_F(VectorHooks, MoveHandsTheBlockOverAndSwapDoesNot) {
  vector<int> a;
  a.push_back(1);
  a.push_back(2);
  const int* block = a.data();
  vector<int> b(std::move(a));
  // A move reports destination and source through the assert hook once, and the block changes
  // hands without a realloc.
  EXPECT_EQ(r.asserts, 1);
  EXPECT_EQ(r.assertDst, &b);
  EXPECT_EQ(r.assertSrc, &a);
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_TRUE(a.empty());

  vector<int> c;
  c.push_back(9);
  // The target already owns a block, which must be freed before it takes over the other one.
  c = std::move(b);
  EXPECT_EQ(r.asserts, 2);
  EXPECT_EQ(c.data(), block);
  EXPECT_EQ(r.frees, 1);  // c's own block

  a.swap(c);
  // Still two: swapping exchanges the blocks without calling the assert hook.
  EXPECT_EQ(r.asserts, 2);
  EXPECT_EQ(a.data(), block);
  EXPECT_EQ(a.size(), 2u);
}

// Handles SIGABRT in the child of a death test: it prints the stored reason to stderr, where
// EXPECT_DEATH looks for it. It uses write and _exit because few other calls are allowed in a
// signal handler.
void printCauseAndExit(int) {
  if (eAbortCause) write(2, eAbortCause, strlen(eAbortCause));
  _exit(3);
}

void* nullRealloc(const void*, void*, size_t, size_t) { return nullptr; }

TEST(VectorDeath, NullFromReallocStoresTheReasonAndAborts) {
  // This style starts the test program afresh for the child. The hook is replaced only in that
  // child, so nothing has to be restored here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        signal(SIGABRT, printCauseAndExit);
        reallocRelated = nullRealloc;
        vector<int> v;
        v.push_back(1);
      },
      "vector_base::reserve_raw out of memory");
}

TEST(VectorDeath, SizesPastThirtyTwoBitsAbortInsteadOfWrapping) {
  // 2^31 ints of 4 bytes are 2^33 bytes, whose low 32 bits are all zero. A size cut to 32 bits
  // would look like a request for nothing and pass.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        signal(SIGABRT, printCauseAndExit);
        vector<int> v;
        v.push_back(1);
        v.reserve(size_t(1) << 31);  // 8 GiB of ints
      },
      "vector_base::reserve_raw out of memory");
}

// An element that points at itself: it must never be moved with memmove.
struct Pinned {
  // Objects constructed and not yet destroyed; it must be back at 0 when the vectors are gone.
  static int live;
  Pinned* self;
  int value;
  explicit Pinned(int v = 0) : self(this), value(v) { ++live; }
  Pinned(const Pinned& o) : self(this), value(o.value) { ++live; }
  // The source of a move stays alive and runs its own destructor later, so the new object counts
  // as one more.
  Pinned(Pinned&& o) : self(this), value(o.value) { ++live; }
  // Leaves self and live alone: the object stays where it is and only takes a new value.
  Pinned& operator=(const Pinned& o) {
    value = o.value;
    return *this;
  }
  ~Pinned() {
    // Fails if the bytes were moved to another address without a constructor call.
    EXPECT_EQ(self, this);
    --live;
  }
};
int Pinned::live = 0;

// Checks that each element still lies where it was constructed, then returns the plain values for
// comparison.
std::vector<int> values(const vector<Pinned>& v) {
  std::vector<int> out;
  for (const Pinned& p : v) {
    EXPECT_EQ(p.self, &p);
    out.push_back(p.value);
  }
  return out;
}

TEST(Vector, ElementsThatPointAtThemselvesSurviveGrowthAndShifts) {
  {
    vector<Pinned> v;
    for (int i = 0; i < 10; ++i) v.push_back(Pinned(i));
    // After this and the erase, v holds 100 and 2 to 9, nine elements.
    v.insert(v.begin() + 2, Pinned(100));
    v.erase(v.begin(), v.begin() + 2);
    // Nine elements go in behind the first, so the source has to be read correctly while its own
    // block grows or shifts, giving 18.
    v.insert(v.begin() + 1, v.begin(), v.end());  // the range is inside v
    EXPECT_EQ(values(v), (std::vector<int>{100, 100, 2, 3, 4, 5, 6, 7, 8, 9, 2, 3, 4, 5, 6, 7, 8, 9}));
    vector<Pinned> copy(v);
    v.resize(3);
    EXPECT_EQ(values(v), (std::vector<int>{100, 100, 2}));
    EXPECT_EQ(values(copy).size(), 18u);
    // 3 elements left in v and 18 in the copy; the 15 cut off by resize must have been destroyed.
    EXPECT_EQ(Pinned::live, 21);
  }
  EXPECT_EQ(Pinned::live, 0);
}

TEST(Vector, ElementsAreConstructedAndDestroyedOnce) {
  {
    vector<std::string> v = {"a", "b", "c"};
    v.push_back(v[0]);  // the source lives in the block that grows
    // The vector "a b c a" is appended to itself, so indexes 3 and 7 both hold "a".
    v.insert(v.end(), v.begin(), v.end());
    EXPECT_EQ(v.size(), 8u);
    EXPECT_EQ(v[3], "a");
    EXPECT_EQ(v[7], "a");
    // Removes the first "b", which moves "c" to index 1 and leaves seven.
    v.erase(v.begin() + 1);
    vector<std::string> w;
    w = v;
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(w.size(), 7u);
    EXPECT_EQ(w[1], "c");
  }
  {
    vector<Pinned> v;
    v.emplace_back(1);
    // Adds three copies of 7 behind the 1, and pop_back then takes one away.
    v.resize(4, Pinned(7));
    v.pop_back();
    EXPECT_EQ(values(v), (std::vector<int>{1, 7, 7}));
  }
  EXPECT_EQ(Pinned::live, 0);
}

// svector_base: the end pointer sits in the word before the elements.
struct RawSvector : svector_base {};

TEST(Svector, GrowthAndTheBlockThatEraseAllFrees) {
  RawSvector v;
  // The object is a single pointer, so an empty one needs no block at all.
  EXPECT_EQ(sizeof(v), sizeof(void*));
  // Neither inserting no elements nor reserving no bytes may allocate.
  EXPECT_EQ(v.insert_raw(nullptr, 0, 4), nullptr);
  v.reserve_raw(0, 4);
  EXPECT_EQ(v.begin_raw(), nullptr);

  char* p = v.insert_raw(nullptr, 1, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(v.capacity_raw(), 8u);  // twice the element size
  memcpy(p, "abcd", 4);
  // Three elements in front push "abcd" back by 12 bytes, making 16 in use.
  p = v.insert_raw(v.begin_raw(), 3, 4);
  memcpy(p, "wxyzWXYZ0123", 12);
  EXPECT_EQ(std::string(v.begin_raw(), v.end_raw()), "wxyzWXYZ0123abcd");
  v.reserve_raw(20, 4);
  EXPECT_GE(v.capacity_raw(), 32u);  // twice the bytes in use
  EXPECT_EQ(std::string(v.begin_raw(), v.end_raw()), "wxyzWXYZ0123abcd");

  EXPECT_EQ(v.erase_raw(v.begin_raw() + 4, v.begin_raw() + 8), v.begin_raw() + 4);
  EXPECT_EQ(std::string(v.begin_raw(), v.end_raw()), "wxyz0123abcd");
  // Once the last element goes, the block is freed too, so there is no position left to return and
  // the result is null.
  EXPECT_EQ(v.erase_raw(v.begin_raw(), v.end_raw()), nullptr);
  EXPECT_EQ(v.begin_raw(), nullptr);
  EXPECT_EQ(v.erase_raw(nullptr, nullptr), nullptr);

  // Starts again from no block, now with two elements of two bytes each.
  p = v.insert_raw(nullptr, 2, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(v.end_raw() - v.begin_raw(), 4);
}

}  // namespace
