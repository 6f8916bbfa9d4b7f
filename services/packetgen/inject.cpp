// Handler 1's injection commands: one hex frame (command 3) and the pcap
// replay's start, stop and status (commands 6, 7, 8).
#include <errno.h>
#include <linux/if_packet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/hex2raw.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/packetgen/keys.h"
#include "services/packetgen/replay.h"
#include "services/packetgen/service.h"

namespace pgen {

namespace {
const zl::u32_id kIface(1);
const zl::string_id kHex(2);
const zl::u32_id kPriority(3);
// Shares number 3 with kPriority: the frame command reads it as a priority, the replay start as a
// file name.
const zl::string_id kFile(3);
const zl::u32_id kSpeed(4);
const zl::bool_id kLoop(5);

// Sends the frame on a packet socket with the priority; 0 or the error.
int sendWithPriority(unsigned ifindex, unsigned priority, const vector<unsigned char>& bytes) {
  // Protocol 0 keeps the socket from receiving packets, and the non-blocking mode makes a full
  // send queue an error instead of a wait.
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int prio = int(priority);
  setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
  struct sockaddr_ll ll;
  memset(&ll, 0, sizeof ll);
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = int(ifindex);
  ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll);
  // The error is taken before close, which could overwrite errno. A short send counts as EMSGSIZE.
  int err = n < 0 ? errno : (size_t(n) != bytes.size() ? EMSGSIZE : 0);
  close(fd);
  return err;
}
}  // namespace

// A frame with a priority leaves through a packet socket, and one without it, or with priority 0,
// through the engine.
zl::message GeneratorService::inject(const zl::message& req) {
  unsigned ifindex = ifaces_.devid2ifindex(req.get(kIface, 0xffffffffu));
  if (!ifindex) return zl::failedMsg("could not find interface");
  string hex = req.get(kHex, string());
  vector<unsigned char> bytes = zl::hex2raw(hex);
  // hex2raw gives no bytes for bad text, so an empty result is an error only when there was text.
  // An absent or empty text goes on as a frame of length 0.
  if (!hex.empty() && bytes.empty()) return zl::failedMsg("data must be hex string");
  unsigned priority = req.get(kPriority, 0u);
  if (priority) {
    int err = sendWithPriority(ifindex, priority, bytes);
    if (err) return zl::failedMsg(strerror(err));
    return zl::message();
  }
  // Must come before the copy into the fixed frame buffer. The socket path has returned by now, so
  // this limit does not apply to it.
  if (bytes.size() > INJECT_MAX)
    return zl::failedMsg(zl::str("data too long, must be no more than %u bytes", INJECT_MAX));
  morvane_inject rec;
  memset(&rec, 0, sizeof rec);
  rec.ifindex = ifindex;
  rec.len = bytes.size();
  if (!bytes.empty()) memcpy(rec.frame, bytes.data(), bytes.size());
  // Holds the engine open until the function returns; the destructor releases it on each path
  // where the open succeeded.
  EngineUse use(engine_);
  if (use.error()) return zl::failedMsg(zl::str("could not open morvane device: %d", use.error()));
  engine_.inject(rec);
  return zl::message();
}

zl::message GeneratorService::pcapStart(const zl::message& req) {
  cout << "inject pcap start" << endl;
  // Tests for the object, not its finished flag: a replay that has ended but still exists also
  // refuses a new start.
  if (replay_) return zl::failedMsg("inject-pcap already running");
  unsigned devid = req.get(kIface, 0xffffffffu);
  if (!ifaces_.devid2msg(devid)) return zl::failedMsg("could not find interface");
  uint32_t speed = req.get(kSpeed, 1000u);
  if (speed == 0) return zl::failedMsg("speed must not be 0");
  string name = req.get(kFile, string());
  string path = name.empty() ? string() : lookupUserFile(name);
  // A name that cannot be found is refused, while a request without a name goes on with an empty
  // path.
  if (!name.empty() && path.empty()) return zl::failedMsg("could not find file");
  replay_ = new PcapReplay;
  replay_->begin(path, ifaces_.devid2ifindex(devid), speed, req.get(kLoop, false));
  zl::message reply;
  reply.set(STD_ID, 1u);
  return reply;
}

zl::message GeneratorService::pcapStop() {
  cout << "inject pcap stop" << endl;
  // Stopping without a replay succeeds as well. The pointer is cleared so that pcapStatus and the
  // next pcapStart see no replay.
  if (replay_) {
    replay_->stop();
    delete replay_;
    replay_ = nullptr;
  }
  return zl::message();
}

zl::message GeneratorService::pcapStatus() {
  zl::message reply;
  // An empty reply, without even the final flag, tells the caller that there is no replay.
  if (!replay_) return reply;
  reply.set(STD_FINAL, replay_->finished);
  reply.set(zl::u32_id(100), replay_->passes);
  reply.set(zl::u32_id(102), replay_->framesSent);
  reply.set(zl::u32_id(103), replay_->bytesSent);
  return reply;
}

}  // namespace pgen
