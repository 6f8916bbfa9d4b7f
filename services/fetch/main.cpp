// The fetch tool `fetch`: bus service 160.
#include <signal.h>

#include "core/iostream.h"
#include "platform/qmsg/root.h"
#include "services/fetch/part_file.h"
#include "services/fetch/service.h"

int main() {
  signal(SIGPIPE, SIG_IGN);
  // Temporary files a killed run left in the file area.
  fetch::removeStaleParts(zl::rootPath("/flash/rw/pckg"));
  fetch::FetchLooper* looper = new fetch::FetchLooper;
  looper->setupLeave(1000);
  cout << "run" << endl;
  looper->run();
  delete looper;
  cout << "exit" << endl;
  return 0;
}
