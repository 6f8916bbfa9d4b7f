// bundle_encode: writes a support file from named files, one section each.
//   bundle_encode OUT NAME FILE [NAME FILE ...]
// FILE "-" is standard input. Exit status 1 when a write to OUT failed.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tools/bundlewright/section_writer.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2) {
    fprintf(stderr, "usage: bundle_encode OUT NAME FILE [NAME FILE ...]\n");
    return 1;
  }
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  bool ok = true;
  {
    bw::SectionWriter w(fd);
    static char buf[1 << 16];
    for (int i = 2; i + 1 < argc; i += 2) {
      if (!w.beginSection(argv[i])) ok = false;
      int in = strcmp(argv[i + 1], "-") == 0 ? 0 : open(argv[i + 1], O_RDONLY | O_CLOEXEC);
      if (in < 0) continue;
      for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) break;
        if (!w.append(buf, size_t(n))) ok = false;
      }
      if (in) close(in);
    }
    if (!w.endSection()) ok = false;
    if (w.writeFailed()) ok = false;
  }
  if (close(fd) != 0) ok = false;
  return ok ? 0 : 1;
}
