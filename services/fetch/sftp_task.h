// The SFTP task: the transfer is carried out by the SSH service (bus
// service 8) through a pipe. The service writes (download) or reads
// (upload) an 8-byte size in the machine's byte order, then the data.
#pragma once

#include "services/fetch/task.h"

namespace fetch {

class SftpTask : public Get {
 public:
  SftpTask(zl::Handler* owner, TaskSpec&& spec);
  ~SftpTask() override;
  void start() override;

 protected:
  void cleanup() override;
  void pauseInput() override;
  void resumeInput() override;

 private:
  void onPipe(unsigned events);
  void readSome();
  void writeSome();
  void onReply(const zl::message& r);
  void armLate(const char* text);
  // The size and every byte of the file are written to the pipe.
  bool allSent() const;

  int pipe_ = -1;  // the end the task keeps
  unsigned post_ = 0xffffffffu;
  bool sizeKnown_ = false;
  bool sizeSent_ = false;
  bool eof_ = false;
  bool pendingIsSize_ = false;
  string pending_;
  unsigned pendingPos_ = 0;
  zl::Timer late_;
  string lateText_;
};

}  // namespace fetch
