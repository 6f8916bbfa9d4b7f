// PortMan: the port table at [52,1] with channel acquire (command 1) and
// release (command 2), the release of a disconnected owner's channels, the
// ownership kept over a restart (permanent data), the start-up set-up
// fiber and the leave rule.
//
// Every bus request to the table runs in a fiber of its own: an acquire of a
// port that the set-up fiber has not reached yet waits for it (at most 5 s,
// so the caller's 6 s exchange gets its answer), and line changes yield to
// other requests.
//
// In-use flag: an acquire with field 26 marks its channels for release on
// the owner's disconnection and the port in use. The flag stays while any
// channel of the port is held by such an owner: a release, a disconnection
// or an acquire without field 26 never clears it under another holder.
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/amap.h"
#include "platform/qfiber/sync.h"
#include "services/portman/line_settings.h"
#include "services/portman/port.h"

namespace portman {

class PortMan : public AMap, public LineHooks {
 public:
  enum : unsigned { CMD_ACQUIRE = 1, CMD_RELEASE = 2 };

  PortMan();
  ~PortMan() override;

  // Start-up after the handler is registered: restores the stored ports
  // with the permanent data merged, reads the ports file, checks the ports
  // and starts the set-up fiber.
  void start();
  // The exit path: the set-up fiber stops.
  void stop();
  bool stopping() const { return stopping_; }

  // --- table hooks ---
  Object* createObject() override;
  void copyObject(Object* dst, const Object* src) override;
  zl::message checkRestore(Object* obj) override;
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;
  zl::message cmdSetObj(const zl::message& req) override;
  void handleCmd(const zl::message& msg, unsigned cmd) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  void cmdDisconnected(const zl::message& req) override;
  void loadPermData(const zl::message& data) override;
  void savePermData(zl::message& data) override;

  // --- line hooks ---
  void slowDevice(unsigned seconds) override;
  void yield() override;

  Port* port(unsigned id) const { return static_cast<Port*>(find(id)); }
  // The check of a set (also used by hot-plug): errors or an empty reply.
  zl::message doSet(Port* now, Port* old);
  // True while the port is queued for or under the set-up fiber.
  bool inSetup(unsigned id) const;
  // Re-evaluates whether the manager may leave.
  void evaluateLeave();

 private:
  zl::message acquire(const zl::message& req);
  zl::message release(const zl::message& req);
  void readPortsFile();
  void checkPorts();
  void queueSetup(const Port& copy);
  void unqueueSetup(unsigned id);
  void setupLoop();
  void cancelRegistration(Port* p);
  void recomputeInUse(Port* p);

  zl::message perm_;          // permanent data of the last run
  vector<Port*> queue_;       // copies waiting for the set-up fiber
  unsigned current_ = 0;      // id under set-up (0 = none)
  fb::Sync setupWake_;        // the set-up fiber waits here
  fb::Sync setupDone_;        // acquires waiting for a port's set-up
  bool setupRunning_ = false;
  bool stopping_ = false;
  bool slowSeen_ = false;
  int leaveAnswer_ = -1;      // last answer of the leave rule (-1: none yet)
  vector<uint32_t> setRequester_;  // SYS_FROM of the set being checked
};

// True when `path` names a device under `prefix` ("/dev/ttyUSB"), either as
// given or below the runtime root.
bool devicePathIs(const string& path, const char* prefix);

}  // namespace portman
