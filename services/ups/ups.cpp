/*
 * Moves one UPS's configuration to and from messages and merges its change notices through a
 * zero-delay timer. Changes that come in while the timer is armed share one publish() call, and
 * storePending_ carries a wish to store into that call. save() ends early under SAVE_STORE, which
 * keeps run-time state and measured values out of the stored form.
 */
#include "services/ups/ups.h"

#include "platform/qmsg/keys.h"
#include "platform/qmsg/table_core.h"
#include "services/ups/policy.h"

namespace ups {

Ups::~Ups() { stop(); }

void Ups::stop() {
  // The USB link's destructor still works on values and may call changed(), so the link goes
  // first.
  delete link_;
  link_ = nullptr;
  values.clear();
}

void Ups::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_DISABLED, disabled);
  msg.set(K_NAME, label);
  msg.set(K_OFFLINE, offline);
  msg.set(K_ALARM, alarm);
  msg.set(K_PORT, port);
  msg.set(K_MIN_RUNTIME, minRuntime);
  msg.set(K_ASK_CAPS, askCaps);
  if (isUsb() && !serial.empty()) msg.set(K_SERIAL, serial);
  if (flags & SAVE_STORE) return;
  msg.set(STD_INVALID, invalid);
  uint32_t left = runtimeLeft(*this, false);
  if (left != RUNTIME_NONE) msg.set(K_LEFT, left);
  // Measured values last: a measured key 10 or 24 is what readers get.
  msg.merge(values);
}

void Ups::load(const zl::message& msg, unsigned flags) {
  disabled = msg.get(STD_DISABLED, disabled);
  label = msg.get(K_NAME, label);
  offline = msg.get(K_OFFLINE, offline);
  alarm = msg.get(K_ALARM, alarm);
  port = msg.get(K_PORT, port);
  minRuntime = msg.get(K_MIN_RUNTIME, minRuntime);
  askCaps = msg.get(K_ASK_CAPS, askCaps);
  serial = msg.get(K_SERIAL, serial);
}

void Ups::changed() {
  if (!publish || announce_.armed()) return;
  announce_.setCallback([this] {
    bool store = storePending_;
    storePending_ = false;
    publish(this, store);
  });
  announce_.start(0);
}

void Ups::configChanged() {
  // Set before the armed check, so that an announcement already waiting turns into a storing one.
  storePending_ = true;
  if (announce_.armed()) return;
  changed();
}

}  // namespace ups
