// kstub_poe PATH SCRIPT: a PoE controller stand-in on the device seam that
// answers each ioctl from a script (poe_script.h).
#include <errno.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/kstub/device_standin.h"
#include "platform/kstub/poe_script.h"
#include "platform/qmsg/util.h"

namespace {

class PoeDevice : public kstub::DeviceStandIn {
 public:
  // The script is taken by value and moved in, so the device owns the answers that findPoeAnswer
  // points into.
  explicit PoeDevice(vector<kstub::PoeAnswer> script) : script_(static_cast<vector<kstub::PoeAnswer>&&>(script)) {}

 protected:
  int ioctlDevice(Opening& o, unsigned long request, unsigned long value, bool buffer,
                  vector<unsigned char>& bytes) override {
    // The lookup must precede the write-back, because it reads the index and preset from the same
    // bytes that the answer overwrites.
    const kstub::PoeAnswer* a = kstub::findPoeAnswer(script_, request, buffer, value, bytes);
    if (!a) return -ENOTTY;
    // The copy stops at the shorter side: 8 answer bytes for a 4-byte argument write 4, and a
    // shorter answer leaves the caller's remaining bytes as they were.
    if (buffer)
      for (size_t i = 0; i < a->bytes.size() && i < bytes.size(); ++i) bytes[i] = a->bytes[i];
    return a->result;
  }
  ssize_t writeDevice(Opening& o, const unsigned char* data, size_t len) override { return -EINVAL; }

 private:
  vector<kstub::PoeAnswer> script_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    cerr << "usage: kstub_poe PATH SCRIPT" << endl;
    return 2;
  }
  vector<unsigned char> raw = zl::readFile(argv[2]);
  string text(reinterpret_cast<const char*>(raw.data()), unsigned(raw.size()));
  vector<kstub::PoeAnswer> script;
  unsigned bad = 0;
  // An empty script parses too; every ioctl then fails with ENOTTY.
  if (!kstub::parsePoeScript(text, script, &bad)) {
    cerr << argv[2] << ": line " << bad << ": bad answer" << endl;
    return 2;
  }
  PoeDevice dev(static_cast<vector<kstub::PoeAnswer>&&>(script));
  if (!dev.listen(argv[1])) {
    cerr << "kstub_poe: cannot listen for " << argv[1] << ": " << strerror(errno) << endl;
    return 1;
  }
  // Printed only once the socket listens, and flushed by endl, so whoever waits for this line can
  // connect.
  cout << "ready" << endl;
  return dev.run() ? 0 : 1;
}
