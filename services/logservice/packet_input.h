// The packet log: datagrams of packet-log records from the packet-log channel
// (netlink 5, or its stand-in), each formatted into one line (pktfmt.h) and
// routed with the topics [8, 1]. While no target takes those lines the
// records are not formatted and the interface-name table is not kept.
#pragma once

#include "services/logservice/ifnames.h"
#include "services/logservice/inputs.h"
#include "services/logservice/pktfmt.h"

namespace logsvc {

class PacketInput : public LogChannel, private PacketNames {
 public:
  explicit PacketInput(IfNames* ifn);
  ~PacketInput() override;

  OpenResult open() override;
  void close() override;

  void datagram(const unsigned char* data, unsigned len);

 private:
  void onReadable();
  void recompute();

  bool ifName(unsigned index, string& name) const override;
  bool packetMarkName(unsigned mark, string& name) const override;
  bool connMarkName(unsigned mark, string& name) const override;
  bool markName(unsigned handler, unsigned mark, string& name) const;

  IfNames* ifn_;
  TopicList topics_;
  TargetList targets_;
  int fd_ = -1;
  unsigned hook_ = 0;
  bool tableStarted_ = false;
};

}  // namespace logsvc
