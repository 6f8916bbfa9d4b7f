// A host program with the bus, toolbox and application-support libraries gets
// the toolbox's static members from libqutil alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/qbox/cfgman.h"
#include "platform/qbox/exit_guard.h"
#include "util/hash.h"

namespace {

const char* const kTaskQueue = "_ZN6CfgMan9taskQueueE";
const char* const kActive = "_ZN13ExitGuardBase6activeE";

std::string fileOf(const void* addr) {
  Dl_info info;
  if (!dladdr(addr, &info) || !info.dli_fname) return "";
  const char* slash = strrchr(info.dli_fname, '/');
  return slash ? slash + 1 : info.dli_fname;
}

// Whether the library itself (not one of its dependencies) defines sym.
bool defines(const char* lib, const char* sym) {
  void* h = dlopen(lib, RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << lib << " is not loaded";
  if (!h) return false;
  void* p = dlsym(h, sym);
  bool own = p && fileOf(p) == lib;
  dlclose(h);
  return own;
}

TEST(Link, StaticMembersComeFromLibqutilOnce) {
  // Looked up by name: a direct reference from this program could make the
  // linker copy the object into the program.
  void* queue = dlsym(RTLD_DEFAULT, kTaskQueue);
  void* active = dlsym(RTLD_DEFAULT, kActive);
  ASSERT_NE(queue, nullptr);
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(fileOf(queue), "libqutil.so");
  EXPECT_EQ(fileOf(active), "libqutil.so");
  EXPECT_TRUE(defines("libqutil.so", kTaskQueue));
  EXPECT_TRUE(defines("libqutil.so", kActive));
  for (const char* lib : {"libqmsg.so", "libqbox.so", "libqcore.so"}) {
    EXPECT_FALSE(defines(lib, kTaskQueue)) << lib;
    EXPECT_FALSE(defines(lib, kActive)) << lib;
  }
  EXPECT_TRUE(static_cast<list<function<void()>>*>(queue)->empty());
  EXPECT_EQ(*static_cast<ExitGuardBase**>(active), nullptr);
  // Keeps libqutil and libqbox needed libraries of this program.
  EXPECT_EQ(hashword(nullptr, 0, 0), 0xdeadbeefu);
  void (CfgMan::*merge)(const uint32_t*, unsigned) = &CfgMan::mergeConfigIds;
  EXPECT_NE(merge, nullptr);
}

// The library needs libqcore and the system library, never the bus or the
// toolbox library.
TEST(Link, NeedsOnlyTheCoreLibrary) {
  std::string cmd = std::string("readelf -d ") + OMB_BUILD_DIR + "/lib/libqutil.so";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  ASSERT_EQ(pclose(f), 0) << out;
  EXPECT_NE(out.find("[libqcore.so]"), std::string::npos) << out;
  EXPECT_EQ(out.find("libqmsg"), std::string::npos) << out;
  EXPECT_EQ(out.find("libqbox"), std::string::npos) << out;
  EXPECT_EQ(out.find("libstdc++"), std::string::npos) << out;
}

}  // namespace
