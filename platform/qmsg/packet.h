// zl::PacketReceiver: a link-layer (AF_PACKET) socket for one Ethernet
// protocol, read on the loop, that also sends whole frames.
//
// Each received frame reaches the callback with the interface it came in on
// and its VLAN id (0xFFFF when untagged; the kernel hands a tag over as
// auxiliary data). Frames the host itself sends and frames for another host
// are not delivered (the latter include frames tagged for a VLAN without a
// device here), and a frame longer than maxFrame bytes is dropped and
// counted, never cut.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "core/function.h"

struct sock_filter;

namespace zl {

class ThinRunner;

struct PacketEvent {
  const uint8_t* frame;  // from the destination MAC on
  unsigned len;          // bytes of the frame
  int ifindex;           // interface the frame came in on
  unsigned portIndex;    // switch port; 0 on interfaces without one
  uint16_t vlan;         // 0xFFFF = untagged
};

class PacketReceiver {
 public:
  // protocol: an Ethernet protocol number (host order, ETH_P_*); ifindex -1
  // takes every interface.
  PacketReceiver(ThinRunner& runner, unsigned protocol, int ifindex, function<void(const PacketEvent&)> cb,
                 unsigned maxFrame = 4096);
  ~PacketReceiver();
  PacketReceiver(const PacketReceiver&) = delete;
  PacketReceiver& operator=(const PacketReceiver&) = delete;

  // False when the socket could not be made (errno tells why).
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Receives the link-layer multicast group mac on interface ifindex too.
  bool addMembership(int ifindex, const uint8_t mac[6]);
  // Attaches a classic BPF program.
  bool attachFilter(const sock_filter* code, unsigned count);
  // Sends a whole frame out of interface ifindex without waiting; the
  // result of sendto.
  ssize_t send(int ifindex, const void* frame, unsigned len);
  // Frames dropped for their size.
  unsigned long oversized() const { return oversized_; }

 private:
  void onRead();

  ThinRunner& runner_;
  unsigned protocol_;
  int fd_ = -1;
  unsigned maxFrame_;
  uint8_t* buf_ = nullptr;
  unsigned long oversized_ = 0;
  function<void(const PacketEvent&)> cb_;
};

// A receiver for the loop; null (errno set) when the socket could not be made.
PacketReceiver* createPacketReceiver(ThinRunner& runner, unsigned protocol, int ifindex,
                                     function<void(const PacketEvent&)> cb, unsigned maxFrame = 4096);

}  // namespace zl
