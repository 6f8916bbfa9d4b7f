// Pcap replay (commands 6, 7, 8 of handler 1): the frames of a classic pcap
// file injected through the engine, paced by their time stamps at a speed
// in thousandths of the recorded pace (0xffffffff: no waiting), looping on
// request.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/runner.h"
#include "services/packetgen/engine_records.h"
#include "services/packetgen/pcap_reader.h"

namespace pgen {

class PcapReplay {
 public:
  PcapReplay();
  // Starts the replay of `file` (a resolved path; empty: finished at once).
  void begin(const string& file, uint32_t ifindex, uint32_t speed, bool loop);
  void stop();

  bool finished = false;
  uint32_t passes = 0, framesSent = 0, bytesSent = 0;

  // Ticks from the pass start until a record is due: signed 64-bit, so a
  // record stamped before the pass's first one is due at once.
  static int64_t dueTicks(const PcapRecordHeader& first, const PcapRecordHeader& rec, uint32_t speed);

 private:
  // Opens the file for a pass and reads its first record.
  void openPass();
  void step();

  string file_;
  uint32_t speed_ = 1000;
  bool loop_ = false;
  uint32_t passStart_ = 0;
  PcapRecordHeader first_, cur_;
  PcapReader reader_;
  uint32_t ifindex_ = 0;
  // The frames of one turn, injected together; the next frame, read
  // ahead, waits in the slot after the last one sent.
  vector<morvane_inject> slots_;
  zl::Timer timer_;
};

}  // namespace pgen
