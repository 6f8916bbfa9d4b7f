// libFuzzer target for the FTP gateway's control dialogue: any bytes from a
// server, cut into pieces at the input's own 0xff bytes, drive the reply
// state machine without fault; the commands it writes never hold a line end
// of their own.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "services/velcache/ftp_control.h"

namespace {

class Opener : public FtpDataOpener {
 public:
  bool openData(uint32_t, uint16_t port) override { return port % 2 == 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  Opener op;
  FtpControl ctl(op, string("user"), string("pass"), string("/dir/file.txt"), 'A', false);
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (p < end) {
    const char* cut = static_cast<const char*>(memchr(p, 0xff, size_t(end - p)));
    const char* stop = cut ? cut : end;
    ctl.received(p, unsigned(stop - p));
    for (string c = ctl.takeCommand(); !c.empty(); c = ctl.takeCommand())
      if (memchr(c.data(), '\r', c.size()) || memchr(c.data(), '\n', c.size())) __builtin_trap();
    p = cut ? cut + 1 : end;
  }
  ctl.lost();
  if (ctl.failed() && ctl.failure().size() > FtpControl::MAX_REPLY + 100) __builtin_trap();
  return 0;
}
