/*
 * Keeps the main settings as a keyed record and vets new values before passing their store
 * interval on.
 */
#include "services/graphing/main_conf.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"

namespace graphing {

namespace {

const zl::u32_id K_INTERVAL(1), K_STAMP(2), K_REFRESH(4);

}  // namespace

// An unknown code gives 0, which check() takes as invalid.
unsigned storeIntervalTicks(uint32_t code) {
  switch (code) {
    case 1: return 30000;
    case 2: return 360000;
    case 3: return 8640000;
  }
  return 0;
}

void MainSettings::save(zl::message& msg, unsigned) const {
  msg.set(K_INTERVAL, storeInterval);
  msg.set(K_STAMP, clockStamp);
  msg.set(K_REFRESH, pageRefresh);
}

// A key absent from the record leaves its field as it was.
void MainSettings::load(const zl::message& msg, unsigned) {
  storeInterval = msg.get(K_INTERVAL, storeInterval);
  clockStamp = msg.get(K_STAMP, clockStamp);
  pageRefresh = msg.get(K_REFRESH, pageRefresh);
}

MainConfBox::MainConfBox() : AHolder("/zelu/store/graphing/conf/main") {}

void MainConfBox::init() {
  cout << "MainConfBox::init()" << endl;
  AHolder::init();
}

zl::message MainConfBox::check(Object*, Object* now) {
  MainSettings* s = static_cast<MainSettings*>(now);
  // 86400 itself passes; 86401 is refused.
  if (s->pageRefresh > 86400) return zl::errorMsg(ERR_FAILED, "page refresh interval too long");
  if (!storeIntervalTicks(s->storeInterval)) return zl::errorMsg(ERR_FAILED, "not valid time interval");
  // Reached only when both tests pass, so refused settings never get to the callback; it receives
  // the code, 1 to 3, not the ticks.
  if (onInterval) onInterval(s->storeInterval);
  return zl::message();
}

zl::message MainConfBox::cmdUnknown(const zl::message& req, unsigned cmd) {
  cout << "MainConfBox::cmdUnknown()" << endl;
  return AHolder::cmdUnknown(req, cmd);
}

}  // namespace graphing
