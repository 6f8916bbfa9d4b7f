// A host program that publishes a small tree over 9P2000 on the loopback
// address, for mounting it with a real client (the kernel's, in a guest):
//   qutil_p9_host PORT
// prints "ready" once it listens. The tree:
//   sys/info/version   "7.1\n"
//   sys/info/big       20000 bytes, byte i = (i * 7) & 0xff
//   sys/info/dyn       read from its directory: "from the directory at N\n"
//   sys/many/d000 ... sys/many/d299   empty directories
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/qmsg/runner.h"
#include "util/p9_server.h"

namespace {

class InfoDir : public p9::Dir {
 public:
  p9::Cursor open(p9::Dentry*) override {
    vector<p9::Dentry> files;
    p9::Dentry version;
    version.name = "version";
    version.qidPath = 1;
    version.content = "7.1\n";
    files.push_back(static_cast<p9::Dentry&&>(version));
    p9::Dentry big;
    big.name = "big";
    big.qidPath = 2;
    char bytes[20000];
    for (int i = 0; i < 20000; i++) bytes[i] = char((i * 7) & 0xFF);
    big.content = string(bytes, sizeof bytes);
    files.push_back(static_cast<p9::Dentry&&>(big));
    p9::Dentry dyn;
    dyn.name = "dyn";
    dyn.qidPath = 3;
    files.push_back(static_cast<p9::Dentry&&>(dyn));
    return p9::readDirV(this, static_cast<vector<p9::Dentry>&&>(files));
  }
  unsigned read(p9::Dentry*, p9::Dentry* file, uint64_t offset, range<unsigned char*> out) override {
    char text[64];
    int n = snprintf(text, sizeof text, "from the directory at %llu\n", (unsigned long long)offset);
    // One line, read from its start; anything after it is the end.
    if (file->name != "dyn" || offset != 0 || unsigned(n) > out.size()) return 0;
    memcpy(out.first, text, unsigned(n));
    return unsigned(n);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qutil_p9_host PORT\n");
    return 2;
  }
  p9::setPath({"sys", "info"}, p9::Ref<p9::Dir>(new InfoDir));
  for (int i = 0; i < 300; i++) {
    char name[8];
    snprintf(name, sizeof name, "d%03d", i);
    p9::setPath({"sys", "many", name}, p9::Ref<p9::Dir>(new p9::Dir));
  }
  if (!p9::init((unsigned short)atoi(argv[1]))) {
    perror("listen");
    return 1;
  }
  printf("ready %u\n", p9::port());
  fflush(stdout);
  for (;;) zl::getRunner()->runOnce(-1);
}
