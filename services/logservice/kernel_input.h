// The kernel log: records {u32 topics[10] (0 ends the list early), u32 n,
// n bytes of text}, several per datagram of at most 1024 bytes, on the kernel
// log channel (netlink 26, or its stand-in). "*<8 hex digits>" lines name an
// interface by index; the interface-name table turns the index into a name.
#pragma once

#include "core/vector.h"
#include "services/logservice/ifnames.h"
#include "services/logservice/inputs.h"

namespace logsvc {

class KernelInput : public LogChannel {
 public:
  explicit KernelInput(IfNames* ifn) : ifn_(ifn) {}
  ~KernelInput() override;

  OpenResult open() override;
  void close() override;

  // Handles one received datagram (the socket reader calls it).
  void datagram(const unsigned char* data, unsigned len);

 private:
  struct Cached {
    TopicList topics;
    TargetList targets;
  };
  void onReadable();
  void line(const TopicList& topics, const string& text);
  const TargetList& targetsOf(const TopicList& topics);
  void recompute();

  IfNames* ifn_;
  int fd_ = -1;
  unsigned hook_ = 0;
  bool tableStarted_ = false;
  vector<Cached> cache_;
};

}  // namespace logsvc
