// The TFTP task: a download over UDP with the block-size option, in octet
// or netascii mode.
//
// Only the server's address is listened to: the first reply fixes the
// server's transfer port, and a packet from any other address or port gets
// error 5 "Unknown transfer ID" and is otherwise ignored. Block numbers
// compare modulo 65536, so a transfer past block 65535 goes on at 0. The
// read request is sent again after 1, 2 and 4 s without an answer, the last
// acknowledgement after each second of silence.
#pragma once

#include <netinet/in.h>

#include "services/fetch/netascii.h"
#include "services/fetch/task.h"

namespace fetch {

class TftpTask : public Get {
 public:
  TftpTask(zl::Handler* owner, TaskSpec&& spec);
  ~TftpTask() override;
  void start() override;

 protected:
  void cleanup() override;
  void pauseInput() override;
  void resumeInput() override;

 private:
  void onReadable();
  void handle(const char* buf, unsigned len);
  void sendToServer(const string& pkt);
  void sendTo(const sockaddr_in6& to, socklen_t len, const string& pkt);
  void fail(unsigned code, const string& text);
  void onRetry();
  void deliver(const char* data, unsigned len, bool last);

  int fd_ = -1;
  sockaddr_in6 server_{};
  socklen_t serverLen_ = 0;
  unsigned serverPort_ = 0;  // the transfer port, 0 until the first reply
  unsigned expected_ = 1;    // next block, modulo 65536
  unsigned blockSize_ = 512;
  bool gotReply_ = false;
  string request_;
  string lastAck_;
  unsigned retries_ = 0;
  zl::Timer retry_;
  NetasciiDecoder decoder_;
};

}  // namespace fetch
