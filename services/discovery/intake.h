// Receiving LLDP and CDP frames on every Ethernet interface: one packet
// socket per protocol, the protocol's multicast group joined on each
// interface as it appears, each frame parsed and handed to the neighbour
// table. Frames that do not parse are dropped. A once-a-second tick joins
// new interfaces and ages the table.
#pragma once

#include "core/vector.h"
#include "platform/qmsg/packet.h"
#include "services/discovery/neighbours.h"

namespace zl {
class ThinRunner;
}

class FrameIntake {
 public:
  FrameIntake(zl::ThinRunner& runner, NeighbourTable& table);
  ~FrameIntake();
  FrameIntake(const FrameIntake&) = delete;
  FrameIntake& operator=(const FrameIntake&) = delete;

  // False when a packet socket could not be made.
  bool open();

 private:
  void onLldp(const zl::PacketEvent& e);
  void onCdp(const zl::PacketEvent& e);
  void joinInterfaces();
  void tick();

  zl::ThinRunner& runner_;
  NeighbourTable& table_;
  zl::PacketReceiver* lldp_ = nullptr;
  zl::PacketReceiver* cdp_ = nullptr;
  vector<int> joined_;
  unsigned timer_ = 0;
};
