// The interface information screen (from the interface menu's "Info"):
// name, port, MAC address, link, negotiation and rate of an Ethernet
// interface; SSID, status, security and signal of a wireless one. Keys of
// the security profile show as "********" until the PIN is entered on this
// screen (a tap on the table asks for it), and always in read-only mode.
#pragma once

#include <stdint.h>

#include "services/lcd/info_table.h"
#include "services/lcd/main_menu.h"
#include "services/lcd/pin_guard.h"
#include "services/lcd/screen_object.h"

namespace lcd {

class InterfaceEntry;
class InterfaceInfo;

// The texts of the rows (exposed for their tables).
const char* negotiationText(int64_t value);
const char* rateText(uint64_t bitsPerSecond);
const char* wirelessStatusText(int64_t status);

class InterfaceDetails : public ButtonScreen, public PinGuard {
 public:
  InterfaceDetails(InterfaceInfo* interfaces, MenuTargets* targets, bool readOnly);
  ~InterfaceDetails() override;

  void setInterface(uint32_t id) { interface_ = id; }
  void build() override;
  void init() override;
  void leave() override;
  void onPinAccepted() override;

 private:
  void interfaceChanged(InterfaceEntry* e);
  void signalReading(const zl::message& reading);
  void settingsChanged(const zl::message& profile);
  void setRows();
  void paint();
  void repaintTick();

  InterfaceInfo* ifaces_;
  MenuTargets* targets_;
  bool readOnly_;
  uint32_t interface_ = 0;
  InfoTable* table_ = nullptr;
  zl::message profile_;  // the wireless interface's security profile
  zl::message reading_;  // its last signal reading
  bool revealed_ = false;
  bool listening_ = false;
  unsigned changeToken_ = 0;
  unsigned profileToken_ = 0;
  unsigned reloadToken_ = 0;
  unsigned timer_ = 0;
};

}  // namespace lcd
