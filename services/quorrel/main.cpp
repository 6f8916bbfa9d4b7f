// quorrel: the peer-link service (bus service 163).
#include <malloc.h>

#include "platform/qmsg/looper.h"
#include "services/quorrel/conn.h"
#include "services/quorrel/conn_table.h"
#include "services/quorrel/peer_session.h"
#include "services/quorrel/setup.h"
#include "services/quorrel/tables.h"

int main() {
  // Bit 0x2 turns on the consistency checks.
  runtimeDFLAGS = 0x8003;
  // Every object passes through a few buffers of up to 64 KiB on its way to
  // the store and the script service: keep freed memory for the next one
  // instead of giving it back to the kernel and faulting it in again.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  zl::Looper* loop = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  Conn::setSessions(Peer::sessions());
  qt::createTables(peerChanged, connChanged);
  loop->run();
  delete loop;
  return 0;
}
