// Kernel events into the interface and address tables.
#include "platform/netstub/kernel_sync.h"

#include <sys/socket.h>

#include "core/iostream.h"
#include "platform/qmsg/runner.h"

namespace netstub {

// Turns rtnetlink events into calls on the link, address and queue tables, which the caller owns
// and must keep alive as long as this object. Full dumps go through requests_, while events arrive
// on the separate events_ socket. After start has registered that socket, onReadable runs from the
// loop, applies what it reads through callbacks and flushes the gathered notices last.
KernelSync::KernelSync(Rtnl& requests, LinkTable& links, AddrTable& v4, AddrTable& v6, QueueTable& queues)
    : requests_(requests), links_(links), v4_(v4), v6_(v6), queues_(queues) {}

KernelSync::~KernelSync() {
  // start can fail before the socket is registered. The registered callback holds this, so it must
  // leave the runner before the object goes.
  if (registered_) zl::getRunner()->removeSocket(events_.fd());
}

bool KernelSync::readAll() {
  vector<LinkInfo> links;
  vector<AddrInfo> a4, a6;
  // The three dumps finish before a table is touched, so a failed one leaves the tables as they
  // were.
  if (!requests_.dumpLinks(links) || !requests_.dumpAddrs(AF_INET, a4) || !requests_.dumpAddrs(AF_INET6, a6))
    return false;
  links_.resync(links);
  v4_.resync(a4);
  v6_.resync(a6);
  links_.flushNotices();
  return true;
}

bool KernelSync::start() {
  if (!events_.open(true)) return false;
  if (!readAll()) return false;
  queues_.start();
  zl::getRunner()->addSocket(events_.fd(), 1, [this](int, unsigned) { onReadable(); });
  registered_ = true;
  return true;
}

void KernelSync::onReadable() {
  Rtnl::Events ev;
  ev.newLink = [this](const LinkInfo& l) {
    // Asked before applyLink, which replaces the stored name that isPublished tests.
    bool was = links_.isPublished(l.index);
    links_.applyLink(l);
    // A rename into or out of the exclude list moves the addresses too.
    if (was && !links_.isPublished(l.index)) {
      v4_.dropInterface(l.index);
      v6_.dropInterface(l.index);
    }
  };
  ev.delLink = [this](unsigned index) {
    links_.dropLink(index);
    v4_.dropInterface(index);
    v6_.dropInterface(index);
    // Its classes went with it.
    queues_.classChanged(nullptr);
  };
  ev.addr = [this](const AddrInfo& a, bool removed) { (a.family == AF_INET ? v4_ : v6_).applyAddr(a, removed); };
  ev.tc = [this](const TcClass* changed) { queues_.classChanged(changed); };
  Rtnl::ReadResult r = events_.readEvents(ev);
  if (r == Rtnl::READ_OVERFLOW) {
    ++resyncs_;
    cerr << "netstub: kernel events were lost, reading the whole state again" << endl;
    // Whatever is still queued is older than the dump that follows.
    events_.readEvents(ev);
    if (!readAll()) cerr << "netstub: reading the kernel state failed" << endl;
    queues_.classChanged(nullptr);
  } else if (r == Rtnl::READ_ERROR) {
    cerr << "netstub: reading kernel events failed" << endl;
  }
  links_.flushNotices();
  queues_.flushNotices();
}

}  // namespace netstub
