// The support-file maker `bundlewright FILE`: writes the router's
// diagnostic state into the sections of one support file, a "." on
// standard output per section. Exit status 1 without the argument, when
// the file does not open, when the first compressor does not start, or
// when any write to the file failed (the run still completes what it can).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/qmsg/looper.h"
#include "tools/bundlewright/maker.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, " usage: bundlewright <diagout.dqv>\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // The support file holds configuration and state: for its owner only,
  // and never written through a link someone planted.
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  fchmod(fd, 0600);
  zl::Looper* looper = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  bool ok;
  {
    bw::Maker m(fd, looper);
    bw::writeAllSections(m);
    ok = m.finish() && !m.initFailed();
  }
  if (close(fd) != 0) ok = false;
  fputc('\n', stdout);
  delete looper;
  return ok ? 0 : 1;
}
