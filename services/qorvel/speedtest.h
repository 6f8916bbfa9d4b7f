// Handler 2: speed tests. Each runs a ping phase against the server (the
// ping service [22]) and then four one-direction tests through the root
// handler's own commands (TCP receive, TCP transmit, UDP receive, UDP
// transmit), summarised as text (fields 70-78).
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/allocator.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"

namespace qorvel {

class SpeedTestHandler;

class SpeedTest {
 public:
  SpeedTest(SpeedTestHandler& owner, uint32_t id, const zl::message& req);
  ~SpeedTest();
  uint32_t id() const { return id_; }
  void begin();
  zl::message summary();
  uint32_t lastRead() const { return lastRead_; }

 private:
  struct PhaseResult {
    string error;
    uint64_t rate = 0;
    bool hasRate = false;
    unsigned localN = 0, localSum = 0, remoteN = 0, remoteSum = 0;
  };
  void sendPing();
  void onPing(unsigned reqId, const zl::message& rep);
  void nextPhase();
  void poll();
  void onStats(const zl::message& rep);
  void endPhase();
  zl::message root(uint32_t cmd);
  void cancelAll();

  SpeedTestHandler& owner_;
  uint32_t id_;
  uint32_t server4_ = 0;
  IPAddr6 server6_{};
  uint32_t iface_ = 0;
  string user_, password_;
  uint32_t duration_ = 10;
  uint32_t connections_ = 0;
  unsigned phase_ = 0;
  int rootTest_ = -1;
  unsigned rootPost_ = 0;
  vector<unsigned> pingPosts_;
  unsigned pingsSent_ = 0, replies_ = 0;
  uint32_t pingMin_ = 0xffffffffu, pingMax_ = 0;
  uint64_t pingSum_ = 0;
  int64_t prevPing_ = -1;
  uint32_t jitMin_ = 0xffffffffu, jitMax_ = 0;
  uint64_t jitSum_ = 0;
  PhaseResult results_[4];
  vector<string> notes_;
  uint32_t start_ = 0;
  uint32_t lastRead_ = 0;
  unsigned pingTimer_ = 0, phaseTimer_ = 0, pollTimer_ = 0, endTimer_ = 0;
  string prefix_;
};

class SpeedTestHandler : public zl::Handler {
 public:
  SpeedTestHandler();
  ~SpeedTestHandler() override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  void sweep();
  void remove(uint32_t id);

  zl::Allocator ids_;
  vector<SpeedTest*> tests_;
  unsigned sweepTimer_ = 0;
};

// Rates and times in the summary's text form: "12.5M", "1.2m".
string num2unit(double v, int precision);

}  // namespace qorvel
