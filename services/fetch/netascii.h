// Line-end conversion of ASCII transfers (FTP "TYPE A", TFTP "netascii").
//
// Download: CR LF becomes LF and CR NUL becomes CR; a CR at the end of one
// buffer is held back and joins an LF or NUL at the start of the next, so
// the result does not depend on where the network split the data. A lone
// CR followed by anything else is kept as it is. flush() gives back a CR
// still held at the end of the transfer.
//
// Upload: every LF becomes CR LF.
#pragma once

#include "core/string.h"

class NetasciiDecoder {
 public:
  // Appends the converted bytes of one received buffer to `out`.
  void decode(const char* data, unsigned len, string& out);
  // The held-back CR, if any (end of the transfer).
  void flush(string& out);
  bool holding() const { return pendingCr_; }

 private:
  bool pendingCr_ = false;
};

// Appends `data` with every LF written as CR LF.
void netasciiEncode(const char* data, unsigned len, string& out);
