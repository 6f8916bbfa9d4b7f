// StationStatusMod: the link status of the first radio while it is an
// enabled station, polled every second from the interface's owner: 202 the
// peer's MAC, 210, 203-209 and 800, a history of (uptime, 3105, 3140)
// triples of at most 3600 bytes. Otherwise 800 is empty and 202 six zero
// bytes.
#pragma once

#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

class StationStatusMod : public Mod {
 public:
  // POLL_TICKS: one second in the runner's 10 ms ticks.
  enum : unsigned { HISTORY_BYTES = 3600, POLL_TICKS = 100 };

  StationStatusMod(SetupMode* owner, PortsMod* ports);
  ~StationStatusMod() override;

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  void stopWatching() override;

  bool polling() const { return polling_; }

 private:
  void poll();
  void onReply(const zl::message& reply);
  void stop();

  PortsMod* ports_;
  uint32_t radio_ = 0xffffffffu;
  unsigned timer_ = 0;
  unsigned post_ = 0xffffffffu;
  bool polling_ = false;
  vector<uint32_t> history_;
};

}  // namespace brisconf
