// Ports (handler 8, "/zelu/store/traffic-generator-ports"): the interfaces
// the generator sends and receives on; a port's id is the engine's port_id.
// Static ports are the user's and stored; dynamic ones are made for the
// interface a structured template or a start command names, counted by
// users and removed with the last.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/qmsg/asecmap.h"

namespace pgen {

class GeneratorPort : public zl::SecEntry {
 public:
  string name() const override { return string("traffic generator port"); }
  bool isStored() const override { return !dynamic; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
  bool usable() const { return ifindex != 0xffffffffu && !disabled && !removed; }

  string title;
  bool disabled = false;
  bool dynamic = false;
  uint32_t iface = 0xffffffffu;  // 1: [20,0] device id
  uint32_t kind = 0;             // 2: 1 Ethernet framing, else 3
  uint32_t users = 0;
  bool removed = false;
  uint32_t ifindex = 0xffffffffu;
};

class PortTable : public zl::ASecMap {
 public:
  PortTable();

  GeneratorPort* get(unsigned id) const { return static_cast<GeneratorPort*>(find(id)); }
  // The dynamic port of the interface with one more user, or a new one.
  unsigned dynamicPortFor(unsigned iface);
  void releaseDynamicPort(unsigned portId);
  // The interface mirror reports a new ifindex for an interface.
  void interfaceChanged(unsigned iface, unsigned ifindex);
  // Takes ifindex and kind of the port's interface from the mirror.
  void refreshPort(GeneratorPort* p);

  Entry* createObject() override { return new GeneratorPort; }
  void copyObject(Entry* dst, const Entry* src) override;
  void init() override;
  zl::message checkAdd(Entry* e) override;
  zl::message checkSet(Entry* e, Entry* old) override;
  zl::message checkRemove(Entry* e) override;
  void afterAdd(Entry* e) override;
  void afterSet(Entry* e) override;

 private:
  zl::message portCheck(GeneratorPort* p);
  string freeName(const char* fmt, unsigned& counter);

  unsigned staticCounter_ = 0, dynamicCounter_ = 0;
  bool hadIfindex_ = false;
};

}  // namespace pgen
