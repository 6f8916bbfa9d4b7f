// GeneratorService: the traffic generator's loop and root handler, holding
// every handler of the program, the engine handle, the list of the last
// start's compiled streams, the statistics and the pcap replay. One per
// process, reachable through service().
#pragma once

#include <stdint.h>

#include "core/vector.h"
#include "platform/qmsg/devmirror.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/mirror.h"
#include "services/packetgen/config.h"
#include "services/packetgen/engine.h"
#include "services/packetgen/packet_template.h"
#include "services/packetgen/port.h"
#include "services/packetgen/raw_template.h"
#include "services/packetgen/stats.h"
#include "services/packetgen/stream.h"

namespace pgen {

class PcapReplay;

struct CompiledStream {
  unsigned streamId = 0;    // 0: none
  unsigned templateId = 0;  // the listed raw template (start by template list)
  string streamName, templateName;
  morvane_stream_parameters rec;
};

class GeneratorService : public zl::Looper {
 public:
  GeneratorService();
  ~GeneratorService() override;

  // Registers the handlers, loads the tables and follows the interfaces.
  void setUp();

  ConfigHolder& configHolder() { return config_; }
  GeneratorConfig& config() { return config_.config(); }
  RawTemplateTable& rawTemplates() { return rawTemplates_; }
  PacketTemplateTable& packetTemplates() { return templates_; }
  PortTable& ports() { return ports_; }
  StreamTable& streams() { return streams_; }
  Statistics& stats() { return stats_; }
  EngineDevice& engine() { return engine_; }
  const zl::DeviceMirror& interfaces() const { return ifaces_; }
  zl::AMapMirror& addr4() { return addr4_; }
  zl::AMapMirror& addr6() { return addr6_; }
  unsigned recentIntervals() const { return recent_; }

  // The engine's timestamp rate (0 while the engine cannot be reached).
  uint64_t timestampRate();
  void setHistShift(unsigned shift) { engineCfg_.hist_shift = shift; }

  // Handler 1's program commands; *known false for any other command.
  zl::message command(const zl::message& req, unsigned cmd, bool* known);

  // A port changed: configured in the engine while running, its streams
  // announced.
  void portChanged(GeneratorPort* p);
  // Streams naming the template follow it.
  void repointStreams(RawPacketTemplate* t);
  // MTU + 14 (Ethernet framing) of the port's interface, 0 when unknown.
  unsigned frameMtu(uint32_t portId) const;
  // The [20,0] record of a port's interface, or null.
  const zl::message* portInterface(uint32_t portId) const;

  vector<CompiledStream>& compiled() { return compiled_; }

 private:
  zl::message start(const zl::message& req);
  zl::message stop();
  zl::message route4(const zl::message& req);
  zl::message route6(const zl::message& req);
  zl::message inject(const zl::message& req);
  zl::message pcapStart(const zl::message& req);
  zl::message pcapStop();
  zl::message pcapStatus();
  zl::message modeGate() const;

  ConfigHolder config_;
  StreamTable streams_;
  RawTemplateTable rawTemplates_;
  PacketTemplateTable templates_;
  // Which header kinds each kind may follow (bit n: after kind n).
  uint8_t follow_[K_KINDS];
  PortTable ports_;
  Statistics stats_;
  zl::DeviceMirror ifaces_;
  zl::AMapMirror addr4_;
  zl::AMapMirror addr6_;
  EngineDevice engine_;
  morvane_config_parameters engineCfg_;
  uint64_t rate_ = 0;
  unsigned recent_ = 0;
  bool engineUsed_ = false;
  vector<CompiledStream> compiled_;
  PcapReplay* replay_ = nullptr;
};

GeneratorService& service();

}  // namespace pgen
