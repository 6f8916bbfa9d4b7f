/*
 * Ties a descriptor and its heap-allocated buffer to the lifetime of a stream. Closing detaches
 * the buffer before the descriptor is released, because the system may reuse the number and a
 * buffer still holding it would touch another file.
 */
#include "core/fstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "core/string.h"

ifstream::ifstream(const char* path, unsigned) : fd_(::open(path, O_RDONLY)), fdbuf_(nullptr) {
  if (fd_ >= 0) fdbuf_ = new ifdstreambuf(fd_);
  init(fdbuf_);
}

ifstream::ifstream(ifstream&& o)
    : ios(static_cast<ios&&>(o)), istream(), fd_(o.fd_), fdbuf_(o.fdbuf_) {
  o.fd_ = -1;
  o.fdbuf_ = nullptr;
  // The ios move has already taken the buffer away from o, so clear adds badbit to the state it
  // had.
  o.clear(o.rdstate());
}

ifstream::~ifstream() {
  close();
  delete rdbuf();
}

void ifstream::close() {
  if (fd_ >= 0) {
    if (fdbuf_ && fdbuf_->fd() == fd_) fdbuf_->detach();
    ::close(fd_);
  }
  fd_ = -1;
}

ofstream::ofstream() : fd_(-1), fdbuf_(nullptr) { init(nullptr); }

ofstream::ofstream(const char* path, unsigned mode) : fd_(-1), fdbuf_(nullptr) {
  init(nullptr);
  open(path, mode);
}

ofstream::ofstream(const string& path, unsigned mode) : ofstream(path.c_str(), mode) {}

ofstream::ofstream(ofstream&& o)
    : ios(static_cast<ios&&>(o)), ostream(), fd_(o.fd_), fdbuf_(o.fdbuf_) {
  o.fd_ = -1;
  o.fdbuf_ = nullptr;
  o.clear(o.rdstate());
}

ofstream::~ofstream() {
  close();
  delete rdbuf();
}

void ofstream::open(const char* path, unsigned mode) {
  if (fd_ >= 0) close();
  // Uninstalls the old buffer before deleting it; close has detached it by then, so its destructor
  // writes nothing.
  delete rdbuf(nullptr);
  fdbuf_ = nullptr;
  int flags = O_WRONLY | O_CREAT | ((mode & ios::app) ? O_APPEND : O_TRUNC);
  fd_ = ::open(path, flags, 0666);
  if (fd_ < 0) {
    clear(badbit);
    return;
  }
  fdbuf_ = new ofdstreambuf(fd_);
  init(fdbuf_);
}

void ofstream::close() {
  if (fd_ < 0) return;
  if (good()) flush();
  else if (fdbuf_) fdbuf_->sync();
  if (fdbuf_ && fdbuf_->fd() == fd_) fdbuf_->detach();
  ::close(fd_);
  fd_ = -1;
}
