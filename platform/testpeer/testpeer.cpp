// qmsg_testpeer: a bus peer for the bus tests and benchmark. Its service
// number comes from ZL_SERVICE. Handler 1 answers:
//   1  echo: the request's u32 field 1 plus one in field 1
//   2  two replies: field 1 = 1, then field 1 = 2
//   3  keeps the request and never answers
//   4  writes "pong" into the descriptor in SYS_FD, closes it, answers
//   5  sends one-way command 50 to the requester, answers 200 ms later
//   6  allowed only to requests made by the system
//   7  notifies code 0x77 with field 1 and field 5 of the request
//   8  ends the process at once (no reply)
//   9  answers the number of subscriptions in field 1
//  10  empty reply (benchmark ping)
// A subscription whose filter holds u32 field 5 gets only notices with the
// same field 5.
#include <stdlib.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

const zl::u32_id F1(1);
const zl::u32_id F5(5);

class PeerHandler : public zl::Handler {
 public:
  PeerHandler() {
    set_policy(6, zl::policies::SYSTEM);
    later_.setCallback([this]() {
      for (const zl::message& r : kept_) {
        zl::message m;
        m.set(F1, r.get(F1, 0u));
        replyMessage(r, m);
      }
      kept_.clear();
    });
  }

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    zl::message r;
    switch (cmd) {
      case 1:
        r.set(F1, req.get(F1, 0u) + 1);
        return r;
      case 2: {
        zl::message first;
        first.set(F1, 1u);
        replyMessage(req, first);
        r.set(F1, 2u);
        return r;
      }
      case 3:
        return noReply();
      case 4: {
        const uint32_t* fd = req.find(SYS_FD);
        if (!fd) return zl::errorMsg(ERR_BADARG, "no descriptor");
        ssize_t w = write(int(*fd), "pong", 4);
        close(int(*fd));
        r.set(F1, uint32_t(w));
        return r;
      }
      case 5: {
        zl::message note;
        note.set(SYS_TO, req.get(SYS_FROM));
        note.set(SYS_CMD, 50u);
        sendMessage(note);
        kept_.push_back(req);
        later_.start(20);
        return noReply();
      }
      case 6:
        r.set(F1, 6u);
        return r;
      case 7: {
        zl::message n;
        n.set(SYS_CMD, 0x77u);
        n.set(F1, req.get(F1, 0u));
        if (req.has(F5)) n.set(F5, req.get(F5, 0u));
        sendNotify(n);
        return r;
      }
      case 8:
        _exit(0);
      case 9:
        r.set(F1, unsigned(subscriptions().size()));
        return r;
      case 10:
        return r;
    }
    return zl::Handler::cmdUnknown(req, cmd);
  }

  bool acceptNotify(const zl::Subscription& sub, const zl::message& msg) override {
    if (!sub.filter.has(F5)) return true;
    return msg.has(F5) && msg.get(F5, 0u) == sub.filter.get(F5, 0u);
  }

 private:
  vector<zl::message> kept_;
  zl::Timer later_;
};

}  // namespace

int main() {
  zl::Looper loop;
  PeerHandler h;
  loop.addHandler(1, &h);
  return loop.run();
}
