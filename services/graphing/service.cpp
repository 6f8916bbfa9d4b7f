/*
 * Ties the rule tables, samplers and stores of the process together and runs them in one loop.
 * Rule changes reach the samplers through hooks, and the samplers call back through the Process
 * interface to refresh the clock stamp or report a changed state. Loading comes first, then the
 * clock check; passing it rebases the histories and turns recording on. From then on a timer
 * flushes changed histories, with times counted in ticks of 1/100 s.
 */
#include "services/graphing/service.h"

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "services/graphing/asset_servlet.h"
#include "services/graphing/clock.h"
#include "services/graphing/keys.h"

namespace graphing {

namespace {

// Checks one to nine each wait 3000 ticks (30 s) for a better clock; the tenth goes ahead
// regardless, about 270 s after the first.
const unsigned CLOCK_TRIES = 10;

}  // namespace

// The samplers take references to the rule tables, and health_ to volt_ and temp_, so the member
// order in the class must keep those declared first.
Service::Service()
    : loop_(new Loop(*this)),
      qconf_(RuleKind::Queue, "/zelu/store/graphing/conf/queues", "QConfBox::init()"),
      iconf_(RuleKind::Iface, "/zelu/store/graphing/conf/ifaces", "IConfBox::init()"),
      cmconf_(RuleKind::CpuMem, "/zelu/store/graphing/conf/cpumem", "CMConfBox::init()"),
      vtconf_(RuleKind::Health, "/zelu/store/graphing/conf/health", "VTConfBox::init()"),
      queues_(qconf_),
      ifaces_(iconf_),
      cpumem_(cmconf_),
      volt_(EntryKind::Volt, "/zelu/store/graphing/store/volt", "VTDataCircle"),
      temp_(EntryKind::Temp, "/zelu/store/graphing/store/temp", "TMPDataCircle"),
      health_(vtconf_, volt_, temp_),
      confBox_(dataBox_) {
  lastStore_ = uptimeNow();
  setProcess(this);
  storeTimer_.setCallback([this] { writeChangesToStore(); });
  clockTimer_.setCallback([this] { clockCheck(); });
  main_.onInterval = [this](uint32_t code) { applyInterval(code); };

  // A hook runs once its table holds the new state, so a sampler can count the enabled rules again
  // instead of working out the difference.
  qconf_.setHook([this](const RuleObject* b, const RuleObject* a) { queues_.rulesChanged(b, a); });
  iconf_.setHook([this](const RuleObject* b, const RuleObject* a) { ifaces_.rulesChanged(b, a); });
  cmconf_.setHook([this](const RuleObject* b, const RuleObject* a) { cpumem_.rulesChanged(b, a); });
  vtconf_.setHook([this](const RuleObject* b, const RuleObject* a) { health_.rulesChanged(b, a); });
  // The AMap:: qualifier skips RuleTable's own override, which could otherwise lead an unknown
  // command back into this callback.
  qconf_.setCommand([this](const zl::message& req, unsigned cmd) {
    return cmd == C_QUEUE_NAMES ? queues_.nameList(req) : qconf_.AMap::cmdUnknown(req, cmd);
  });
  iconf_.setCommand([this](const zl::message& req, unsigned cmd) {
    return cmd == C_IFACE_NAMES ? ifaces_.nameList(req) : iconf_.AMap::cmdUnknown(req, cmd);
  });
  cmconf_.setCommand([this](const zl::message& req, unsigned cmd) {
    return cmd == C_CM_ACCESS ? cpumem_.access(req) : cmconf_.AMap::cmdUnknown(req, cmd);
  });
  vtconf_.setCommand([this](const zl::message& req, unsigned cmd) {
    return cmd == C_HEALTH_ACCESS ? health_.access(req) : vtconf_.AMap::cmdUnknown(req, cmd);
  });
  auto healthAllowed = [this](const IPAddr6& client) { return health_.sensors() && vtconf_.allows(client); };
  volt_.allowed = healthAllowed;
  temp_.allowed = healthAllowed;
}

// The handlers are members registered by address, so they leave the loop before it is deleted. The
// getHandler test covers a Service that was never run.
Service::~Service() {
  setProcess(nullptr);
  for (unsigned h : {H_MAIN, H_QUEUE_RULES, H_IFACE_RULES, H_CM_RULES, H_VT_RULES, H_QUEUE_DATA, H_IFACE_DATA,
                     H_CM_DATA, H_VOLT_DATA, H_TEMP_DATA, H_CONF_BOX, H_DATA_BOX})
    if (loop_->getHandler(h)) loop_->removeHandler(h);
  delete loop_;
}

void Service::Loop::cmdShutdown() {
  // Set before the flush, so that writeChangesToStore does not arm the timer again.
  s_.shuttingDown_ = true;
  s_.writeChangesToStore();
}

// The init order matters: the samplers count enabled rules while loading, so the rule tables come
// first, and health_ reads the items of volt_ and temp_, so it comes last. Returns when the loop
// ends.
int Service::run(zl::Handler* servlet) {
  cout << "[" << timeText() << "] Starting changed " << "Database Programm" << endl;
  loop_->addHandler(H_MAIN, &main_);
  loop_->addHandler(H_QUEUE_RULES, &qconf_);
  loop_->addHandler(H_IFACE_RULES, &iconf_);
  loop_->addHandler(H_CM_RULES, &cmconf_);
  loop_->addHandler(H_VT_RULES, &vtconf_);
  loop_->addHandler(H_QUEUE_DATA, &queues_);
  loop_->addHandler(H_IFACE_DATA, &ifaces_);
  loop_->addHandler(H_CM_DATA, &cpumem_);
  loop_->addHandler(H_VOLT_DATA, &volt_);
  loop_->addHandler(H_TEMP_DATA, &temp_);
  loop_->addHandler(H_CONF_BOX, &confBox_);
  loop_->addHandler(H_DATA_BOX, &dataBox_);

  dataBox_.init();
  confBox_.init();
  main_.init();  // its check applies the stored store interval
  qconf_.init();
  iconf_.init();
  cmconf_.init();
  vtconf_.init();
  health_.setSensors(true);
  cout << "HEALTH SENSORS FOUND!!" << endl;
  queues_.init();
  ifaces_.init();
  cpumem_.init();
  cout << "VTDataCircle::init()" << endl;
  volt_.init();
  cout << "TMPDataCircle::init()" << endl;
  temp_.init();
  health_.init();
  // Until this is set, flushes return at once and a new interval is merely remembered, so
  // half-loaded tables are not written.
  ready_ = true;
  // The flushes start with the process: a start that makes no new item
  // (every one restored) would otherwise queue its samples until shutdown.
  if (!storeTimer_.armed()) storeTimer_.start(intervalTicks_);

  clockCheck();
  // clockCheck may have put off its decision without reporting the samplers, so the leave delay is
  // set here in either case.
  samplersChanged();
  cout << "[" << timeText() << "] Running..." << endl;
  // The graph pages and the files they link.
  AssetServlet assets;
  if (servlet) {
    loop_->addHandler(H_SERVLET, servlet);
    loop_->addHandler(H_ASSETS, &assets);
  }
  int rc = loop_->run();
  // assets lives on this stack frame, so it must be unregistered before the return.
  if (servlet) {
    loop_->removeHandler(H_ASSETS);
    loop_->removeHandler(H_SERVLET);
  }
  return rc;
}

void Service::clockCheck() {
  cout << "checking global clock..." << endl;
  uint32_t stamp = main_.settings()->clockStamp;
  int32_t now = wallNow();
  cout << "stored time: " << stamp << ", this time: " << now << endl;
  ++clockTries_;
  // A clock behind the stored stamp has not been set yet. A stamp of 0 means there is nothing to
  // compare with and passes.
  if (stamp && uint32_t(now) < stamp) {
    if (clockTries_ < CLOCK_TRIES) {
      cout << " bad timer, setting timer for next check" << endl;
      clockTimer_.start(3000);
      return;
    }
    cout << " check limit exceeded" << endl;
  } else {
    cout << " clock ok" << endl;
  }
  clockChecked();
}

// Rebasing precedes setRecording, so no sample lands on the old time base. One pair of times
// serves every history, which keeps them aligned.
void Service::clockChecked() {
  int32_t up = uptimeNow(), wall = wallNow();
  queues_.rebaseAll(up, wall);
  ifaces_.rebaseAll(up, wall);
  cpumem_.rebaseAll(up, wall);
  if (health_.sensors()) {
    volt_.item().rebase(up, wall);
    temp_.item().rebase(up, wall);
  }
  setRecording(true);
  queues_.restart();
  ifaces_.restart();
  cpumem_.restart();
  if (health_.sensors() && vtconf_.enabledCount()) {
    if (health_.state() == 1) health_.stopUpdates();
    health_.startUpdates();
  }
  samplersChanged();
}

bool Service::anyStored() const {
  // VoltTempStorage switches the stored flag of both holders together, so volt_ answers for temp_
  // too.
  return queues_.anyStored() || ifaces_.anyStored() || cpumem_.stored() || (volt_.obj() && volt_.obj()->stored);
}

void Service::refreshClock() {
  // Before recording is on, the stamp must stay as loaded: overwriting it with a bad time would
  // make the next clockCheck pass.
  if (!recordingEnabled() || !main_.settings()) return;
  int64_t now = wallNow();
  MainSettings* s = main_.settings();
  int64_t diff = now - int64_t(s->clockStamp);
  // A clock set back counts as well, or the stamp would stay ahead of it. A difference of 299 s is
  // ignored, 300 s moves the stamp.
  if (diff < 0) diff = -diff;
  if (diff < 300) return;
  s->clockStamp = uint32_t(now);
  if (anyStored()) main_.changed(true);
}

void Service::writeChangesToStore() {
  if (!ready_) return;
  queues_.flush();
  ifaces_.flush();
  cpumem_.flush();
  volt_.flush();
  temp_.flush();
  // Restarting the timer makes a flush outside the schedule put off the next one by a full
  // interval.
  storeTimer_.stop();
  if (!shuttingDown_) storeTimer_.start(intervalTicks_);
  lastStore_ = uptimeNow();
}

// Time already waited counts towards the new interval: with 30000 ticks and a flush 100 s ago,
// 20000 remain. If the interval has already passed, the flush happens now and arms the timer
// itself. A code that gives 0 ticks changes nothing.
void Service::applyInterval(uint32_t code) {
  unsigned ticks = storeIntervalTicks(code);
  if (!ticks) return;
  intervalTicks_ = ticks;
  if (!ready_) return;  // the first flush arms the timer
  int64_t since = (int64_t(uptimeNow()) - lastStore_) * 100;
  if (since >= int64_t(ticks)) {
    writeChangesToStore();
    return;
  }
  storeTimer_.stop();
  storeTimer_.start(unsigned(ticks - since));
}

uint32_t Service::pageRefresh() const { return main_.settings() ? main_.settings()->pageRefresh : 300; }

void Service::samplersChanged() {
  // All four states are looked at, so one sampler stopping does not bring in the leave delay while
  // another still runs.
  bool running = queues_.state() == 1 || ifaces_.state() == 1 || cpumem_.state() == 1 || health_.state() == 1;
  loop_->setupLeave(running ? 0 : 1000);
}

}  // namespace graphing
