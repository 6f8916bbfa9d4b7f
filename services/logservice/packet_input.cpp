// Reading the packet-log channel and routing its lines.
#include "services/logservice/packet_input.h"

#include <errno.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/kstub/kchan.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/mirror.h"
#include "platform/qmsg/runner.h"

namespace logsvc {
namespace {

// The mirrors of the network service's packet-mark and connection-mark tables.
constexpr unsigned PACKET_MARKS_HANDLER = 100;
constexpr unsigned CONN_MARKS_HANDLER = 101;

}  // namespace

PacketInput::PacketInput(IfNames* ifn) : ifn_(ifn), topics_{8, 1} {}

PacketInput::~PacketInput() { close(); }

// Only OPENED leaves a descriptor and a rebuild hook behind. After ABSENT the target list stays
// empty and nothing is received.
LogChannel::OpenResult PacketInput::open() {
  kstub::Opened o = kstub::openChannel(kstub::PACKET_LOG);
  if (o.status == kstub::Opened::FAILED) {
    cout << "NETLINK " << o.step << ": " << strerror(o.err) << endl;
    return FAILED;
  }
  if (o.status == kstub::Opened::ABSENT) {
    cout << "NETLINK: warning: this kernel has no packet-log channel and no stand-in is set up; "
            "running without the packet log" << endl;
    return ABSENT;
  }
  fd_ = o.fd;
  zl::getRunner()->addSocket(fd_, zl::ThinRunner::READ, [this](int, unsigned) { onReadable(); });
  // The routing is not built yet; the first rebuild sets the target list.
  hook_ = addRebuildHook([this]() { recompute(); });
  return OPENED;
}

// Each member is reset once released, so close() may run again, as it does from the destructor, or
// run without a successful open().
void PacketInput::close() {
  if (hook_) removeRebuildHook(hook_);
  hook_ = 0;
  if (fd_ >= 0) kstub::closeChannel(fd_);
  fd_ = -1;
  targets_.clear();
  if (tableStarted_ && ifn_) ifn_->stop();
  tableStarted_ = false;
}

void PacketInput::recompute() {
  targets_ = targetList(topics_);
  bool want = !targets_.empty();
  // The name table is started or stopped only when the need changes: target counts going 0, 2, 1,
  // 0 give one start and one stop. Without a table tableStarted_ stays false, so close() has
  // nothing to stop.
  if (want == tableStarted_ || !ifn_) return;
  tableStarted_ = want;
  if (want)
    ifn_->start();
  else
    ifn_->stop();
}

// Reads one datagram per wake-up. A receive error is printed and the channel stays open.
void PacketInput::onReadable() {
  unsigned char buf[PKT_DATAGRAM_MAX];
  ssize_t n = kstub::recvKernel(fd_, buf, sizeof buf);
  if (n < 0) {
    cout << "NETLINK recv: " << strerror(errno) << endl;
    return;
  }
  if (n > 0) datagram(buf, unsigned(n));
}

void PacketInput::datagram(const unsigned char* data, unsigned len) {
  if (targets_.empty()) return;
  // One string serves all records of the datagram, since formatPacketRecord() clears it first. A
  // record shorter than the fixed header gives no line, and the walk goes on with the next.
  string line;
  walkPacketDatagram(data, len, [&](const unsigned char* rec, unsigned rlen) {
    if (formatPacketRecord(rec, rlen, *this, line)) deliver(targets_, topics_, line);
  });
}

bool PacketInput::ifName(unsigned index, string& name) const { return ifn_ && ifn_->name(index, name); }

// False when the looper, the mirror, the row or its name is missing; the formatter then prints the
// number, as in packet-mark:(5).
bool PacketInput::markName(unsigned handler, unsigned mark, string& name) const {
  zl::Looper* loop = ifn_ ? ifn_->looper() : nullptr;
  zl::Handler* h = loop ? loop->getHandler(handler) : nullptr;
  // Handlers 100 and 101 are the service's AMapMirror objects.
  const zl::message* row = h ? static_cast<zl::AMapMirror*>(h)->find(mark) : nullptr;
  if (!row || !row->has(STD_NAME)) return false;
  name = row->get(STD_NAME, string());
  return true;
}

bool PacketInput::packetMarkName(unsigned mark, string& name) const {
  return markName(PACKET_MARKS_HANDLER, mark, name);
}
bool PacketInput::connMarkName(unsigned mark, string& name) const {
  return markName(CONN_MARKS_HANDLER, mark, name);
}

// The handler must be an IfNames or null, as the cast does not check it. With null, interfaces and
// marks are printed as numbers.
LogChannel* makePacketInput(zl::Handler* ifn) { return new PacketInput(static_cast<IfNames*>(ifn)); }

}  // namespace logsvc
