// Streams (handler 2, "/zelu/store/trafic-generator-streams"): one flow of
// generated packets each: a raw template, a port, a stream number, sizes,
// a rate, a count and the CPUs that send it.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/qmsg/asecmap.h"

namespace pgen {

class RawPacketTemplate;

class GeneratorStream : public zl::SecEntry {
 public:
  string name() const override { return string("traffic generator stream"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;
  // The port the stream sends on: its own with port set, else the template's.
  uint32_t effectivePort() const;
  bool hasValidTemplate() const { return tmpl != nullptr; }

  string title;
  bool disabled = false;
  uint32_t port = 0xffffffffu;  // 9
  bool portSet = false;         // 10
  uint32_t number = 0;          // 3
  uint32_t minSize = 0, maxSize = 0;  // 4, 5
  uint32_t pps = 0, mbps = 0;   // 6, 7
  uint32_t templateId = 0;      // 8
  uint32_t count = 0;           // 12
  uint32_t firstCpu = 0;        // 13
  uint32_t lastCpu = 0;         // 14
  bool present = false;
  RawPacketTemplate* tmpl = nullptr;
};

class StreamTable : public zl::ASecMap {
 public:
  StreamTable();

  GeneratorStream* get(unsigned id) const { return static_cast<GeneratorStream*>(find(id)); }
  // Every stream naming the template takes it (or drops it when removed)
  // and is announced.
  void repoint(RawPacketTemplate* t);
  // Every stream on the port is announced.
  void portChanged(unsigned portId);

  Entry* createObject() override;
  void copyObject(Entry* dst, const Entry* src) override;
  void init() override;
  zl::message checkAdd(Entry* e) override;
  zl::message checkSet(Entry* e, Entry* old) override;
  zl::message checkRemove(Entry* e) override;
  void afterAdd(Entry* e) override;

 private:
  zl::message streamCheck(GeneratorStream* s);
  void resolveTemplate(GeneratorStream* s);

  unsigned counter_ = 0;
};

}  // namespace pgen
