/*
 * Samples processor, memory and disk use and the voltage and temperature sensors, by default every
 * 300 s, and answers queries for the recorded history. Each sampler runs on a timer that sends a
 * request; the reply adds samples to the items and marks them dirty, and a later flush writes the
 * dirty ones that are to be stored. In both samplers state_ is 1 while running and 2 when stopped,
 * and rule changes move it. Timers count ticks of 1/100 s, while uptimes are in seconds.
 */
#include "services/graphing/system_src.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/graphing/clock.h"
#include "services/graphing/data_reply.h"
#include "services/graphing/keys.h"
#include "services/graphing/process.h"

namespace graphing {

namespace {

const zl::u32_id U_CPU(6), U_MEM_TOTAL(2), U_MEM_FREE(3), U_DISK_TOTAL(10), U_DISK_FREE(11);
const uint32_t KIB = 1024;
const uint32_t SENSOR_LIMIT = 100000;

bool usedOf(const zl::message& r, zl::u32_id totalKey, zl::u32_id freeKey, uint32_t& total, uint32_t& used) {
  total = r.get(totalKey, 0u);
  uint32_t free = r.get(freeKey, 0u);
  // The unsigned subtraction below would wrap. A total of 1000 with 400 free gives 600 used; if
  // both keys are absent, the result is a valid 0. total is filled in even on failure.
  if (free > total) return false;  // nonsense: no sample
  used = total - free;
  return true;
}

Record one(uint32_t v) { return Record{0, {v, 0, 0, 0}}; }

}  // namespace

Usage parseUsage(const zl::message& r) {
  Usage u;
  u.cpu = r.get(U_CPU, 0u);
  u.memValid = usedOf(r, U_MEM_TOTAL, U_MEM_FREE, u.memTotal, u.memUsed);
  u.diskValid = usedOf(r, U_DISK_TOTAL, U_DISK_FREE, u.diskTotal, u.diskUsed);
  // An answer with every figure at zero counts as no answer. An idle processor at 0 still passes
  // as long as a memory or disk figure is present.
  u.ok = u.cpu || u.memTotal || u.memUsed || u.diskTotal || u.diskUsed;
  return u;
}

// --- CounterObject ----------------------------------------------------------------

void CounterObject::save(zl::message& msg, unsigned flags) const {
  if (flags & SAVE_STORE) {
    item.save(msg);
  } else {
    // Outside the store just the two times are given; the samples themselves are read with the
    // ring commands.
    msg.set(K_STORE_WALL, uint32_t(item.wallTime));
    msg.set(K_STORE_UP, uint32_t(item.upTime));
  }
  if (item.kind() == EntryKind::Counter) msg.set(K_TOTAL, total);
}

void CounterObject::load(const zl::message& msg, unsigned flags) {
  // Loads from elsewhere are ignored, so the history and total change through the store or the
  // sampler.
  if (!(flags & LOAD_STORE)) return;
  // Without a day ring in the stored record the item keeps its fresh state.
  if (msg.has(storeRingKey(RING_DAY))) item.load(msg);
  total = msg.get(K_TOTAL, total);
}

// --- CMDataCircle -------------------------------------------------------------------

CpuMemTable::CpuMemTable(RuleTable& rules) : AMap("/zelu/store/graphing/store/cpumem", 1, 3), rules_(rules) {
  // Samples set just the dirty flag; writing is left to markStored and flush, which keeps store
  // traffic to the flush interval.
  setAutoStore(false);
  updateTimer_.setCallback([this] { update(); });
  retryTimer_.setCallback([this] { startUpdates(); });
}

// Set, add and remove are refused because the sampler relies on fixed ids: 1 processor, 2 memory,
// 3 disk.
zl::message CpuMemTable::cmdSetObj(const zl::message&) { return zl::errorMsg(ERR_NOTIMP, ""); }
zl::message CpuMemTable::cmdAddObj(const zl::message&) { return zl::errorMsg(ERR_NOTIMP, ""); }
zl::message CpuMemTable::cmdRemoveObj(const zl::message&) { return zl::errorMsg(ERR_NOTIMP, ""); }

void CpuMemTable::init() {
  cout << "CMDataCircle::init() " << timeText() << endl;
  AMap::init();
  loaded_ = true;
  // A store that restored nothing gets the three fixed objects here.
  if (!count())
    for (unsigned id = 1; id <= 3; ++id) addWithId(new CounterObject(), id, false);
  if (!rules_.enabledCount()) {
    cout << "CPU/Memory usage not wanted now" << endl;
    markStored(false);
    state_ = 2;
    return;
  }
  markStored(rules_.enabledCount(true) > 0);
  CounterObject* cpu = itemAt(1);
  int64_t since = int64_t(uptimeNow()) - cpu->item.upTime;
  // A last sample older than 299 s, or none at all, is due now; otherwise the next update comes
  // after 7500 ticks (75 s).
  if (since > 299 || cpu->item.ring(RING_DAY)->empty())
    update();
  else
    updateTimer_.start(7500);
  state_ = 1;
  // Fetches the memory and disk totals without recording a sample, so it can run before the clock
  // has been checked.
  requestUsage(false);
}

void CpuMemTable::markStored(bool on) {
  if (on) cout << "CMDataCircle::storeStats(), size = " << count() << endl;
  else cout << "CMDataCircle::clearStore()" << endl;
  for (Object* o : objects()) {
    CounterObject* c = static_cast<CounterObject*>(o);
    // Objects already in the wanted state are skipped, so a repeated call does not write them
    // again.
    if (c->stored == on) continue;
    c->stored = on;
    if (on)
      storeObj(c);
    else
      unstoreObj(c);
  }
}

bool CpuMemTable::stored() const {
  for (Object* o : objects())
    if (static_cast<CounterObject*>(o)->stored) return true;
  return false;
}

void CpuMemTable::markChanged(CounterObject* o) { o->dirty = true; }

void CpuMemTable::flush() {
  for (Object* o : objects()) {
    CounterObject* c = static_cast<CounterObject*>(o);
    if (c->dirty && c->stored) storeObj(c);
    // Cleared for unstored objects too. Nothing is lost by that, since markStored(true) later
    // writes the object as a whole.
    c->dirty = false;
  }
  flushStore();
}

void CpuMemTable::startUpdates() {
  // Tries again every 1000 ticks (10 s) until init has run.
  if (!loaded_) {
    retryTimer_.start(1000);
    return;
  }
  if (state_ == 1) return;
  CounterObject* cpu = itemAt(1);
  int32_t now = uptimeNow();
  int32_t last = cpu ? cpu->item.upTime : 0;
  cout << "CMDataCircle::startUpdates(thisjiff = " << now << ", obj->lastjiffies = " << last << ")" << endl;
  bool never = !cpu || cpu->item.ring(RING_DAY)->empty();
  int64_t since = int64_t(now) - last;
  bool first = !started_;
  started_ = true;
  state_ = 1;
  process().samplersChanged();
  // An uptime equal to or ahead of now gives no usable distance, so it is treated like an overdue
  // sample.
  if (never || since < 1 || since > 299) {
    update();
    return;
  }
  // Here since lies in 1 to 299, so the delay is positive. With 120 s gone it is 180 * 100 = 18000
  // ticks, which keeps the 300 s rhythm; the first start waits 75 s whatever the age.
  updateTimer_.start(unsigned(first ? 75 : 300 - since) * 100);
}

void CpuMemTable::stopUpdates() {
  updateTimer_.stop();
  // A pending retry would otherwise start the sampler again.
  retryTimer_.stop();
  state_ = 2;
  process().samplersChanged();
}

void CpuMemTable::restart() {
  if (!rules_.enabledCount()) return;
  // startUpdates returns at once in state 1, so a running sampler has to be stopped first to
  // recompute its delay.
  if (state_ == 1) stopUpdates();
  startUpdates();
}

void CpuMemTable::rebaseAll(int32_t nowUp, int32_t nowWall) {
  for (Object* o : objects()) static_cast<CounterObject*>(o)->item.rebase(nowUp, nowWall);
}

void CpuMemTable::update() {
  cout << "\t\t\t\tCPU/MEM UPDATE " << timeText() << endl;
  process().refreshClock();
  // Armed before the test below, so the cycle goes on while recording is still off.
  updateTimer_.start(30000);
  if (rules_.enabledCount() && recordingEnabled()) requestUsage(true);
}

void CpuMemTable::requestUsage(bool sample) {
  zl::message m;
  m.set(SYS_TO, vector<unsigned>{24, 2});
  m.set(SYS_CMD, uint32_t(CMD_GET));
  m.set(STD_FLAGS, 5u);
  // Samples carry the uptime at which the request was sent, so a slow reply does not shift them.
  // The wall time is read when the reply arrives.
  int32_t t = uptimeNow();
  postMessage(m, REQUEST_TIMEOUT_MS, [this, sample, t](const zl::message& reply) {
    if (zl::isError(reply)) {
      cout << "getUsage() error: " << zl::getError(reply) << endl;
      return;
    }
    Usage u = parseUsage(reply);
    if (!u.ok) return;
    CounterObject* cpu = itemAt(1);
    CounterObject* mem = itemAt(2);
    CounterObject* disk = itemAt(3);
    if (!cpu || !mem || !disk) return;
    // Totals are updated even when no sample is wanted; an invalid pair leaves the previous total
    // in place.
    if (u.memValid) mem->total = u.memTotal;
    if (u.diskValid) disk->total = u.diskTotal;
    if (!sample) return;
    int32_t wall = wallNow();
    // addSample's result decides whether the object becomes dirty, so flush can pass over the
    // others.
    if (cpu->item.addSample(t, one(u.cpu), wall)) markChanged(cpu);
    if (u.memValid && mem->item.addSample(t, one(u.memUsed), wall)) markChanged(mem);
    if (u.diskValid && disk->item.addSample(t, one(u.diskUsed), wall)) markChanged(disk);
  });
}

void CpuMemTable::rulesChanged(const RuleObject*, const RuleObject* after) {
  bool wantStore = rules_.enabledCount(true) > 0;
  // Compared first, so a rule change that leaves storing as it was does not touch the store.
  if (wantStore != stored()) markStored(wantStore);
  if (!rules_.enabledCount()) {
    if (state_ == 1) stopUpdates();
    return;
  }
  if (state_ != 1) {
    startUpdates();
    return;
  }
  // after is null when a rule was removed, which needs no new sample. An added or changed rule
  // gets one at once, and update restarts the 300 s period.
  if (after) update();
}

zl::message CpuMemTable::access(const zl::message& req) const {
  return codeReply(K_ACCESS, rules_.allows(clientOf(req)) ? R_ALLOWED : R_NO_ACCESS);
}

zl::message CpuMemTable::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd < C_CPU_RING || cmd > C_DISK_STATS) return AMap::cmdUnknown(req, cmd);
  // The commands come in pairs, ring then statistics, in id order. An offset of 3 gives id 1 + 3 /
  // 2 = 2, and being odd means the statistics of memory.
  unsigned id = 1 + (cmd - C_CPU_RING) / 2;
  bool ring = (cmd - C_CPU_RING) % 2 == 0;
  CounterObject* o = itemAt(id);
  zl::u32_id code = ring ? K_RING_COUNT : K_STAT_STATUS;
  if (!o) return codeReply(code, R_NO_OBJECT);
  if (!rules_.allows(clientOf(req))) return codeReply(code, R_NO_ACCESS);
  uint32_t unit = id == 1 ? U_PERCENT : U_BYTES;
  zl::message m = ring ? ringReply(o->item, req.get(K_RING_INDEX, 0u), unit)
                       : statsReply(o->item, unit, vector<string>{""}, vector<string>{""});
  // Memory and disk replies also carry the total and the factor 1024 for their byte unit. The
  // processor has neither, and a reply for a bad ring index stays bare.
  if (id != 1 && !(ring && m.get(K_RING_COUNT, 0u) == R_BAD_RING)) {
    m.set(K_TOTAL, o->total);
    m.set(K_SCALE, KIB);
  }
  return m;
}

// --- health holders -------------------------------------------------------------------

HealthHolder::HealthHolder(EntryKind kind, const char* path, const char* name)
    : AHolder(path), kind_(kind), name_(name) {
  setAutoStore(false);
}

void HealthHolder::init() {
  AHolder::init();
  loaded_ = true;
}

zl::message HealthHolder::cmdSet(const zl::message&) { return zl::errorMsg(ERR_NOTIMP, ""); }

void HealthHolder::flush() {
  // changed(true) is reserved for stored objects. The flag is dropped either way, as storeStats
  // signals the object again when storing is turned on.
  if (obj() && obj()->dirty && obj()->stored) changed(true);
  if (obj()) obj()->dirty = false;
  flushStore();
}

zl::message HealthHolder::cmdUnknown(const zl::message& req, unsigned cmd) {
  bool volt = kind_ == EntryKind::Volt;
  unsigned ringCmd = volt ? C_VOLT_RING : C_TEMP_RING;
  // The statistics command directly follows the ring command of the same holder.
  if (cmd != ringCmd && cmd != ringCmd + 1) {
    cout << name_ << "::cmdUnknown(m, " << cmd << ") : " << timeText() << endl;
    return AHolder::cmdUnknown(req, cmd);
  }
  bool ring = cmd == ringCmd;
  // A missing object or an unset access function gets the same answer as a refused client.
  if (!obj() || !allowed || !allowed(clientOf(req)))
    return codeReply(ring ? K_RING_COUNT : K_STAT_STATUS, R_NO_ACCESS);
  uint32_t unit = volt ? U_VOLTS : U_DEGREES;
  if (ring) return ringReply(item(), req.get(K_RING_INDEX, 0u), unit);
  // The labels must keep the order in which onHealth fills the record: values 0 to 3 here, 4 to 6
  // for the temperatures.
  if (volt)
    return statsReply(item(), unit, vector<string>{"Core", "3.3V", "5V", "12V"},
                      vector<string>{"Core voltage", "3.3V", "5V", "12V"});
  return statsReply(item(), unit, vector<string>{"lm87", "Cpu", "Board"},
                    vector<string>{"lm87 temperature", "CPU temperature", "Board temperature"});
}

// --- VoltTempStorage --------------------------------------------------------------------

VoltTempStorage::VoltTempStorage(RuleTable& rules, HealthHolder& volt, HealthHolder& temp)
    : rules_(rules), volt_(volt), temp_(temp) {
  timer_.setCallback([this] { getHealth(); });
  retryTimer_.setCallback([this] { startUpdates(); });
}

void VoltTempStorage::storeStats() {
  for (HealthHolder* h : {&volt_, &temp_}) {
    // Holders already stored are skipped, so repeated rule changes do not signal them again.
    if (!h->obj() || h->obj()->stored) continue;
    h->obj()->stored = true;
    h->changed(true);
  }
}

void VoltTempStorage::clearStore() {
  for (HealthHolder* h : {&volt_, &temp_}) {
    if (h->obj()) h->obj()->stored = false;
    // Empties the store but leaves the history in memory, so the graphs keep their data.
    h->store().clear();
  }
}

void VoltTempStorage::init() {
  cout << "VoltTempStorage::init() " << timeText() << endl;
  if (!rules_.enabledCount()) {
    cout << "Health status not wanted now" << endl;
    state_ = 2;
    return;
  }
  if (rules_.enabledCount(true))
    storeStats();
  else
    clearStore();
  // onHealth samples both holders together, so the voltage item's time stands for the temperatures
  // as well.
  CircleItem& v = volt_.item();
  int64_t since = int64_t(uptimeNow()) - v.upTime;
  bool restored = !v.ring(RING_DAY)->empty() || v.upTime != 0;
  // A fresh item, or one sampled within 299 s, waits 22500 ticks (225 s). A restored item with an
  // older time or an empty day ring is sampled as soon as the loop runs.
  if (!restored || (since <= 299 && !v.ring(RING_DAY)->empty()))
    timer_.start(22500);
  else
    timer_.start(0);
  // With this set, the restart after the clock check waits the rest of the 300 s instead of the
  // fixed first delay.
  started_ = true;
  state_ = 1;
}

void VoltTempStorage::startUpdates() {
  cout << "VoltTempStorage::startUpdates() " << timeText() << endl;
  // Both stores must be loaded, since one reply feeds the two of them.
  if (!volt_.loaded() || !temp_.loaded()) {
    cout << "store not loaded. waiting 10 seconds..." << endl;
    retryTimer_.start(1000);
    return;
  }
  if (state_ == 1) return;
  int64_t since = int64_t(uptimeNow()) - volt_.item().upTime;
  bool never = volt_.item().ring(RING_DAY)->empty();
  bool first = !started_;
  started_ = true;
  state_ = 1;
  process().samplersChanged();
  if (never || since < 1 || since > 299) {
    timer_.start(0);
    return;
  }
  // With 100 s gone the wait is 200 * 100 = 20000 ticks; a first start takes 225 s instead.
  timer_.start(unsigned(first ? 225 : 300 - since) * 100);
}

void VoltTempStorage::stopUpdates() {
  cout << "VoltTempStorage::stopUpdates() " << timeText() << endl;
  if (state_ == 1) {
    cout << "removing timer..." << endl;
    timer_.stop();
  }
  retryTimer_.stop();
  state_ = 2;
  process().samplersChanged();
}

void VoltTempStorage::getHealth() {
  cout << "\t\t\t\tHEALTH UPDATE " << timeText() << endl;
  // Returns without arming the timer, so sampling ends until startUpdates is called.
  if (!sensors_) {
    cout << "No health sensors found. HEALTH UPDATES STOPPED." << endl;
    state_ = 2;
    process().samplersChanged();
    return;
  }
  // Armed ahead of the checks, so sampling picks up by itself once recording is on.
  timer_.start(30000);
  if (!recordingEnabled()) return;
  process().refreshClock();
  if (!rules_.enabledCount()) return;
  zl::message m;
  m.set(SYS_TO, vector<unsigned>{24, 14});
  m.set(SYS_CMD, uint32_t(CMD_GET));
  postMessage(m, REQUEST_TIMEOUT_MS, [this](const zl::message& reply) { onHealth(reply); });
}

void VoltTempStorage::onHealth(const zl::message& reply) {
  uint32_t v[7] = {0};
  bool data = false;
  if (zl::isError(reply)) {
    cout << "getHealth() error: " << zl::getError(reply) << endl;
  } else {
    for (unsigned i = 0; i < 7; ++i) {
      v[i] = reply.get(zl::u32_id(i + 1), 0u);
      // A reading of 100000 is kept, 100001 becomes 0. The other sensors of the same reply are
      // still used.
      if (v[i] > SENSOR_LIMIT) {
        cout << "getHealth() warning: res[" << i << "]" << " = " << v[i] << ". set to 0" << endl;
        v[i] = 0;
      }
      data |= v[i] != 0;
    }
    if (!data) cout << "getHealt() WARNING - all parameters are zero!" << endl;
  }
  // One nonzero sensor is enough to record the whole set, zeros included.
  if (data) {
    int32_t t = uptimeNow(), wall = wallNow();
    if (volt_.item().addSample(t, Record{0, {v[0], v[1], v[2], v[3]}}, wall)) volt_.markChanged();
    if (temp_.item().addSample(t, Record{0, {v[4], v[5], v[6], 0}}, wall)) temp_.markChanged();
    return;
  }
  // With history in both holders, the regular 300 s timer is left to try again; otherwise the
  // retry comes after 6000 ticks (60 s).
  if (!volt_.item().ring(RING_DAY)->empty() && !temp_.item().ring(RING_DAY)->empty()) {
    cout << "getHealth() returned false" << endl;
    return;
  }
  cout << "getHealth() returned false" << endl;
  timer_.start(6000);  // nothing recorded yet: try again sooner
}

void VoltTempStorage::rulesChanged(const RuleObject*, const RuleObject*) {
  unsigned stored = rules_.enabledCount(true);
  // The stored flags follow the rules even while sampling is stopped. A running sampler keeps its
  // rhythm, and a rule change takes no extra sample.
  if (!stored)
    clearStore();
  else
    storeStats();
  if (!rules_.enabledCount()) {
    if (state_ == 1) stopUpdates();
    return;
  }
  if (state_ != 1 && sensors_) startUpdates();
}

zl::message VoltTempStorage::access(const zl::message& req) const {
  // The same condition that Service gives the two holders as their access function; the two must
  // agree, or a client could be told of graphs it is then refused.
  bool ok = sensors_ && rules_.allows(clientOf(req));
  return codeReply(K_ACCESS, ok ? R_ALLOWED : R_NO_ACCESS);
}

}  // namespace graphing
