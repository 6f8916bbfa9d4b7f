// The DNS service. (Start-up placeholder: runs an empty loop.)
#include "platform/qmsg/looper.h"

int main() {
  zl::Looper* looper = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  looper->setupLeave(1000);
  int rc = looper->run();
  delete looper;
  return rc;
}
