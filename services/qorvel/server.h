// Handler 1: the bandwidth-test server. Its settings (record 1 of
// /zelu/store/bserv: 1 enabled, 2 authentication, 3 UDP base port, 5 most
// connections), the listener on TCP port 2000 and the table of server
// connections (ids 1..10000), each a control connection negotiating a test
// (server_conn.cpp) and then its running test.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/allocator.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/table_core.h"
#include "services/qorvel/proto.h"
#include "services/qorvel/test_helper.h"

namespace qorvel {

class ServerHandler;

struct ServerSettings {
  bool enabled = true;
  bool auth = true;
  uint32_t udpBase = 2000;
  uint32_t maxConns = 100;
};

// One accepted connection.
class ServerConn {
 public:
  enum State { READ_COMMAND, READ_ECSRP1, WAIT_USERS, READ_ECSRP2, WAIT_RELATED, WAIT_UDP, RUNNING, DONE };

  ServerConn(ServerHandler& owner, uint32_t id, int fd, const sockaddr_storage& peer, bool auth);
  ~ServerConn();

  uint32_t id() const { return id_; }
  State state() const { return state_; }
  TestHelper& test() { return test_; }
  bool samePeer(const ServerConn& o) const;
  // Adds a related connection's socket; starts the test when it was the last.
  bool addRelated(int fd);
  bool wantsRelated() const;
  // Gives up the socket without closing it (a related connection that joined a test).
  int releaseSocket();
  // Sends the hello word and starts reading.
  bool begin();

 private:
  void onReadable();
  bool sendAll(const void* p, size_t n);
  void onCommand(const unsigned char* cmd);
  void onRelated(uint32_t ctl);
  void acceptTest();
  void authGenChal(const vector<unsigned char>& clientMsg);
  void authVerify(const vector<unsigned char>& clientMsg);
  void fail(const char* why);
  void startTest();

  ServerHandler& owner_;
  uint32_t id_;
  int fd_;
  bool auth_;
  State state_ = READ_COMMAND;
  vector<unsigned char> in_;
  string srpUser_;
  vector<unsigned char> srpServerMsg_;
  unsigned post_ = 0;
  unsigned timer_ = 0;
  unsigned related_ = 0;
  TestHelper test_;
};

class ServerHandler : public zl::TableCore {
 public:
  ServerHandler();
  ~ServerHandler() override;

  // Start-up: the store record and the listener.
  void init();
  const ServerSettings& settings() const { return set_; }

  zl::message cmdGet(const zl::message& req) override;
  zl::message cmdSet(const zl::message& req) override;
  zl::message cmdGetObj(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;
  zl::message getObject(unsigned id) override;
  void notifyChange(unsigned id, bool removed = false) override;

  // Removes a connection (logged, id freed, processes stopped, notified).
  void removeConn(uint32_t id);
  // The reaper of SIGCHLD: removes the connections whose worker ended.
  void reap();
  // A negotiating test that a related connection from `from` may join.
  ServerConn* relatedTarget(uint32_t id, const ServerConn& from);
  void running(uint32_t id);
  static zl::message settingsMessage(const ServerSettings& s);

 private:
  void apply(const ServerSettings& next);
  void openListener();
  void closeListener();
  bool tryBind();
  void onAccept();
  void pauseAccept();
  void notifyTick();
  void bury(ServerConn* c);

  ServerSettings set_;
  zl::Allocator ids_;
  vector<ServerConn*> conns_;  // sorted by id
  vector<ServerConn*> graveyard_;
  unsigned buryTimer_ = 0;
  int listenFd_ = -1;
  bool listen6_ = false;
  unsigned bindTimer_ = 0;
  unsigned pauseTimer_ = 0;
  unsigned notifyTimer_ = 0;
};

}  // namespace qorvel
