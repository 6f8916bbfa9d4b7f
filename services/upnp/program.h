// The UPnP program: its loop, the two tables, the context and the three
// mirrors of the network and disk services, and the service-wide switch.
// The service is active while the gateway is enabled or at least one media
// server is; every change of the settings or of the media table while
// active passes through off and back on.
#pragma once

#include "platform/qmsg/devmirror.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/mirror.h"
#include "platform/qmsg/runner.h"
#include "services/upnp/context.h"
#include "services/upnp/tables.h"

namespace upnp {

constexpr unsigned OSINFO_BUILD = 4217;

class UpnpProgram {
 public:
  explicit UpnpProgram(zl::Looper& loop);
  ~UpnpProgram();
  UpnpProgram(const UpnpProgram&) = delete;
  UpnpProgram& operator=(const UpnpProgram&) = delete;

  // Registers the handlers, loads the tables and settings, asks for the
  // identity, builds the gateway root device and installs the callbacks.
  void start();
  // Turns the service off (byebyes, rules and subscriptions go) before the
  // program ends.
  void stop();

  bool isActive() const { return ctx_.settings.enabled || ctx_.enabledMedia > 0; }
  void enableService();
  void disableService();

  UpnpContext& context() { return ctx_; }

 private:
  void changeSettings(const UpnpSettings& next);
  void changeMedia(const MediaServerConfig* before, const MediaServerConfig* after);
  void askIdentity();
  void buildGateway();
  void onDiskChange();

  zl::Looper& loop_;
  InterfaceTable interfaces_;
  MediaServerTable media_;
  UpnpContext ctx_;
  zl::DeviceMirror devices_;
  zl::AMapMirror addresses_;
  zl::AMapMirror disks_;
  zl::Timer diskTimer_;
  bool started_ = false;
};

}  // namespace upnp
