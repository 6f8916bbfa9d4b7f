// velcache_bus_recorder: a test bus service (run with ZL_SERVICE=<number>)
// that prints each command its root handler gets, "cmd 0x<number>" and the
// u32 array of key 3 when present, one line each on standard output. With
// RECORDER_REPLY6=1 in the environment, replies carry bool key 6 = true.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

// The root handler of a service is its loop.
class Recorder : public zl::Looper {
 public:
  Recorder() : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
  void handleCmd(const zl::message& msg, unsigned cmd) override {
    if (cmd == CMD_DISCONNECTED) return;
    printf("cmd 0x%x", cmd);
    zl::u32_array_id list(3);
    if (msg.has(list)) {
      printf(" key3=");
      vector<uint32_t> v = msg.get(list);
      for (unsigned i = 0; i < v.size(); ++i) printf("%s%u", i ? "," : "", v[i]);
    }
    printf("\n");
    fflush(stdout);
    zl::message reply;
    const char* six = getenv("RECORDER_REPLY6");
    if (six && strcmp(six, "1") == 0) reply.set(zl::bool_id(6), true);
    replyMessage(msg, reply);
  }
};

}  // namespace

int main() {
  Recorder* loop = new Recorder;
  printf("run\n");
  fflush(stdout);
  loop->run();
  delete loop;
  return 0;
}
