// The two configuration tables of the UPnP program: the UPnP interfaces
// with the service settings (handler 0) and the media servers (handler 1).
// Their checks call the program back through the functions set here.
#pragma once

#include "core/function.h"
#include "platform/qbox/amap.h"
#include "platform/qmsg/store.h"
#include "services/upnp/context.h"

namespace upnp {

class InterfaceObject : public Object {
 public:
  UpnpInterfaceConfig cfg;
  string name() const override { return string("upnp interface"); }
  bool isStored() const override { return !cfg.dynamic; }
  bool isUndoable() const override { return !cfg.dynamic; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

class MediaObject : public Object {
 public:
  MediaServerConfig cfg;
  string name() const override { return string("media server"); }
  bool isStored() const override { return !cfg.dynamic; }
  bool isUndoable() const override { return !cfg.dynamic; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
};

// Handler 0: the interface objects (/zelu/store/upnp) and record -1, the
// settings (record 0 of /zelu/store/upnpm), through CMD_GET and CMD_SET.
class InterfaceTable : public AMap {
 public:
  InterfaceTable();

  // Called for enabled objects by the checks.
  function<void(const UpnpInterfaceConfig&)> onAdd, onRemove;
  // A settings change: the new values (the old ones are still in settings()).
  function<void(const UpnpSettings&)> onSettings;

  const UpnpSettings& settings() const { return settings_; }
  void setSettings(const UpnpSettings& s) { settings_ = s; }
  // Reads record 0 of the settings store.
  void loadSettings();
  // Writes the settings as record 0.
  void saveSettings();
  static zl::message settingsMessage(const UpnpSettings& s, unsigned flags);

  Object* createObject() override { return new InterfaceObject; }
  void copyObject(Object* dst, const Object* src) override;
  // Record -1 is the settings.
  zl::message getObject(unsigned id) override;
  zl::message checkRestore(Object* obj) override { return checkAdd(obj); }
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;
  zl::message cmdGet(const zl::message& req) override;
  zl::message cmdSet(const zl::message& req) override;

 private:
  zl::message unique(const InterfaceObject* obj) const;

  UpnpSettings settings_;
  zl::Store settingsStore_;
};

// Handler 1: the media servers (/zelu/store/upnpmedia).
class MediaServerTable : public AMap {
 public:
  MediaServerTable();

  // Every change: the old object (null on add) and the new one (null on
  // remove).
  function<void(const MediaServerConfig* before, const MediaServerConfig* after)> onChange;

  Object* createObject() override;
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkRestore(Object* obj) override { return checkAdd(obj); }
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;
};

}  // namespace upnp
