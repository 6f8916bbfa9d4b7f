// Client-monitor handlers under test in this process's loop: the mirrors
// they read (the DHCP leases [23,1], the client entries, the interfaces
// [20,0]), a client handler (50) that asks them, and their client lists
// by MAC. A test starts its stand-ins, then startLoop(), then adds its
// monitors and the client.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/qmsg/looper.h"
#include "services/brisconf/handlers/client_monitor.h"
#include "services/brisconf/tests/brisconf_env.h"

namespace bristest {

inline vector<unsigned char> mac(unsigned char last) { return vector<unsigned char>{2, 0, 0, 0, 0, last}; }

class ClientMonitorRig : public ::testing::Test {
 protected:
  // The loop after the runtime root (its bus socket lives there), then the
  // mirrors; the client entries are those of `entriesAt`.
  void startLoop(const vector<uint32_t>& entriesAt) {
    loop.reset(new zl::Looper);
    leases.bind({23, 1});
    entries.bind(entriesAt);
    ifaces.bind({20, 0});
  }
  // A monitor as `handler`; `allMirrors` false: the leases only.
  brisconf::ClientMonitor* addMonitor(unsigned handler, brisconf::ClientMonitor::Kind kind, bool allMirrors) {
    monitors.emplace_back(handler, std::unique_ptr<brisconf::ClientMonitor>(new brisconf::ClientMonitor(
                                       kind, &leases, allMirrors ? &entries : nullptr, allMirrors ? &ifaces : nullptr)));
    return monitors.back().second.get();
  }
  // The monitors as handlers, then the client.
  void addHandlers() {
    for (auto& m : monitors) loop->addHandler(m.first, m.second.get());
    loop->addHandler(50, &client);
  }
  void TearDown() override {
    loop->removeHandler(50);
    for (auto m = monitors.rbegin(); m != monitors.rend(); ++m) loop->removeHandler(m->first);
    monitors.clear();
    loop.reset();
  }
  zl::message ask(unsigned handler, uint32_t cmd, zl::message f = zl::message()) {
    f.set(SYS_TO, vector<uint32_t>{loop->service(), handler});
    f.set(SYS_CMD, cmd);
    if (!f.has(SYS_POLICY)) f.set(SYS_POLICY, 0xffffffffu);
    return client.exchangeMessage(f, 10000);
  }
  bool pump(std::function<bool()> pred, int ms = 10000) {
    return waitFor([&] {
      loop->runner().runOnce(5);
      return pred();
    }, ms);
  }
  vector<zl::message> list(unsigned handler) {
    zl::message r = ask(handler, CMD_GETALL);
    const vector<zl::message>* l = r.find(STD_LIST);
    return l ? *l : vector<zl::message>();
  }
  const zl::message* byMac(const vector<zl::message>& l, unsigned char last) {
    for (const zl::message& c : l) {
      vector<unsigned char> m = c.get(zl::raw_id(1), vector<unsigned char>());
      if (m.size() == 6 && m[5] == last) return &c;
    }
    return nullptr;
  }

  Env env;
  brisconf::ObjMap leases, entries, ifaces;
  std::unique_ptr<zl::Looper> loop;
  zl::Handler client;
  // By handler, in the order added.
  std::vector<std::pair<unsigned, std::unique_ptr<brisconf::ClientMonitor>>> monitors;
};

}  // namespace bristest
