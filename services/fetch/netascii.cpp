/*
 * Converts line ends byte by byte; the only state between decode() calls is pendingCr_, so one
 * decoder serves one transfer and flush() must follow its last buffer.
 */
#include "services/fetch/netascii.h"

void NetasciiDecoder::decode(const char* data, unsigned len, string& out) {
  unsigned i = 0;
  if (pendingCr_ && len > 0) {
    pendingCr_ = false;
    if (data[0] == '\n') {
      out.push_back('\n');
      i = 1;
    } else if (data[0] == '\0') {
      out.push_back('\r');
      i = 1;
    } else {
      // Byte 0 is not consumed here: i stays 0 and the loop handles it, as it may itself be a CR
      // that begins a pair.
      out.push_back('\r');
    }
  }
  for (; i < len; ++i) {
    char c = data[i];
    if (c != '\r') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == len) {
      pendingCr_ = true;
      break;
    }
    char next = data[i + 1];
    if (next == '\n') {
      out.push_back('\n');
      ++i;
    } else if (next == '\0') {
      out.push_back('\r');
      ++i;
    } else {
      out.push_back('\r');
    }
  }
}

void NetasciiDecoder::flush(string& out) {
  if (pendingCr_) out.push_back('\r');
  pendingCr_ = false;
}

void netasciiEncode(const char* data, unsigned len, string& out) {
  for (unsigned i = 0; i < len; ++i) {
    if (data[i] == '\n') out.push_back('\r');
    out.push_back(data[i]);
  }
}
