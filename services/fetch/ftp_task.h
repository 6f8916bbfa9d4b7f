// The FTP task: one control connection driven by a small command state
// machine, a data connection opened passively (PASV, EPSV for IPv6) with a
// fallback to the active form (PORT, EPRT), one file per task, downloads and
// uploads, binary or ASCII.
//
// Data goes only to and from the control connection's peer: the address of
// a 227 reply is replaced by the peer's, and in the active form a
// connection from another address is closed while the wait goes on. A
// transfer ends well only with both the end of the data and a 226 or 250
// reply.
#pragma once

#include <netinet/in.h>

#include "services/fetch/ftp_reply.h"
#include "services/fetch/netascii.h"
#include "services/fetch/task.h"

namespace fetch {

class FtpTask : public Get {
 public:
  enum State : unsigned {
    ST_USER = 0,
    ST_PASS = 1,
    ST_TYPE = 2,
    ST_PASV = 3,
    ST_PORT = 4,
    ST_RETR = 5,
    ST_STOR = 6,
    ST_RUNNING = 7,
    ST_COMPLETE = 8,
    ST_GREETING = 9,  // connected, waiting for the server's 220
  };

  FtpTask(zl::Handler* owner, TaskSpec&& spec);
  ~FtpTask() override;
  void start() override;

 protected:
  void cleanup() override;
  void pauseInput() override;
  void resumeInput() override;
  string timeoutText() const override;

 private:
  void connectControl();
  void enter(State s);
  void onControl(unsigned events);
  void readReplies();
  void handleReply(unsigned code, const string& line);
  void watchControl();
  bool openPassive(unsigned port);
  void onPassiveConnected(unsigned events);
  bool openListen();
  void onListen();
  void startData();
  void onData(unsigned events);
  void downloadSome();
  void uploadSome();
  void dataEnded();
  void closeData();
  void maybeFinish();
  string remotePath() const;

  int ctl_ = -1;
  int data_ = -1;
  int listen_ = -1;
  bool v4_ = true;
  bool connected_ = false;
  unsigned state_ = ST_GREETING;
  string out_;
  unsigned outPos_ = 0;
  FtpReplyReader reader_;
  string portArg_;
  unsigned devPost_ = 0xffffffffu;
  unsigned linkDevice_ = 0;
  sockaddr_in6 server_{};
  bool dataConnecting_ = false;
  bool got150_ = false;
  bool got226_ = false;
  bool dataDone_ = false;
  bool sending_ = false;
  string pending_;  // converted upload bytes not yet sent
  unsigned pendingPos_ = 0;
  NetasciiDecoder decoder_;
};

}  // namespace fetch
