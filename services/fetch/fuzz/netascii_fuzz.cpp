// libFuzzer target: the netascii decoder against a simple reference over
// the whole input. The first byte picks where the input is split into
// buffers; the result must not depend on the split.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "services/fetch/netascii.h"

// CR LF -> LF, CR NUL -> CR, any other CR kept, over one whole buffer.
static string reference(const char* p, unsigned n) {
  string out;
  for (unsigned i = 0; i < n; ++i) {
    if (p[i] == '\r' && i + 1 < n && (p[i + 1] == '\n' || p[i + 1] == '\0')) {
      out.push_back(p[i + 1] == '\n' ? '\n' : '\r');
      ++i;
    } else {
      out.push_back(p[i]);
    }
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  unsigned step = data[0] % 17 + 1;
  const char* p = reinterpret_cast<const char*>(data + 1);
  unsigned n = unsigned(size - 1);
  NetasciiDecoder d;
  string got;
  for (unsigned off = 0; off < n; off += step) d.decode(p + off, off + step <= n ? step : n - off, got);
  d.flush(got);
  string want = reference(p, n);
  if (got.size() != want.size() || memcmp(got.data(), want.data(), got.size()) != 0) abort();
  // Encoding then decoding gives the text back when it holds no CR.
  if (!memchr(p, '\r', n)) {
    string enc, dec;
    netasciiEncode(p, n, enc);
    NetasciiDecoder d2;
    d2.decode(enc.data(), enc.size(), dec);
    d2.flush(dec);
    if (dec.size() != n || memcmp(dec.data(), p, n) != 0) abort();
  }
  return 0;
}
