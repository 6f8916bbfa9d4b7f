// The section encoder against the C decoder: whatever the sections hold,
// the file decodes back to the same names and contents.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/bundlewright/fuzz/dqv_decode.h"
#include "tools/bundlewright/section_writer.h"

namespace {

struct Want {
  std::string name;
  std::string content;
};

struct Check {
  const std::vector<Want>* want;
  size_t next = 0;
};

void onSection(void* ctx, const char* name, size_t nameLen, const unsigned char* content, size_t len) {
  Check* c = static_cast<Check*>(ctx);
  if (c->next >= c->want->size()) abort();
  const Want& w = (*c->want)[c->next++];
  if (w.name != std::string(name, nameLen)) abort();
  if (w.content != std::string(reinterpret_cast<const char*>(content), len)) abort();
}

}  // namespace

// Input: sections separated by 0xff; in each, the name runs to the first
// 0x00 (a name holds no NUL), the rest is content, and content byte 0xfe
// followed by a count n repeats the previous byte n * 257 times (long runs
// cross the staging limits).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Want> want;
  size_t i = 0;
  while (i < size && want.size() < 16) {
    Want w;
    while (i < size && data[i] != 0 && data[i] != 0xff) w.name += char(data[i++]);
    if (i < size && data[i] == 0) ++i;
    while (i < size && data[i] != 0xff) {
      if (data[i] == 0xfe && i + 1 < size && !w.content.empty()) {
        w.content.append(size_t(data[i + 1]) * 257, w.content.back());
        i += 2;
        continue;
      }
      w.content += char(data[i++]);
    }
    if (i < size) ++i;
    want.push_back(w);
  }
  FILE* f = tmpfile();
  if (!f) return 0;
  int fd = fileno(f);
  {
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);  // the progress dots
    dup2(null, 1);
    close(null);
    bw::SectionWriter w(fd);
    for (const Want& s : want) {
      if (!w.beginSection(s.name.c_str())) abort();
      if (!w.append(s.content.data(), s.content.size())) abort();
    }
    if (!w.endSection()) abort();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  off_t len = lseek(fd, 0, SEEK_END);
  std::vector<unsigned char> file(size_t(len) + 1);
  if (pread(fd, file.data(), size_t(len), 0) != len) abort();
  fclose(f);
  Check c;
  c.want = &want;
  if (dqv_decode(file.data(), size_t(len), onSection, &c) != 0) abort();
  if (c.next != want.size()) abort();
  return 0;
}
