// The interface information screen (from the interface menu's "Info"):
// name, port, MAC address, link, negotiation and rate of an Ethernet
// interface; SSID, status, security and signal of a wireless one. Keys of
// the security profile show as "********" until the PIN is entered on this
// screen (a tap on the table asks for it), and always in read-only mode.
#pragma once

#include <stdint.h>

#include "services/lcd/pin_info_screen.h"

namespace lcd {

class InterfaceEntry;
class InterfaceInfo;

// The texts of the rows (exposed for their tables).
const char* negotiationText(int64_t value);
const char* rateText(uint64_t bitsPerSecond);
const char* wirelessStatusText(int64_t status);

class InterfaceDetails : public PinInfoScreen {
 public:
  InterfaceDetails(InterfaceInfo* interfaces, MenuTargets* targets, bool readOnly);
  ~InterfaceDetails() override;

  void setInterface(uint32_t id) { interface_ = id; }
  void build() override;
  void init() override;
  void leave() override;

 private:
  void interfaceChanged(InterfaceEntry* e);
  void signalReading(const zl::message& reading);
  void settingsChanged(const zl::message& profile);
  void setRows() override;
  void paint() override;

  uint32_t interface_ = 0;
  zl::message reading_;  // the wireless interface's last signal reading
  unsigned reloadToken_ = 0;
};

}  // namespace lcd
