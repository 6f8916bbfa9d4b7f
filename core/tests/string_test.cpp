/*
 * Checks the string class and its search helpers by comparing results with std::string, with
 * tables of expected values, or with a record of the allocation hooks. The hook recorder sits
 * between the strings and malloc for one test, which lets the tests state exact block sizes,
 * owners and numbers of calls. Tests on aliasing and comparison work against a reference: the same
 * operation on a std::string, or a simple byte loop. The later groups cover searching, replacing,
 * splitting, number conversion and the operators, largely as tables where each row names an edge
 * case.
 */
#include "core/string.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Replaces the allocation hooks for one test and records every call. The
// usable size reported is exactly the size requested, so capacities are
// those of the block rules and not of the allocator's slack.
class HookRecorder {
 public:
  // One recorded hook call. The owner is the first argument of the hook, which for a move is the
  // destination, and bytes stays 0 for moves.
  struct Event {
    char kind;  // 'm' malloc, 'f' free, 'a' assertRelated
    const void* owner;
    const void* other;  // the block, or the source of a move
    size_t bytes;
  };

  // The hooks are plain function pointers, so the lambdas capture nothing and reach the recorder
  // through current_. Only one recorder can therefore exist at a time. Declare it before the
  // strings under test, so that they are destroyed, and their frees recorded, while the hooks are
  // still in place.
  HookRecorder() {
    saved_ = {mallocRelated, freeRelated, sizeOfMemRelated, assertRelated};
    current_ = this;
    mallocRelated = [](const void* owner, size_t bytes) -> void* {
      void* b = malloc(bytes);
      current_->sizes_[b] = bytes;
      current_->events.push_back({'m', owner, b, bytes});
      return b;
    };
    freeRelated = [](const void* owner, void* block) {
      current_->events.push_back({'f', owner, block, current_->sizes_[block]});
      // The entry must go along with the block, since malloc may hand out the same address again
      // with another size.
      current_->sizes_.erase(block);
      free(block);
    };
    sizeOfMemRelated = [](const void*, const void* block) -> size_t {
      auto it = current_->sizes_.find(block);
      // A block that this recorder did not hand out has no entry, so its size is asked of the
      // allocator.
      return it != current_->sizes_.end() ? it->second : sizeOfAllocatedMem(block);
    };
    assertRelated = [](const void* dst, const void* src) { current_->events.push_back({'a', dst, src, 0}); };
  }
  ~HookRecorder() {
    mallocRelated = saved_.m;
    freeRelated = saved_.f;
    sizeOfMemRelated = saved_.s;
    assertRelated = saved_.a;
    current_ = nullptr;
  }

  std::vector<size_t> mallocs() const { return sizes('m'); }
  std::vector<size_t> frees() const { return sizes('f'); }
  int count(char kind) const {
    int n = 0;
    for (const Event& e : events) n += e.kind == kind;
    return n;
  }
  void reset() { events.clear(); }

  std::vector<Event> events;

 private:
  std::vector<size_t> sizes(char kind) const {
    std::vector<size_t> out;
    for (const Event& e : events)
      if (e.kind == kind) out.push_back(e.bytes);
    return out;
  }
  // The constructor fills these by position, so their order must match the order of the hooks in
  // its braces: malloc, free, size, assert.
  struct {
    void* (*m)(const void*, size_t);
    void (*f)(const void*, void*);
    size_t (*s)(const void*, const void*);
    void (*a)(const void*, const void*);
  } saved_;
  std::map<const void*, size_t> sizes_;
  static HookRecorder* current_;
};
HookRecorder* HookRecorder::current_ = nullptr;

std::string std_of(const string& s) { return std::string(s.data(), s.size()); }

TEST(StringBlock, EmptyStringsShareOneBlockAndAllocateNothing) {
  HookRecorder rec;
  string a, b;
  string moved("x");
  string taker(std::move(moved));
  // Forgets the block that "x" needed, so that only the operations below are counted.
  rec.reset();
  for (const string* s : {&a, &b, &moved}) {
    EXPECT_EQ(0u, s->size());
    EXPECT_EQ(0u, s->capacity());
    EXPECT_STREQ("", s->c_str());
    EXPECT_EQ(a.data(), s->data());
  }
  // Operations that add no text must not give the string a block of its own, even though they are
  // modifiers.
  a.clear();
  a.append("", 0u);
  a.append(0u, 'x');
  a.append(b);
  EXPECT_EQ(0, rec.count('m'));

  // Asking for zero bytes still takes the string off the shared block. It gets 24 bytes, and 24
  // less the 5 bytes of overhead leaves the capacity of 19.
  a.reserve(0);
  EXPECT_EQ(std::vector<size_t>{24}, rec.mallocs());
  EXPECT_EQ(19u, a.capacity());
  EXPECT_NE(b.data(), a.data());
}

// The block holds the text plus 5 more bytes, rounded up to a multiple of 8. Length 11 gives
// exactly 16, while length 12 gives 17 and so 24. Length 0 takes a real 8-byte block in all these
// constructors, unlike the default constructor, which allocates nothing.
TEST(StringBlock, KnownLengthGetsLengthPlusFiveRoundedToEight) {
  struct Case {
    unsigned len;
    size_t block;
  } cases[] = {{0, 8}, {3, 8}, {4, 16}, {11, 16}, {12, 24}, {19, 24}, {20, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    std::string text(c.len, 'q');
    HookRecorder rec;
    {
      string fromPtr(text.data(), c.len);
      string fromText(text.c_str());
      string fromRange(text.data(), text.data() + c.len);
      string filled(c.len, 'q');
      string copy(fromPtr);
      string part(fromPtr, 0, c.len);
      string sub = fromPtr.substr(0);
      // Seven strings, seven requests: none of the ways to build a string may allocate twice or go
      // through a temporary.
      EXPECT_EQ(std::vector<size_t>(7, c.block), rec.mallocs());
      for (const string* s : {&fromPtr, &fromText, &fromRange, &filled, &copy, &part, &sub}) {
        EXPECT_EQ(text, std_of(*s));
        EXPECT_EQ('\0', s->c_str()[c.len]);
        EXPECT_EQ(c.block - 5, s->capacity());
      }
    }
    EXPECT_EQ(std::vector<size_t>(7, c.block), rec.frees());
  }
}

TEST(StringBlock, ReserveGrowsToTheSizeNeededNeverDoubling) {
  HookRecorder rec;
  string s(19, 'a');  // a 24-byte block: capacity 19
  rec.reset();
  s.reserve(10);
  s.reserve(19);
  EXPECT_EQ(0, rec.count('m'));
  // 30 + 5 rounds up to 40. Doubling the old capacity would ask for more.
  s.reserve(30);
  EXPECT_EQ(std::vector<size_t>{40}, rec.mallocs());
  EXPECT_EQ(std::vector<size_t>{24}, rec.frees());
  EXPECT_EQ(std::string(19, 'a'), std_of(s));

  // Byte by byte: a new exactly sized block whenever the slack runs out.
  string t(19, 'b');
  rec.reset();
  // The 20th byte needs 25 and gets a 32-byte block with room for 27, so the 21st fits without a
  // request. Seven more make 28, which needs 33 and gets 40, leaving a capacity of 35.
  t.push_back('c');
  t.push_back('d');
  t.append(7u, 'e');
  EXPECT_EQ((std::vector<size_t>{32, 40}), rec.mallocs());
  EXPECT_EQ(28u, t.size());
  EXPECT_EQ(35u, t.capacity());
}

TEST(StringBlock, EveryHookCallNamesTheOwningString) {
  HookRecorder rec;
  // The addresses are kept as integers because both strings are gone by the time they are
  // compared.
  uintptr_t sp, tp;
  {
    string s("hello");
    s.append(" world, long enough to move");
    string t(s);
    t.reserve(100);
    sp = uintptr_t(&s);
    tp = uintptr_t(&t);
  }
  // Two blocks for s, at construction and when the append outgrows it, and two for t, for the copy
  // and for the reserve.
  ASSERT_EQ(4, rec.count('m'));
  ASSERT_EQ(4, rec.count('f'));
  // Each block is requested and given back by the string that holds it.
  std::vector<uintptr_t> mallocOwners;
  std::map<const void*, const void*> ownerOf;
  for (const HookRecorder::Event& e : rec.events) {
    if (e.kind == 'm') {
      // The events are read in order, so if an address is handed out twice the later owner
      // replaces the earlier one and the next free is matched with the right string.
      ownerOf[e.other] = e.owner;
      mallocOwners.push_back(uintptr_t(e.owner));
    }
    if (e.kind == 'f') {
      EXPECT_EQ(ownerOf[e.other], e.owner);
    }
  }
  EXPECT_EQ((std::vector<uintptr_t>{sp, sp, tp, tp}), mallocOwners);
}

TEST(StringMove, MovesCallAssertRelatedOnceSwapNever) {
  HookRecorder rec;
  string a("some text");
  string b("other");
  rec.reset();

  // Moving hands the block over without allocating or freeing. The one call left tells the hook
  // that the block changes from a to c.
  string c(std::move(a));
  ASSERT_EQ(1u, rec.events.size());
  EXPECT_EQ('a', rec.events[0].kind);
  EXPECT_EQ(&c, rec.events[0].owner);
  EXPECT_EQ(&a, rec.events[0].other);
  EXPECT_EQ("some text", c);
  EXPECT_EQ(0u, a.size());
  EXPECT_EQ(0u, a.capacity());

  rec.reset();
  // The hook for the move runs before b's old block is freed, and the order of the two events is
  // part of what is tested.
  b = std::move(c);  // frees b's old block
  ASSERT_EQ(2u, rec.events.size());
  EXPECT_EQ('a', rec.events[0].kind);
  EXPECT_EQ(&b, rec.events[0].owner);
  EXPECT_EQ(&c, rec.events[0].other);
  EXPECT_EQ('f', rec.events[1].kind);
  EXPECT_EQ("some text", b);
  EXPECT_TRUE(c.empty());

  rec.reset();
  b.swap(c);
  swap(b, c);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ("some text", b);

  rec.reset();
  string& alias = b;
  // Moving a string onto itself does not keep the text: the block is freed and the string ends up
  // empty with capacity 0. Callers that need the text must rule this case out themselves.
  b = std::move(alias);
  EXPECT_EQ(1, rec.count('a'));
  EXPECT_EQ(1, rec.count('f'));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(0u, b.capacity());
}

TEST(StringMove, FreeptrLeavesTheStringEmptyAndSafeToDestroy) {
  HookRecorder rec;
  {
    string s("abc");
    s.freeptr();
    EXPECT_TRUE(s.empty());
    // After the first call the string no longer owns a block, so neither a second call nor the
    // destructor may free anything. The count of one free covers both.
    s.freeptr();
  }
  EXPECT_EQ(1, rec.count('m'));
  EXPECT_EQ(1, rec.count('f'));
}

// Every modifier given text from inside the same string must act as if it
// had been handed a copy made beforehand, whether or not the block moves.
TEST(StringModify, TextFromTheSameStringActsLikeACopy) {
  using Op = std::function<void(string&, std::string&)>;
  // Each operation runs on s with aliased text and on r with a copy taken first. In "replace grow
  // across range" the source is bytes 1 to 9, bytes 3 and 4 are replaced, and the tail from 5 on
  // moves up by 7. Source bytes 5 to 9 then lie at 12 to 16, so reading them from the old place
  // would give the wrong text.
  struct Case {
    const char* name;
    Op op;
  } cases[] = {
      {"append self", [](string& s, std::string& r) { s.append(s); r.append(std::string(r)); }},
      {"append tail", [](string& s, std::string& r) { s.append(s.data() + 3, 5u); r.append(r.substr(3, 5)); }},
      {"append range", [](string& s, std::string& r) { s.append(s.begin(), s.end()); r.append(std::string(r)); }},
      {"assign middle", [](string& s, std::string& r) { s.assign(s.data() + 2, 6u); r = r.substr(2, 6); }},
      {"assign self", [](string& s, std::string& r) { s.assign(s); (void)r; }},
      {"insert self front", [](string& s, std::string& r) { s.insert(0u, s); r.insert(0, std::string(r)); }},
      {"insert self middle", [](string& s, std::string& r) { s.insert(4u, s); r.insert(4, std::string(r)); }},
      {"insert tail at front",
       [](string& s, std::string& r) { s.insert(0u, s.data() + 10, 6u); r.insert(0, r.substr(10, 6)); }},
      {"insert head at end",
       [](string& s, std::string& r) { s.insert(s.size(), s.data(), 7u); r.insert(r.size(), r.substr(0, 7)); }},
      {"insert pointer", [](string& s, std::string& r) { s.insert(s.begin() + 2, s.begin() + 1, s.begin() + 9); r.insert(2, r.substr(1, 8)); }},
      {"replace grow across range",
       [](string& s, std::string& r) { s.replace(3u, 2u, s.data() + 1, 9u); r.replace(3, 2, r.substr(1, 9)); }},
      {"replace grow source after range",
       [](string& s, std::string& r) { s.replace(1u, 2u, s.data() + 8, 8u); r.replace(1, 2, r.substr(8, 8)); }},
      {"replace grow source before range",
       [](string& s, std::string& r) { s.replace(12u, 1u, s.data(), 10u); r.replace(12, 1, r.substr(0, 10)); }},
      {"replace shrink", [](string& s, std::string& r) { s.replace(2u, 10u, s.data() + 5, 3u); r.replace(2, 10, r.substr(5, 3)); }},
      {"replace by whole self", [](string& s, std::string& r) { s.replace(5u, 1u, s); r.replace(5, 1, std::string(r)); }},
      {"replace range by self",
       [](string& s, std::string& r) { s.replace(s.begin() + 1, s.begin() + 4, s.begin(), s.end()); r.replace(1, 3, std::string(r)); }},
  };
  // With no spare capacity, any growth has to move to a new block, and the source text then lies
  // in the old one. After reserve(100) the text is shifted inside the same block instead, which is
  // a different way to go wrong.
  const char* base = "0123456789abcdefghi";  // 19 bytes: a full 24-byte block
  for (const Case& c : cases) {
    for (unsigned extra : {0u, 64u}) {  // block moves, or room to spare
      SCOPED_TRACE(std::string(c.name) + (extra ? " with room" : " moving"));
      HookRecorder rec;
      string s(base);
      if (extra) s.reserve(100);
      std::string r(base);
      c.op(s, r);
      EXPECT_EQ(r, std_of(s));
      // The text comparison goes by size and would not notice a missing terminator.
      EXPECT_EQ('\0', s.c_str()[s.size()]);
    }
  }
}

TEST(StringModify, PositionsAndCountsAreClamped) {
  string s("hello world");
  EXPECT_EQ("hello", string(s).erase(5u));
  EXPECT_EQ("hello", string(s).erase(5u, 100u));
  // Iterators must belong to the very string being changed, so these two calls need named copies
  // instead of temporaries.
  string e1(s), e2(s);
  EXPECT_EQ("ello world", e1.erase(e1.begin()));
  EXPECT_EQ("hrld", e2.erase(e2.begin() + 1, e2.begin() + 8));
  EXPECT_EQ("hello there", string(s).replace(6u, npos, "there"));
  EXPECT_EQ("hexxxo world", string(s).replace(2u, 2u, 3u, 'x'));
  EXPECT_EQ("hx world", string(s).replace(1u, 4u, 1u, 'x'));
  // Both counts are cut to what exists: 100 becomes the 8 bytes after "hel", and 50 becomes the
  // single "d" at index 10, which gives "held".
  EXPECT_EQ("held", string(s).replace(3u, 100u, s, 10u, 50u));
  EXPECT_EQ("hello", string(s).resize(5u));
  EXPECT_EQ("hello world!!", string(s).resize(13u, '!'));
  EXPECT_EQ("world", string(s, 6u, 100u));
  EXPECT_EQ("wor", string().assign(s, 6u, 3u));
  EXPECT_EQ("hello worldld", string(s).append(s, 9u, 100u));
  EXPECT_EQ("h---ello world", string(s).insert(1u, 3u, '-'));
  EXPECT_EQ("hello, world", string(s).insert(5u, ","));
  EXPECT_EQ("hellolo world", string(s).insert(5u, s, 3u, 2u));
  EXPECT_EQ("aaaa", string().assign(4u, 'a'));

  char buf[8] = "#######";
  // Arguments are destination, count and position. Only 5 bytes follow position 6, so 5 are
  // copied, and no terminator is written: the '#' after "world" survives.
  EXPECT_EQ(5u, s.copy(buf, 7u, 6u));
  EXPECT_STREQ("world##", buf);
  EXPECT_EQ(0u, s.copy(buf, 7u, s.size()));

  string t("abc");
  const char* block = t.data();
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ('\0', t.c_str()[0]);
  EXPECT_EQ(block, t.data());  // clear keeps the block
}

TEST(StringModify, NulBytesAreText) {
  string s("a\0b", 3u);
  s.append(string("\0c", 2u));
  EXPECT_EQ(5u, s.size());
  EXPECT_EQ(std::string("a\0b\0c", 5), std_of(s));
  EXPECT_EQ(3, s.find('\0', 2u));
  // The strings differ only after the NUL, so a comparison that stopped there would call them
  // equal.
  EXPECT_NE(string("a\0b", 3u), string("a\0c", 3u));
}

TEST(StringSubstr, EndIsEmptyBeyondItAsserts) {
  string s("hello");
  EXPECT_EQ("", s.substr(5u, 5u));
  EXPECT_EQ("llo", s.substr(2u));
  EXPECT_EQ("el", s.substr(1u, 2u));
  // A position equal to the size is still valid and gives an empty string; one past it ends the
  // process, even for a count of zero. The expected message is a regular expression, hence the
  // escaped parentheses, and the test needs the assertion to be active.
  EXPECT_DEATH(s.substr(6u, 0u), "substr: Assertion `pos <= size\\(\\)' failed");
}

// Bytes compare as signed values, unlike in std::string: \x80 is -128 and sorts before 'a', and
// \xff is -1 and does too. The result is exactly -1, 0 or 1, and a text that is a prefix of the
// other sorts first.
TEST(StringCompare, SignedBytesThenLength) {
  struct Case {
    std::string a, b;
    int expected;
  } cases[] = {
      {"a", "ab", -1},         {"ab", "a", 1},        {"", "", 0},           {"abc", "abc", 0},
      {"\x80", "a", -1},       {"a", "\xff", 1},      {"\x7f", "\x80", 1},   {"b", "abc", 1},
      {"", "a", -1},           {std::string("a\0", 2), "a", 1},           {"x\xfe", "x\xff", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    string a(c.a.data(), unsigned(c.a.size())), b(c.b.data(), unsigned(c.b.size()));
    EXPECT_EQ(c.expected, a.compare(b));
    // Swapping the operands must flip the sign, which catches a comparison that looks at one
    // side's length only.
    EXPECT_EQ(-c.expected, b.compare(a));
    EXPECT_EQ(c.expected, string_view(a).compare(b));
    EXPECT_EQ(c.expected, string::compare(a.begin(), a.end(), b.begin(), b.end()));
    EXPECT_EQ(c.expected < 0, a < b);
    EXPECT_EQ(c.expected == 0, a == b);
    EXPECT_EQ(c.expected != 0, a != b);
    EXPECT_EQ(c.expected >= 0, a >= b);
  }
  string s("hello world");
  EXPECT_EQ(0, s.compare(6u, 100u, "world"));
  // The last argument limits the other text to its first 5 bytes, so the '!' does not take part.
  EXPECT_EQ(0, s.compare(0u, 5u, "hello!", 5u));
  EXPECT_EQ(-1, s.compare(0u, 4u, string_view("hello")));
  EXPECT_EQ(1, s.compare("hello"));
  EXPECT_TRUE(s == "hello world");
  EXPECT_TRUE("hello world" == s);
  EXPECT_TRUE(s != "hello");
}

// Long texts go through the vectorised mismatch search: a difference at any
// position (both sides of every 16/32/64/128-byte boundary, unaligned starts)
// must order exactly like a plain signed byte-by-byte compare.
TEST(StringCompare, LongTextsOrderLikeSignedBytesAtEveryPosition) {
  // The plain loop that the fast search has to agree with: the first differing signed byte
  // decides, and the length counts only when the common part is equal.
  auto reference = [](const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      signed char x = static_cast<signed char>(a[i]), y = static_cast<signed char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  };
  // A fixed seed makes a run repeat the same sequence with a given C library.
  srand(7);
  for (size_t len : {63u, 64u, 65u, 100u, 127u, 128u, 129u, 300u, 4096u}) {
    std::string base(len + 3, 'x');
    // The values run from 20 to 219, so the text has no zero byte and contains both positive and
    // negative chars.
    for (char& c : base) c = static_cast<char>(rand() % 200 + 20);
    for (size_t off = 0; off < 3; ++off) {
      // Each position up to 140 is tried, which covers both sides of the boundary at 128. Beyond
      // that, steps of 97 keep the 4096-byte case affordable.
      for (size_t pos = 0; pos < len; pos += (pos < 140 ? 1 : 97)) {
        std::string a = base.substr(off, len), b = a;
        b[pos] = static_cast<char>(a[pos] ^ 0x80);  // flips the sign: signed and unsigned order disagree
        string sa(a.data(), unsigned(a.size())), sb(b.data(), unsigned(b.size()));
        ASSERT_EQ(sa.compare(sb), reference(a, b)) << "len " << len << " pos " << pos;
        ASSERT_EQ(sb.compare(sa), reference(b, a)) << "len " << len << " pos " << pos;
      }
      std::string a = base.substr(off, len);
      string sa(a.data(), unsigned(a.size())), longer(a.data(), unsigned(a.size()));
      // One more byte after an equal text: no difference is found, so the lengths must decide, in
      // either direction.
      longer.push_back('y');
      EXPECT_EQ(sa.compare(sa), 0);
      EXPECT_EQ(sa.compare(longer), -1);
      EXPECT_EQ(longer.compare(sa), 1);
    }
  }
}

TEST(StringSearch, EdgesOfEveryFunction) {
  enum Fn { FIND_C, FIND, RFIND_C, RFIND, FIRST_OF, LAST_OF, FIRST_NOT_OF, FIRST_NOT_C, LAST_NOT_OF, LAST_NOT_C };
  // For the forward forms pos is where the search starts; for the backward ones it is the highest
  // index a match may start at, and npos means the end. RFIND of "abc" in "abcabc" from 2
  // therefore finds 0 and not 3. An empty needle matches at any position up to and including the
  // length, so FIND at 3 in "abc" gives 3 while 4 gives -1.
  struct Case {
    Fn fn;
    const char* text;
    const char* needle;  // the byte forms use needle[0]
    unsigned pos;
    int expected;
  } cases[] = {
      {FIND_C, "abcabc", "c", 0, 2},     {FIND_C, "abcabc", "c", 3, 5},     {FIND_C, "abc", "a", 3, -1},
      {FIND_C, "abc", "z", 0, -1},       {FIND_C, "", "a", 0, -1},
      {FIND, "abc", "", 3, 3},           {FIND, "abc", "", 4, -1},          {FIND, "abc", "", 0, 0},
      {FIND, "abcabc", "bc", 2, 4},      {FIND, "abc", "abcd", 0, -1},      {FIND, "abc", "c", npos, -1},
      {FIND, "aab", "ab", 0, 1},         {FIND, "abab", "abab", 0, 0},      {FIND, "ab", "b", 1, 1},
      {RFIND_C, "abcabc", "a", npos, 3}, {RFIND_C, "abcabc", "a", 2, 0},    {RFIND_C, "", "a", npos, -1},
      {RFIND_C, "abc", "c", 2, 2},       {RFIND_C, "abc", "c", 1, -1},
      {RFIND, "abc", "abcd", npos, -1},  {RFIND, "abcabc", "abc", npos, 3}, {RFIND, "abcabc", "abc", 2, 0},
      {RFIND, "abc", "", npos, 3},       {RFIND, "abc", "", 1, 1},          {RFIND, "abc", "abc", 0, 0},
      {RFIND, "", "", npos, 0},
      {FIRST_OF, "hello", "ol", 0, 2},   {FIRST_OF, "hello", "ol", 4, 4},   {FIRST_OF, "hello", "", 0, -1},
      {FIRST_OF, "hello", "o", 5, -1},   {FIRST_OF, "hello", "xyz", 0, -1},
      {LAST_OF, "hello", "l", npos, 3},  {LAST_OF, "hello", "h", 2, 0},     {LAST_OF, "hello", "", npos, -1},
      {LAST_OF, "", "a", npos, -1},      {LAST_OF, "hello", "o", 3, -1},
      {FIRST_NOT_OF, "aaa", "", 0, 0},   {FIRST_NOT_OF, "aab", "a", 0, 2},  {FIRST_NOT_OF, "aaa", "a", 0, -1},
      {FIRST_NOT_OF, "abc", "", 3, -1},  {FIRST_NOT_C, "  x", " ", 0, 2},   {FIRST_NOT_C, "  ", " ", 0, -1},
      {FIRST_NOT_C, "ab", "a", 2, -1},
      {LAST_NOT_OF, "abc", "", npos, 2}, {LAST_NOT_OF, "abc", "", 1, 1},    {LAST_NOT_OF, "xaa", "a", npos, 0},
      {LAST_NOT_OF, "", "", npos, -1},   {LAST_NOT_C, "x  ", " ", npos, 0}, {LAST_NOT_C, "   ", " ", npos, -1},
      {LAST_NOT_C, "", " ", npos, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fn " << c.fn << " '" << c.text << "' '" << c.needle << "' pos " << c.pos);
    unsigned len = unsigned(strlen(c.text)), nlen = unsigned(strlen(c.needle));
    int got = 0;
    // The two forms of each search share a name and differ in their arguments: the byte form takes
    // a char and no needle length.
    switch (c.fn) {
      case FIND_C: got = __str_find(c.text, len, c.needle[0], c.pos); break;
      case FIND: got = __str_find(c.text, len, c.needle, c.pos, nlen); break;
      case RFIND_C: got = __str_rfind(c.text, len, c.needle[0], c.pos); break;
      case RFIND: got = __str_rfind(c.text, len, c.needle, c.pos, nlen); break;
      case FIRST_OF: got = __str_find_first_of(c.text, len, c.needle, c.pos, nlen); break;
      case LAST_OF: got = __str_find_last_of(c.text, len, c.needle, c.pos, nlen); break;
      case FIRST_NOT_OF: got = __str_find_first_not_of(c.text, len, c.needle, c.pos, nlen); break;
      case FIRST_NOT_C: got = __str_find_first_not_of(c.text, len, c.needle[0], c.pos); break;
      case LAST_NOT_OF: got = __str_find_last_not_of(c.text, len, c.needle, c.pos, nlen); break;
      case LAST_NOT_C: got = __str_find_last_not_of(c.text, len, c.needle[0], c.pos); break;
    }
    EXPECT_EQ(c.expected, got);
  }
}

TEST(StringSearch, MembersSearchTheirOwnText) {
  string s("key=value; key2=v");
  string_view v(s);
  EXPECT_EQ(3, s.find('='));
  // The match at 0 lies before the start position, so the second key at 11 is found.
  EXPECT_EQ(11, s.find("key", 1u));
  EXPECT_EQ(11, v.find(string("key2")));
  EXPECT_EQ(15, s.rfind('='));
  EXPECT_EQ(11, v.rfind("key"));
  EXPECT_EQ(3, s.find_first_of("=;"));
  EXPECT_EQ(10, v.find_first_of(" ", 4u));
  EXPECT_EQ(15, s.find_last_of("=;"));
  EXPECT_EQ(3, s.find_first_not_of("aekyv"));
  EXPECT_EQ(15, v.find_last_not_of('v'));
  EXPECT_EQ(-1, s.find("xyz"));
  // A view of part of a string searches only that part.
  EXPECT_EQ(-1, v.substr(0, 9).find(';'));
}

TEST(StringSearch, SearchSubstringReturnsPointers) {
  const char text[] = "abracadabra";
  // Leaves out the literal's terminating NUL, so the range holds the 11 letters.
  const char* end = text + 11;
  struct Case {
    const char* needle;
    long expected;  // offset into text; 11 = last
  } cases[] = {{"", 0}, {"abra", 0}, {"cad", 4}, {"bra", 1}, {"rab", 11}, {"abracadabraX", 11}, {"a", 0}, {"ra", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needle);
    // A needle that is not found gives the end of the range and not a null pointer, which shows up
    // here as offset 11.
    EXPECT_EQ(c.expected, __search_substring(text, end, c.needle, c.needle + strlen(c.needle)) - text);
  }
  EXPECT_EQ(end, __search_substring(end, end, "a", "a" + 1));
}

// The search continues behind each match and never looks at text it has produced. "aabb" without
// its inner "ab" becomes "ab", and that new pair stays. In "xyxyx" the first match uses up bytes 0
// to 2, so the overlapping one at 2 is not seen. An empty pattern changes nothing.
TEST(StringGsub, ReplacesLeftToRightWithoutRescanning) {
  struct Case {
    const char *text, *from, *to, *expected;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"}, {"abc", "", "x", "abc"},     {"aabb", "ab", "", "ab"},
      {"a.b.c", ".", "::", "a::b::c"}, {"ab", "abc", "x", "ab"},  {"", "a", "b", ""},
      {"xyxyx", "xyx", "-", "-yx"},  {"hello", "hello", "", ""}, {"aaaa", "aa", "a", "aa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + std::string(" ") + c.from + " -> " + c.to);
    string s(c.text);
    EXPECT_EQ(c.expected, std_of(s.gsub(c.from, c.to)));
  }
  string self("abab");
  // The pattern is the string being changed, so it must stay readable until the search is
  // finished.
  EXPECT_EQ("x", std_of(self.gsub(self, "x")));
  string grow("a-b");
  // The replacement is the string itself and contains the pattern. The result is "a", then the
  // original "a-b", then "b", and the inserted '-' is not replaced again.
  EXPECT_EQ("aa-bb", std_of(grow.gsub("-", grow)));
}

// A max of 0 means no limit; otherwise the last piece keeps the rest unsplit, so "a,b,c" with 2
// gives "a" and "b,c". A separator at the very end adds no empty piece, yet empty text still gives
// one, and so does a lone separator.
TEST(StringSplit, PiecesBetweenSeparators) {
  struct Case {
    const char* text;
    unsigned max;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,b,,c", 0, {"a", "b", "", "c"}}, {"a,b,", 0, {"a", "b"}}, {"a,b,c", 2, {"a", "b,c"}},
      {",", 0, {""}},                     {"", 0, {""}},           {",a", 0, {"", "a"}},
      {"a,b", 1, {"a,b"}},                {"abc", 0, {"abc"}},     {"a,,", 2, {"a", ","}},
      {"a,b,c", 3, {"a", "b", "c"}},      {"a,b,c", 9, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.text << "' max " << c.max);
    vector<string> got = string(c.text).split(',', c.max);
    std::vector<std::string> gotStd;
    for (const string& p : got) gotStd.push_back(std_of(p));
    EXPECT_EQ(c.pieces, gotStd);
  }
}

// Each call cuts one piece off the front of text and puts it in cur, so the view itself carries
// the progress. Empty text yields no piece at all, unlike split(), which returns one empty string.
// An empty separator yields the whole text once.
TEST(StringSplit, NextSplitWalksAndStops) {
  struct Case {
    const char *text, *sep;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b", ",", {"a", "", "b"}}, {"", ",", {}},          {"a,", ",", {"a"}},
      {"a::b::", "::", {"a", "b"}},  {"::x", "::", {"", "x"}}, {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.text << "' by '" << c.sep << "'");
    string_view text(c.text), cur;
    // The limit of ten pieces in the loop keeps a next_split that stops advancing from hanging the
    // test.
    std::vector<std::string> got;
    while (next_split(text, c.sep, cur) && got.size() < 10) got.emplace_back(cur.data(), cur.size());
    EXPECT_EQ(c.pieces, got);
    EXPECT_FALSE(next_split(text, c.sep, cur));
  }
}

TEST(StringToString, DecimalTextOfEveryWidth) {
  // The smallest int has no positive counterpart in its type, so simply negating it before
  // printing the digits would overflow.
  EXPECT_EQ("-2147483648", std_of(to_string(INT_MIN)));
  EXPECT_EQ("2147483647", std_of(to_string(INT_MAX)));
  EXPECT_EQ("0", std_of(to_string(0)));
  EXPECT_EQ("-1", std_of(to_string(-1)));
  EXPECT_EQ("4294967295", std_of(to_string(UINT_MAX)));
  EXPECT_EQ("0", std_of(to_string(0u)));
  // The expected digits assume a 64-bit long, so the long cases hold only on platforms where it
  // has that width.
  EXPECT_EQ("-9223372036854775808", std_of(to_string(LONG_MIN)));
  EXPECT_EQ("9223372036854775807", std_of(to_string(LONG_MAX)));
  EXPECT_EQ("18446744073709551615", std_of(to_string(ULONG_MAX)));
  EXPECT_EQ("-9223372036854775808", std_of(to_string(LLONG_MIN)));
  EXPECT_EQ("0", std_of(to_string(0ull)));
  EXPECT_EQ("18446744073709551615", std_of(to_string(ULLONG_MAX)));
  // 4294967296 is the first value that does not fit in 32 bits; a conversion that narrowed it
  // would print 0.
  EXPECT_EQ("4294967296", std_of(to_string(4294967296ull)));
  EXPECT_EQ("10000000000", std_of(to_string(10000000000ll)));
}

TEST(StringOperators, ConcatenationAndAppendOperators) {
  string a("foo"), b("bar");
  EXPECT_EQ("foobar", a + b);
  EXPECT_EQ("foo!", a + "!");
  EXPECT_EQ("<foo", "<" + a);
  EXPECT_EQ("foo.", a + '.');
  EXPECT_EQ(".bar", '.' + b);
  // Each step after the first works on the temporary left by the one before, mixing string, C
  // string and char operands.
  EXPECT_EQ("foobarbaz!", a + b + "baz" + '!');
  string c;
  c += a;
  c += "-";
  c += '+';
  // The view covers only the first of the two bytes, so appending up to the terminator would add a
  // 'y' too.
  c += string_view("xy", 1);
  EXPECT_EQ("foo-+x", c);
  // The concatenations above must build new strings and leave their operands as they were.
  EXPECT_EQ("foo", a);
  EXPECT_TRUE(string_view("abc") == string("abc"));
  EXPECT_TRUE(string_view("abc") < string_view("abd"));
}

}  // namespace
