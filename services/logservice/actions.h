// The actions table (handler 1, stored in /zelu/store/log-actions): where
// the lines of a rule go. Ids 0 to 3 are the default actions "memory",
// "disk", "echo" and "remote".
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "platform/qmsg/asecmap.h"

namespace logsvc {

// Save flag asking for the defaults of default records (STD_DEFAULTS).
const unsigned SAVE_WITH_DEFAULTS = 0x20000000u;

const uint32_t ACTION_TYPE_UNSET = 0xffffffffu;
const uint32_t SEVERITY_AUTO = 0xffffffffu;

class Action : public zl::SecEntry {
 public:
  Action();
  string name() const override { return string("log action"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  string actionName;
  string comment;
  uint32_t type = ACTION_TYPE_UNSET;
  uint32_t memoryLines = 1000;
  bool memoryStop = false;
  uint32_t diskLines = 1000;
  bool diskStop = false;
  string diskFileName;
  uint32_t diskFileCount = 2;
  IPAddr6 remoteAddress{};
  uint32_t remotePort = 514;
  string emailAddress;
  bool emailTls = false;
  bool isDefault = false;
  bool echoRemember = true;
  bool syslogFormat = false;
  uint32_t syslogFacility = 3;
  uint32_t syslogSeverity = SEVERITY_AUTO;
  uint32_t timeFormat = 0;  // 0 BSD, 1 ISO
  IPAddr6 sourceAddress{};
};

// The file name of a new disk action: "flash/log" when /rw/pckg/flash
// exists, else "log".
string defaultDiskFileName();

class ActionTable : public zl::ASecMap {
 public:
  ActionTable();
  Action* findAction(uint32_t id) const { return static_cast<Action*>(find(id)); }
  // Adds the default actions that are missing (ids 0 to 3).
  void addDefaults();

  Entry* createObject() override { return new Action(); }
  zl::message checkAdd(Entry* e) override;
  zl::message checkSet(Entry* e, Entry* old) override;
  zl::message checkRemove(Entry* e) override;
  void afterAdd(Entry* e) override;
  void afterSet(Entry* e) override;
  void afterRemove(Entry* e) override;

 private:
  zl::message checkAction(Action* a, Action* old);
  unsigned removing_ = 0xffffffffu;
};

}  // namespace logsvc
