// The main handler (handler 0): reads the discovery settings from the
// network service and the identity data from the system services, keeps the
// periodic tick, and answers command 1 (capabilities), command 2 (per
// interface LLDP options) and the notifications of those services.
#pragma once

#include "platform/qmsg/handler.h"
#include "platform/qmsg/post.h"
#include "platform/qmsg/runner.h"
#include "services/discovery/disc.h"

class MainHandler : public zl::Handler {
 public:
  MainHandler(zl::ThinRunner& runner, InterfaceManager& ifm, NeighbourTable& table, PackerTable& packer);

  // Subscribes to the settings and asks for them.
  void start();
  Discovery& discovery() { return disc_; }

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  void onSettings(const zl::message& rec);
  void onNotify(const zl::message& msg);
  void setIdentity(const string& text);
  // The identity requests not answered yet (again on every tick).
  void requestIdentityData();
  void afterIdentityReply();
  void restartTick();
  void tick();

  Discovery disc_;
  bool settingsSeen_ = false;
  zl::Post settingsGet_, identityGet_, boardGet_, systemIdGet_;
  zl::Timer tick_;
};
