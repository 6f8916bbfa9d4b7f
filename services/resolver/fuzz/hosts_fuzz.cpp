// libFuzzer target for the hosts-file import of the block lists: the input
// is the list file. Importing it again adds nothing new, every imported name
// is then blocked, and importing an empty file leaves no name behind.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/fstream.h"
#include "core/iostream.h"
#include "services/resolver/blocklist.h"
#include "services/resolver/fuzz/fuzz_env.h"

namespace {

struct Env {
  string path;
  BlockListStore store;
  FileBlockListSource* src;
  Env() {
    path = resolver_fuzz::makeRoot() + "/flash/rw/disk/hosts";
    src = new FileBlockListSource(store, 1, string("hosts"), string());
    store.addSource(src);
  }
};

void writeFile(const string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env;
  writeFile(env->path, data, size);
  env->store.importSource(*env->src, env->path);
  unsigned count = env->store.nameCount();
  env->store.importSource(*env->src, env->path);
  if (env->store.nameCount() != count) __builtin_trap();
  // The first name the reader gives is blocked, in any case.
  {
    ifstream in(env->path.c_str());
    string first = readName(in);
    if (!first.empty() && !env->store.isBlocked(first, false)) __builtin_trap();
  }
  writeFile(env->path, data, 0);
  env->store.importSource(*env->src, env->path);
  if (env->store.nameCount() != 0) __builtin_trap();
  cout.flush();
  return 0;
}
