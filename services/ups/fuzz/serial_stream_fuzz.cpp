// libFuzzer: the serial reply stream of a UPS. The input is a script of
// "send the head command" steps and reads of any bytes (notices, answers,
// several lines, NULs, oversized replies), run through the protocol state
// of one UPS without a line or a lease; then the number rule and the reply
// parsers on the raw bytes.
#include <sys/socket.h>
#include <unistd.h>

#include "services/ups/fuzz/fuzz_model.h"
#include "services/ups/serial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  upsfuzz::useTempRoot();
  {
    ups::Ups u;
    u.port = 1;
    ups::SerialLink link(u);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0) {
      close(sv[1]);
      link.begin(sv[0]);
    }
    upsfuzz::Bytes b(data, size);
    while (b.more()) {
      uint8_t c = b.byte();
      if (c & 0x80) {
        link.queueAction(c % ups::VALUE_COUNT);
        if (!link.queue().empty() && !link.waiting()) link.sent();
      } else {
        size_t n = c & 0x7f;
        if (n > b.left()) n = b.left();
        link.received(b.here(), n);
        b.skip(n);
      }
    }
  }
  for (int e = -3; e <= 3; ++e) ups::serialNumber(reinterpret_cast<const char*>(data), unsigned(size), e);
  string reply(reinterpret_cast<const char*>(data), unsigned(size));
  zl::message values;
  string caps;
  for (unsigned p = ups::SP_NONE; p <= ups::SP_CALIBRATION; ++p)
    ups::runSerialParser(ups::SerialParser(p), reply, values, caps);
  return 0;
}
