// quorrel: the peer-link service (bus service 163).
#include "platform/qmsg/looper.h"
#include "services/quorrel/tables.h"

int main() {
  // Bit 0x2 turns on the consistency checks.
  runtimeDFLAGS = 0x8003;
  zl::Looper* loop = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  qt::createTables(peerChanged, connChanged);
  loop->run();
  delete loop;
  return 0;
}
