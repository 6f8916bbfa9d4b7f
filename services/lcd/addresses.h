// The address screen of one interface (from the interface menu's
// "Addresses"): its IPv4 addresses from the network service's address
// table [20, 1], each with "edit" and "enable"/"disable", and "Add"; all
// behind the PIN and absent in read-only mode. A change waits for the
// network service's answer: an address entry that is refused stays open
// with the refusal as its title; a refused enable or disable shows its
// refusal under "Back".
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "services/lcd/main_menu.h"
#include "services/lcd/pin_guard.h"
#include "services/lcd/screen_object.h"

namespace lcd {

class EnterIP;

class AddressScreen : public ButtonScreen, public PinGuard {
 public:
  explicit AddressScreen(MenuTargets* targets);
  ~AddressScreen() override;

  void setInterface(uint32_t id) { interface_ = id; }
  void build() override;
  void init() override;
  void leave() override;
  void onPinAccepted() override;

  // "a.b.c.d/len" of an address and its netmask (network order).
  static string addressText(uint32_t address, uint32_t mask);

 private:
  void record(const zl::message& r);
  void guarded(Button& b);
  void openEntry(uint32_t target, const string& initial);
  void entryDone(EnterIP& e);
  void setDisabled(uint32_t id, bool disabled);
  void stopRequests();

  MenuTargets* targets_;
  uint32_t interface_ = 0;
  struct Known {
    uint32_t id;
    string text;
  };
  vector<Known> addresses_;
  string refusal_;
  EnterIP* entry_ = nullptr;
  bool adding_ = false;  // the entry adds an address (else it edits one)
  unsigned getall_ = 0xffffffffu;
  unsigned post_ = 0xffffffffu;
};

}  // namespace lcd
