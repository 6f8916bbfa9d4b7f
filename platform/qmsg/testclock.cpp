/*
 * Reads two clock offsets from a small mapped file, with 0 standing in when there is no mapping.
 * The accessors go through word() to mapClock(), which tries once and keeps the outcome, failure
 * included, for the life of the process. setTestClock writes the same 16 bytes that the readers
 * have mapped.
 */
#include "platform/qmsg/testclock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zl {

namespace {

const int64_t* mapClock() {
  static bool tried = false;
  static const int64_t* words = nullptr;
  if (tried) return words;
  tried = true;
  const char* path = getenv("ZL_TEST_CLOCK");
  if (!path || !*path) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // An empty file could be mapped too, but reading it would raise SIGBUS.
  if (fstat(fd, &st) == 0 && st.st_size >= 16) {
    void* p = mmap(nullptr, 16, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) words = static_cast<const int64_t*>(p);
  }
  // The mapping outlives the descriptor.
  close(fd);
  return words;
}

int64_t word(unsigned i) {
  const int64_t* w = mapClock();
  // Each word is loaded whole, but the pair is not read as one unit.
  return w ? __atomic_load_n(&w[i], __ATOMIC_RELAXED) : 0;
}

}  // namespace

bool testClockActive() { return mapClock() != nullptr; }
int64_t testClockMonoMs() { return word(0); }
int64_t testClockWallSec() { return word(1); }

time_t wallTime() { return time(nullptr) + time_t(testClockWallSec()); }

bool setTestClock(const char* path, int64_t monoMs, int64_t wallSec) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  int64_t w[2] = {monoMs, wallSec};
  bool ok = pwrite(fd, w, sizeof w, 0) == ssize_t(sizeof w);
  close(fd);
  return ok;
}

}  // namespace zl
