// StationMod: the channel settings of the first radio when it connects the
// router as a station, and the page's commands to connect to a network
// (command 1) and to disconnect (command 2).
//
// Record: 502 band bits, 504 (radio 2074), 500 (2221), 501 (2075), 505
// (2222), 506 (2329). A set carrying 502 writes the first radio's channel
// fields when they differ. Command 1 fields: 300 network name, 301 key
// (secret: never printed), 302 the network uses a key, 303 WDS, 304 bridge,
// 305 the peer is a router of this system. The connect writes the radio's
// security profile ([88,14]) and then the radio, each waiting for its
// owner; a refusal is the reply (a refused radio write puts the profile
// back as it was).
#pragma once

#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

class StationMod : public Mod {
 public:
  enum : uint32_t { NONE = 0xffffffffu, CMD_CONNECT = 1, CMD_DISCONNECT = 2 };

  StationMod(SetupMode* owner, PortsMod* ports, ObjMap* profiles);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool handleCommand(const zl::message& request, unsigned cmd) override;

  uint32_t profileId() const { return profile_; }

 private:
  uint32_t firstRadio() const;
  void connect(const zl::message& request);
  void disconnect(const zl::message& request);

  PortsMod* ports_;
  ObjMap* profiles_;
  uint32_t band_ = 0;  // the radio's 2074 as read
  uint32_t profile_ = NONE;
};

}  // namespace brisconf
