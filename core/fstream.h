// File streams: ifstream reads a file through an ifdstreambuf, ofstream
// writes one through an ofdstreambuf. Each owns its buffer and its
// descriptor; a file that does not open leaves the stream bad and without a
// buffer, so every later operation on it does nothing.
#pragma once

#include "core/fdstream.h"
#include "core/istream.h"
#include "core/ostream.h"

class string;

class ifstream : public istream {
 public:
  // Opens the path read-only; the mode is not used.
  explicit ifstream(const char* path, unsigned mode = ios::in);
  // Takes the other stream's descriptor and buffer; the other is left closed,
  // without a buffer and bad.
  ifstream(ifstream&& other);
  ~ifstream() override;

  // Closes the descriptor. The buffer still delivers what it holds, then the
  // end of input.
  void close();

 private:
  int fd_;
  ifdstreambuf* fdbuf_;  // the buffer made for fd_
};

class ofstream : public ostream {
 public:
  // Closed, without a buffer, bad.
  ofstream();
  explicit ofstream(const char* path, unsigned mode = ios::out);
  explicit ofstream(const string& path, unsigned mode = ios::out);
  // Takes the other stream's descriptor and buffer; the other is left closed,
  // without a buffer and bad.
  ofstream(ofstream&& other);
  ~ofstream() override;

  // Opens the path write-only, created with permissions 0666 (before the
  // umask); appends with ios::app, else truncates. Failure leaves the stream
  // bad. A stream that was open is closed first.
  void open(const char* path, unsigned mode = ios::out);
  // Writes out the buffer and closes the descriptor; bytes that cannot be
  // written are dropped.
  void close();

 private:
  int fd_;
  ofdstreambuf* fdbuf_;  // the buffer made for fd_
};
