// libFuzzer target: a store file as found on disk. Loading keeps the valid
// records before any damage, in ascending id order; a save after it writes a
// file that loads again undamaged with the same records (the damaged file is
// kept aside as "<file>.bad"). The runtime root is on /dev/shm where there
// is one, so the saves' fsync calls stay cheap.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/store.h"

namespace {

const char* kPath = "/zelu/store/fuzz/records";

string makeRoot() {
  static char shm[] = "/dev/shm/qmsg-store-fuzz-XXXXXX";
  static char tmp[] = "/tmp/qmsg-store-fuzz-XXXXXX";
  const char* root = mkdtemp(shm);
  if (!root) root = mkdtemp(tmp);
  if (!root) abort();
  setenv("OMBRELIX_ROOT", root, 1);
  string cmd = string("mkdir -p ") + root + "/zelu/store/fuzz";
  if (system(cmd.c_str()) != 0) abort();
  return zl::rootPath(kPath);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static string file = makeRoot();
  static string bad = file + ".bad";
  unlink(bad.c_str());
  FILE* f = fopen(file.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);

  vector<unsigned> ids;
  vector<zl::message> recs;
  {
    zl::Store s(kPath);
    ids = s.ids();
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i && ids[i - 1] >= ids[i]) __builtin_trap();
      recs.push_back(s.get(ids[i]));
    }
    // A change saves the file; a damaged one is kept aside first. The
    // change is undone again.
    const unsigned extraId = 0xfffffff0u;
    bool had = s.has(extraId);
    zl::message old = s.get(extraId);
    zl::message extra;
    extra.set(zl::u32_id(1), 7u);
    if (!s.set(extraId, extra)) __builtin_trap();
    if (s.damaged() && access(bad.c_str(), F_OK) != 0) __builtin_trap();
    if (!(had ? s.set(extraId, old) : s.remove(extraId))) __builtin_trap();
  }
  zl::Store again(kPath);
  if (again.damaged() || again.size() != ids.size()) __builtin_trap();
  for (size_t i = 0; i < ids.size(); ++i)
    if (!(again.get(ids[i]) == recs[i])) __builtin_trap();
  return 0;
}
