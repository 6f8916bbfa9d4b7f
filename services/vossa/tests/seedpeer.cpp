// vossa_seedpeer SEED LOG: a stand-in for the platform's device service
// [65]. CMD_GET answers u32 key 5 = SEED; every request is appended to LOG
// as one line "get".
#include <stdio.h>
#include <stdlib.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

class SeedLooper : public zl::Looper {
 public:
  SeedLooper(uint32_t seed, const char* log)
      : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), seed_(seed), log_(log) {}
  zl::message cmdGet(const zl::message&) override {
    if (FILE* f = fopen(log_, "a")) {
      fputs("get\n", f);
      fclose(f);
    }
    zl::message m;
    m.set(zl::u32_id(5), seed_);
    return m;
  }

 private:
  uint32_t seed_;
  const char* log_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  SeedLooper* l = new SeedLooper(uint32_t(strtoul(argv[1], nullptr, 0)), argv[2]);
  printf("run\n");
  fflush(stdout);
  l->run();
  delete l;
  return 0;
}
