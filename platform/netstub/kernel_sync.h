// netstub::KernelSync: keeps the interface and address tables in step with
// the kernel, and announces the queue table's tc class changes. The event socket is opened before the first full read, so no
// change falls between the two; every readable event socket is read to the
// end and the interface notices of that read go out together. When the
// kernel drops events (a burst beyond the socket's buffer) the whole state
// is read again and compared, so no change goes unannounced.
#pragma once

#include "platform/netstub/addrs.h"
#include "platform/netstub/links.h"
#include "platform/netstub/queues.h"
#include "platform/netstub/rtnl.h"

namespace netstub {

class KernelSync {
 public:
  KernelSync(Rtnl& requests, LinkTable& links, AddrTable& v4, AddrTable& v6, QueueTable& queues);
  ~KernelSync();

  // Opens the event socket, reads the whole state and registers the socket
  // with the loop. False when the kernel cannot be read.
  bool start();
  unsigned resyncs() const { return resyncs_; }

 private:
  void onReadable();
  bool readAll();

  Rtnl& requests_;
  LinkTable& links_;
  AddrTable& v4_;
  AddrTable& v6_;
  QueueTable& queues_;
  Rtnl events_;
  bool registered_ = false;
  unsigned resyncs_ = 0;
};

}  // namespace netstub
