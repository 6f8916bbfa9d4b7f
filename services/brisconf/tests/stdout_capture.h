// A capture of this process's standard output (the mirrors' and modules'
// prints), to check that no key reaches it.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "tests/support/files.h"

namespace bristest {

// Standard output goes to a file while this lives; text() reads it so far.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& file) : file_(file) {
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  std::string text() {
    fflush(stdout);
    return testsupport::readText(file_);
  }

 private:
  std::string file_;
  int saved_;
};

}  // namespace bristest
