// zl::FdHold: the loop's hold on the descriptor that came with a request
// (SYS_FD) while the request is handled. zl::takeFd (handler.h) hands it
// over; when the hold ends, a descriptor nobody took is closed.
//
// A holder that closed the descriptor itself is tolerated: the descriptor is
// closed only while its number still names the file that came.
#pragma once

#include <sys/types.h>

#include "platform/qmsg/message.h"

namespace zl {

class FdHold {
 public:
  explicit FdHold(const message& msg);
  ~FdHold();
  FdHold(const FdHold&) = delete;
  FdHold& operator=(const FdHold&) = delete;

 private:
  friend int takeFd(const message& msg);
  int fd_ = -1;  // -1: nothing held, or taken
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  FdHold* outer_ = nullptr;
};

}  // namespace zl
