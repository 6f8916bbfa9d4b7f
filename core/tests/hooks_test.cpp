#include "core/hooks.h"

#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/string.h"
#include "tests/support/shell.h"

namespace {

TEST(AllocatedMem, NullAndRealBlocks) {
  EXPECT_EQ(0u, sizeOfAllocatedMem(nullptr));
  EXPECT_EQ(nullptr, endOfAllocatedMem(nullptr));
  void* p = malloc(10);
  size_t usable = sizeOfAllocatedMem(p);
  EXPECT_GE(usable, 10u);
  EXPECT_EQ(static_cast<char*>(p) + usable, endOfAllocatedMem(p));
  free(p);
}

TEST(AllocationHooks, DefaultsUseTheSystemAllocator) {
  EXPECT_EQ(nullptr, eAbortCause);
  int owner = 0;
  char* b = static_cast<char*>(mallocRelated(&owner, 12));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(sizeOfAllocatedMem(b), sizeOfMemRelated(&owner, b));
  EXPECT_EQ(0u, sizeOfMemRelated(&owner, nullptr));
  memcpy(b, "hello world", 12);
  b = static_cast<char*>(reallocRelated(&owner, b, 4000, sizeOfMemRelated(&owner, b)));
  ASSERT_NE(nullptr, b);
  EXPECT_STREQ("hello world", b);
  EXPECT_GE(sizeOfMemRelated(&owner, b), 4000u);
  freeRelated(&owner, b);
  void* fresh = reallocRelated(&owner, nullptr, 16, 0);
  EXPECT_NE(nullptr, fresh);
  freeRelated(&owner, fresh);
  assertRelated(&owner, &owner);
}

// The library file this test runs against: the build directory's copy when
// OMB_BUILD_DIR names one, else the one the loader mapped into this process.
std::string qcorePath() {
  if (const char* dir = getenv("OMB_BUILD_DIR")) return std::string(dir) + "/lib/libqcore.so";
  std::string path;
  void* lib = dlopen("libqcore.so", RTLD_NOW | RTLD_NOLOAD);
  link_map* map = nullptr;
  if (lib && dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
  if (lib) dlclose(lib);
  return path;
}

// The library links the C library only, never the C++ runtime.
TEST(LibraryLinkage, NoCxxRuntimeNeeded) {
  std::string lib = qcorePath();
  ASSERT_NE(std::string::npos, lib.find("libqcore")) << lib;
  ASSERT_EQ(0, access(lib.c_str(), R_OK)) << lib;
  auto run = [](const std::string& cmd) { return testsupport::shellOutput(cmd); };
  std::string dynamic = run("readelf -d -W '" + lib + "'");
  ASSERT_NE(std::string::npos, dynamic.find("(NEEDED)")) << dynamic;
  EXPECT_NE(std::string::npos, dynamic.find("[libc.so.6]")) << dynamic;
  EXPECT_EQ(std::string::npos, dynamic.find("libstdc++")) << dynamic;
  std::string symbols = run("readelf --dyn-syms -W '" + lib + "'");
  EXPECT_EQ(std::string::npos, symbols.find("@GLIBCXX")) << symbols;
  EXPECT_EQ(std::string::npos, symbols.find("@CXXABI")) << symbols;
}

// The library's own runtime entries, looked up in its scope so that the
// C++ runtime the test itself links does not stand in for them.
void* qcoreSymbol(const char* name) {
  void* lib = dlopen("libqcore.so", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return nullptr;
  void* sym = dlsym(lib, name);
  Dl_info info;
  if (!sym || !dladdr(sym, &info) || !strstr(info.dli_fname, "libqcore")) sym = nullptr;
  dlclose(lib);
  return sym;
}

TEST(StaticGuard, OneByteFlagWithoutLock) {
  auto acquire = reinterpret_cast<int (*)(long long*)>(qcoreSymbol("__cxa_guard_acquire"));
  auto release = reinterpret_cast<void (*)(long long*)>(qcoreSymbol("__cxa_guard_release"));
  auto abortGuard = reinterpret_cast<void (*)(long long*)>(qcoreSymbol("__cxa_guard_abort"));
  ASSERT_TRUE(acquire && release && abortGuard);
  long long guard = 0;
  EXPECT_NE(0, acquire(&guard));
  abortGuard(&guard);
  EXPECT_EQ(0, guard);
  EXPECT_NE(0, acquire(&guard));  // no lock held: asking again is fine
  release(&guard);
  EXPECT_EQ(1, reinterpret_cast<unsigned char*>(&guard)[0]);
  EXPECT_EQ(0, acquire(&guard));
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime brings its own operator new; these hold for ours.
TEST(PlainAllocation, NewIsMallocAndHandsBackNull) {
  void* (*volatile newOne)(size_t) = &::operator new;
  void* (*volatile newArray)(size_t) = &::operator new[];
  EXPECT_EQ(nullptr, newOne(size_t(-1) / 2));
  EXPECT_EQ(nullptr, newArray(size_t(-1) / 2));
  void* p = newOne(40);
  ASSERT_NE(nullptr, p);
  EXPECT_GE(malloc_usable_size(p), 40u);
  free(p);  // a block from new is a malloc block
  p = ::operator new(64, std::align_val_t(64));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 64);
  ::operator delete(p, std::align_val_t(64));
}
#endif

// Death tests for the abort path: the child reports eAbortCause from its
// SIGABRT handler, so the reason stored before abort() can be matched.
void reportAbortCause(int) {
  const char* cause = eAbortCause ? eAbortCause : "(null)";
  fprintf(stderr, "abort cause: %s\n", cause);
  fflush(stderr);
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

void* refuseMalloc(const void*, size_t) { return nullptr; }

void runWithoutMemory(const std::function<void()>& body) {
  signal(SIGABRT, reportAbortCause);
  mallocRelated = refuseMalloc;
  body();
}

TEST(AbortPathDeathTest, ReasonIsStoredBeforeAbort) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* cause;
  } cases[] = {
      {"copy", [] { string s("text"); }, "string::allocateBlock out of memory"},
      {"filled", [] { string s(3u, 'x'); }, "string::allocateBlock out of memory"},
      {"reserve", [] { string s; s.reserve(10); }, "string::reserve out of memory"},
      {"append", [] { string s; s.append("x"); }, "string::reserve out of memory"},
      {"push_back", [] { string s; s.push_back('x'); }, "string::reserve out of memory"},
      {"abortWithCause", [] { abortWithCause("custom reason"); }, "custom reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(runWithoutMemory(c.body), std::string("abort cause: ") + c.cause);
  }
}

TEST(AbortPathDeathTest, PureVirtualCallAborts) {
  auto pureVirtual = reinterpret_cast<void (*)()>(qcoreSymbol("__cxa_pure_virtual"));
  ASSERT_NE(nullptr, pureVirtual);
  EXPECT_DEATH(
      {
        signal(SIGABRT, reportAbortCause);
        pureVirtual();
      },
      "abort cause: pure virtual function called");
}

}  // namespace
