// morvaned: the stand-in of the packet engine behind /dev/morvane, for
// machines without the morvane module. It takes the engine's seven ioctl
// records through the device seam and answers them as the module does:
// ports on the interfaces of its network namespace, streams built with the
// engine's own packet builder and sent on AF_PACKET sockets
// (PACKET_QDISC_BYPASS, sendmmsg) by one transmit thread, footers of
// received frames counted and timed by one receive thread, statistics
// intervals of one second, route lookups over rtnetlink in its namespace,
// injection on a packet socket (Ethernet frames through a transmit ring).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <netpacket/packet.h>

#include "core/vector.h"
#include "morvane_build.h"
#include "platform/kstub/morvaned_inject_ring.h"
#include "morvane_ioctl.h"

namespace kstub {

// The record size an engine ioctl takes, 0 for a number the engine does
// not know.
size_t morvaneRecordSize(unsigned long request);
// Checks a request's bytes against its ioctl: 0, -ENOTTY (unknown number)
// or -EINVAL (wrong size).
int morvaneDecode(unsigned long request, const unsigned char* bytes, size_t len);

class MorvaneEngine {
 public:
  MorvaneEngine();
  ~MorvaneEngine();

  // Starts the transmit and receive threads.
  bool start();
  // One ioctl on the record (len bytes, at least the record's size): 0 or
  // -errno, the record rewritten with the answer.
  int ioctl(unsigned long request, unsigned char* rec, size_t len);
  // A run of injections, sent in order with as few system calls as the
  // socket allows: results[i] gets 0 or -errno for recs[i], as inject by
  // inject would give.
  void injectMany(morvane_inject* const* recs, int* results, size_t n);
  // The last close: every port and stream goes, the epoch ends.
  void reset();

 private:
  struct Stream {
    bool valid = false;
    bool sending = false;
    morvane_build_stream build;
    uint64_t intervalNs = 0;
    uint64_t next = 0;
    uint32_t left = 0;  // 0xffffffff: without end
    uint32_t highestRx = 0;
    morvane_rng rng;
  };
  struct Port {
    morvane_iface_parameters p;
    int tx = -1, rx = -1;
    uint32_t mtu = 0;
    Stream streams[MORVANE_MAX_STREAMS];
    morvane_port_stats cur, done;
  };

  int setIface(morvane_iface_parameters& r);
  int setStream(morvane_stream_parameters& r);
  int get(morvane_port_stats& r);
  int config(morvane_config_parameters& r);
  int inject(morvane_inject& r);
  // An interface's facts, asked once per run of injections.
  struct IfaceSeen {
    bool asked = false, known = false;
    uint32_t ifindex = 0, mtu = 0;
    int hw = 0;
  };
  // Checks an injection against its interface; the socket to send it on
  // (or -1 with `err` set) and the link address to send it to.
  int injectTarget(const morvane_inject& r, IfaceSeen& seen, struct sockaddr_ll& ll, int& err);
  Port* findPort(uint32_t id);
  Port* portOnIfindex(int ifindex);
  bool openSockets(Port* p);
  void closeSockets(Port* p);
  void resetBlock(morvane_port_stats& b);
  void switchInterval();
  bool anySending() const;

  static void* txMain(void* self);
  static void* rxMain(void* self);
  void txLoop();
  void rxLoop();
  void receive(Port* p, const unsigned char* frame, uint32_t len);

  pthread_mutex_t lock_;
  pthread_t tx_{}, rx_{};
  bool threads_ = false;
  volatile bool stop_ = false;
  int wake_[2] = {-1, -1};
  int injectRaw_ = -1, injectDgram_ = -1;  // pipe: the receive thread re-reads its ports
  InjectRing ring_;  // runs of injected Ethernet frames
  vector<Port*> ports_;
  morvane_config_parameters cfg_;
  uint32_t generation_ = 0;
  uint64_t nextSwitch_ = 0;
  uint16_t instance_ = 0;
};

}  // namespace kstub
