// A stand-in for the network service (bus service 20) for the VRRP tests:
// one parent interface and one VRRP interface on it with one virtual IPv4
// address. It lists the VRRP interface, answers the parent lookup, serves
// the address tables and prints every status report it gets:
//   status id=ID state=S invalid=0|1 dev=NAME flags=HEX notes=...
// Usage: vrrp_test_net20 PARENT_KNAME VRID PRIORITY VERSION VIRTUAL_ADDR [AUTH PASSWORD]
#include <net/if.h>
#include <stdlib.h>

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

constexpr unsigned kParentId = 1, kVrrpId = 2;

struct Config {
  const char* kname;
  unsigned vrid, priority, version, vaddr, auth;
  const char* password;
};
Config gCfg;

class Interfaces : public zl::Handler {
 public:
  zl::message cmdGetObj(const zl::message& req) override {
    zl::message m;
    m.set(STD_ID, kParentId);
    m.set(zl::u32_id(0x10001), 1u);
    m.set(zl::u32_id(0x10003), 0x140u);
    m.set(zl::u32_id(0x10004), if_nametoindex(gCfg.kname));
    m.set(zl::string_id(0x10005), gCfg.kname);
    m.set(zl::string_id(0x10006), "ether1");
    return m;
  }
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == 6) {
      zl::message e;
      e.set(zl::u32_id(2), kParentId);
      e.set(zl::u32_id(3), gCfg.vrid);
      e.set(zl::u32_id(4), gCfg.priority);
      e.set(zl::u32_id(14), gCfg.version);
      e.set(zl::u32_id(5), 100u);
      e.set(zl::u32_id(8), gCfg.auth);
      e.set(zl::string_id(9), gCfg.password);
      zl::message obj;
      obj.set(STD_ID, kVrrpId);
      obj.set(zl::string_id(0x10006), "office");
      obj.set(zl::message_id(0x10008), e);
      zl::message r;
      r.set(STD_LIST, vector<zl::message>{obj});
      return r;
    }
    if (cmd == 4) {
      zl::message e = req.get(zl::message_id(0x10008), zl::message());
      cout << "status id=" << req.get(STD_ID, 0u) << " state=" << e.get(zl::u32_id(10), 0u)
           << " invalid=" << (req.get(STD_INVALID, false) ? 1 : 0) << " dev=" << req.get(zl::string_id(0x10005), "")
           << " flags=" << req.get(zl::u32_id(0x10003), 0u) << " notes=";
      if (const vector<string>* n = req.find(STD_NOTES))
        for (const string& s : *n) cout << s << ";";
      cout << endl;
      return zl::message();
    }
    return zl::Handler::cmdUnknown(req, cmd);
  }
};

class Addresses : public zl::Handler {
 public:
  explicit Addresses(bool v4) : v4_(v4) {}
  zl::message cmdGetAll(const zl::message&) override {
    zl::message r;
    vector<zl::message> rows;
    if (v4_) {
      zl::message row;
      row.set(STD_ID, 1u);
      row.set(zl::be32_id(1), gCfg.vaddr);
      row.set(zl::u32_id(5), kVrrpId);
      rows.push_back(row);
    }
    r.set(STD_LIST, rows);
    return r;
  }

 private:
  bool v4_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  IPAddr a{};
  if (!a.fromStr(argv[5], 64)) return 2;
  gCfg = Config{argv[1], unsigned(atoi(argv[2])), unsigned(atoi(argv[3])), unsigned(atoi(argv[4])), a.addr,
                argc > 6 ? unsigned(atoi(argv[6])) : 0u, argc > 7 ? argv[7] : ""};
  zl::Looper* loop = new zl::Looper;
  Interfaces ifs;
  Addresses a4(true), a6(false);
  zl::Handler conntrack;
  loop->addHandler(0, &ifs);
  loop->addHandler(1, &a4);
  loop->addHandler(37, &a6);
  loop->addHandler(17, &conntrack);
  cout << "net20 up" << endl;
  loop->run();
  return 0;
}
