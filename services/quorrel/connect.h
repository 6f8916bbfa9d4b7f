// ConnectSrc: keeps one outgoing connection to the address of the item's
// `connect` prefix, port 54321, trying again 10 s after a failed attempt or
// a connection that lasted less than 10 s.
#pragma once

#include "platform/qbox/cfgman.h"
#include "platform/qmsg/runner.h"
#include "services/quorrel/conn.h"

class ConnectSrc : public ConnSource {
 public:
  enum State { NONE = 0, CONNECT = 1, OK = 2, THROTTLED = 3, FAILED = 4 };

  ConnectSrc(CfgItem* item, Identity* id);  // takes a reference of id
  ~ConnectSrc() override;

  bool keep(CfgItem* item, const Identity* id) override;
  void start() override;
  void kill() override;
  void disconnected(Conn* c, const string& reason) override;
  vector<string> requests() const override;

  State state() const { return state_; }

 private:
  void attempt();
  void onConnect();
  void throttle();
  void closeSocket();

  CfgItem* item_;
  Identity* id_;
  Prfx prefix_;
  unsigned char peerKey_[32] = {};
  unsigned cert_ = 0;
  State state_ = NONE;
  zl::Timer throttle_;
  int fd_ = -1;
  bool watched_ = false;
  uint32_t startTime_ = 0;
  Conn* conn_ = nullptr;
};
