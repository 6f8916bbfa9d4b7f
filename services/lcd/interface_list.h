// The interface list (page 2): a button per present interface with its live
// graph behind the name; a press opens the interface's menu, whose "Stats"
// entry leads to the choice between its bandwidth and packet graphs on the
// single-interface page.
#pragma once

#include <stdint.h>

#include "services/lcd/main_menu.h"
#include "services/lcd/screen_object.h"

namespace lcd {

class AddressScreen;
class InterfaceDetails;
class InterfaceEntry;
class InterfaceInfo;
class RegistrationTable;
class SingleInterface;

class StatSelection : public ButtonScreen {
 public:
  StatSelection(InterfaceInfo* interfaces, MenuTargets* targets);
  void build() override;
  void init() override;
  void setInterface(uint32_t id) { interface_ = id; }

 private:
  void choose(int type);
  InterfaceInfo* ifaces_;
  MenuTargets* targets_;
  uint32_t interface_ = 0;
};

class InterfaceMenu : public ButtonScreen {
 public:
  InterfaceMenu(InterfaceInfo* interfaces, MenuTargets* targets);
  ~InterfaceMenu() override;
  void build() override;
  void init() override;
  void setInterface(uint32_t id) { interface_ = id; }

 private:
  InterfaceInfo* ifaces_;
  MenuTargets* targets_;
  uint32_t interface_ = 0;
  StatSelection* stats_ = nullptr;
  InterfaceDetails* info_ = nullptr;
  AddressScreen* addresses_ = nullptr;
  RegistrationTable* stations_ = nullptr;
};

class InterfaceList : public ButtonScreen {
 public:
  InterfaceList(InterfaceInfo* interfaces, MenuTargets* targets);
  ~InterfaceList() override;

  void build() override;
  void init() override;
  void leave() override;
  void drawButton(Button& b) override;

 private:
  void addInterfaceButtons();
  void rebuild();
  void interfaceChanged(InterfaceEntry* e);
  unsigned presentCount() const;

  InterfaceInfo* ifaces_;
  MenuTargets* targets_;
  InterfaceMenu* menu_ = nullptr;
  bool listening_ = false;
  unsigned changeToken_ = 0;
  unsigned sampleToken_ = 0;
};

}  // namespace lcd
