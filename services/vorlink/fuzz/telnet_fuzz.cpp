// The Telnet parser and the COM-PORT-OPTION handler over any client bytes,
// fed in pieces (the first byte picks the piece size), as a client's reads
// would come. The device is not open, so every terminal call fails and
// the answers show that state.
#include <stddef.h>
#include <stdint.h>

#include "services/vorlink/comport.h"
#include "services/vorlink/telnet.h"

namespace {

class Events : public vorlink::TelnetEvents {
 public:
  explicit Events(vector<uint8_t>& out) : out_(out), com_(-1, "/nonexistent/tty", "fuzz") {}
  void comPortEnabled(bool) override {}
  void comPortCommand(const uint8_t* p, size_t n) override {
    com_.handle(p, n, out_, [](const string&) {}, [](const string&) {});
    com_.checkModemState(out_);
  }

 private:
  vector<uint8_t>& out_;
  vorlink::ComPort com_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t(data[0] % 64) + 1;
  vorlink::TelnetParser parser;
  vector<uint8_t> toDevice, toClient;
  Events ev(toClient);
  for (size_t i = 1; i < size; i += piece) {
    size_t n = size - i < piece ? size - i : piece;
    parser.feed(data + i, n, toDevice, toClient, ev);
  }
  // Data never grows beyond the input; answers are bounded per input byte.
  if (toDevice.size() > size) __builtin_trap();
  return 0;
}
