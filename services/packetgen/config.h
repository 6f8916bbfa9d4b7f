// The generator's settings (handler 1, "/zelu/store/traffic-generator-
// config"): run id, history, latency range and sequence checking, with the
// running state and the histogram facts in replies. Handler 1 also carries
// the generator's commands and lists the stream statistics on get-all.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/qbox/aholder.h"

namespace pgen {

class GeneratorConfig : public Object {
 public:
  string name() const override { return string("traffic generator config"); }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  bool running = false;       // 1, never stored
  uint32_t runId = 0;         // 5
  uint32_t history = 100;     // 7
  uint32_t latencyRange = 100;  // 8, microseconds
  bool seqCheck = false;      // 9
  string rangeText;           // 4, once the timestamp rate is known
  uint32_t histShift = 0;
};

class ConfigHolder : public AHolder {
 public:
  ConfigHolder();

  GeneratorConfig& config() const { return *static_cast<GeneratorConfig*>(object()); }
  // Recomputes the histogram shift and the range text from the settings.
  void computeShift();

  Object* createObject() override { return new GeneratorConfig; }
  void copyObject(Object* dst, const Object* src) override;
  zl::message getDefaultCfg() override;
  zl::message check(Object* before, Object* now) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  zl::message cmdGetAll(const zl::message& req) override;
};

}  // namespace pgen
