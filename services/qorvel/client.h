// The client side: the root handler of service 29 (commands 1 result, 2
// start, 3 stop) and its client tests, each a control connection to a
// remote server's port 2000 negotiating a test (client_conn.cpp) and then
// the test's workers.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qcrypt/ecsrp.h"
#include "platform/qmsg/allocator.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/message.h"
#include "services/qorvel/proto.h"
#include "services/qorvel/test_helper.h"

namespace qorvel {

class RootHandler;

struct ClientRequest {
  uint32_t server4 = 0;  // network order; 0 = IPv6 server
  IPAddr6 server6{};
  uint32_t ifindex = 0;
  bool tcp = false;
  uint32_t direction = DIR_RECV;
  string user;
  string password;  // never logged
  uint64_t localSpeed = 0, remoteSpeed = 0;
  uint32_t duration = 0;
  bool random = false;
  uint16_t localMin = 32768, localMax = 32768;
  uint16_t remoteMin = 32768, remoteMax = 32768;
  uint32_t connections = 1;
};

class ClientTest {
 public:
  enum State { CONNECTING, READ_HELLO, READ_METHOD, READ_MD5, READ_SRP1, READ_SRP2, READ_RESULT, READ_PORT, RELATED, RUNNING, ENDED };

  ClientTest(RootHandler& owner, uint32_t id, const ClientRequest& req);
  ~ClientTest();
  uint32_t id() const { return id_; }
  TestHelper& test() { return test_; }
  // Opens the control connection; false (status 2) when it cannot.
  bool begin();

 private:
  struct Extra {
    int fd = -1;
    bool negotiated = false;
  };
  void onEvent(unsigned flags);
  bool sendAll(const void* p, size_t n);
  void step();
  void end(uint32_t status, const char* why);
  void afterAuth(uint32_t word);
  void openExtras();
  void onExtra(int fd);
  void startTest();
  bool srpFrame(vector<unsigned char>* body);

  uint32_t id_;
  ClientRequest req_;
  int fd_ = -1;
  State state_ = CONNECTING;
  vector<unsigned char> in_;
  qcrypt::ECSRP* srp_ = nullptr;
  vector<Extra> extras_;
  uint32_t connId_ = 0;
  unsigned durationTimer_ = 0;
  TestHelper test_;
};

// The program's looper and root handler.
class RootHandler : public zl::Looper {
 public:
  RootHandler();
  ~RootHandler() override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  void removeTest(uint32_t id);
  ClientTest* find(uint32_t id);

 private:
  zl::message startTest(const zl::message& req);
  void sweep();

  zl::Allocator ids_;
  vector<ClientTest*> tests_;
  vector<ClientTest*> graveyard_;
  unsigned sweepTimer_ = 0;
  unsigned buryTimer_ = 0;
};

// Device-mode gate of the start commands: an error reply, or empty.
zl::message modeRefusal();

}  // namespace qorvel
