// A stand-in for the script service ([48, 2]) for the VRRP tests: prints the
// label and the script text of every run it is asked for:
//   script label=vrrp:office-on-master text=...
#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

class Scripts : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd != 1) return zl::Handler::cmdUnknown(req, cmd);
    cout << "script label=";
    if (const vector<string>* o = req.find(SYS_ORIGIN))
      for (const string& s : *o) cout << s;
    cout << " text=" << req.get(zl::string_id(101), "") << endl;
    return zl::message();
  }
};

}  // namespace

int main() {
  zl::Looper* loop = new zl::Looper;
  Scripts scripts;
  loop->addHandler(2, &scripts);
  cout << "scripts up" << endl;
  loop->run();
  return 0;
}
