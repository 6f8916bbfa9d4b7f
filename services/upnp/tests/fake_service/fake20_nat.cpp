// The NAT rule stand-in [20,5]: keeps every destination-NAT rule the UPnP
// program adds, changes and removes, can refuse requests, and in nft mode
// turns each enabled rule into a real nftables DNAT rule in the namespace it
// runs in (the router's), so mapped ports really forward.
//
//   CMD_ADDOBJ     stores the rule under the request's STD_ID when that id is
//                  free, else under the lowest free id; replies STD_ID.
//   CMD_SETOBJ     merges the fields into the rule (ERR_NOTFOUND when none).
//   CMD_REMOVEOBJ  drops the rule (ERR_NOTFOUND when none).
//   CMD_GETALL     every rule, one page.
//   CMD_GET        the control record plus message array 0xfffa (the rules).
//   CMD_SET        merges control fields:
//     u32 0xfff6 adds, 0xfff7 removes, 0xfff5 sets left that answer an error;
//     bool 0xfff8 nft mode (set-up of table "ip upnpfake" when switched on);
//     counters u32 0xfff1 adds, 0xfff2 sets, 0xfff3 removes received.
#include <stdlib.h>

#include "core/iostream.h"
#include "core/tree.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "services/upnp/tests/fake_service/nft_shell.h"
#include "services/upnp/tests/fake_service/scripted.h"

namespace upnpfake {

namespace {

const zl::u32_id ADDS(0xfff1), SETS(0xfff2), REMOVES(0xfff3);
const zl::u32_id FAIL_SETS(0xfff5), FAIL_ADDS(0xfff6), FAIL_REMOVES(0xfff7);
const zl::bool_id NFT_MODE(0xfff8);
const zl::message_array_id RULES(0xfffa);

const zl::be32_id SRC(50), DST(52), TO_ADDR(1000);
const zl::bool_id HAS_SRC(418), HAS_DST(419);
const zl::u32_array_id DST_PORTS(99);
const zl::u32_id PROTOCOL(11), TO_PORT(1002);

class NatRules : public zl::Handler {
 public:
  zl::message cmdGet(const zl::message&) override {
    zl::message r = control_;
    for (auto& e : rules_) r.append(RULES, e.second);
    return r;
  }
  zl::message cmdSet(const zl::message& req) override {
    zl::message fields = req;
    zl::cleanSys(fields);
    bool wasNft = control_.get(NFT_MODE, false);
    control_.merge(fields);
    if (!wasNft && control_.get(NFT_MODE, false)) setUpNft();
    return zl::message();
  }
  zl::message cmdGetAll(const zl::message&) override {
    zl::message r;
    for (auto& e : rules_) r.append(STD_LIST, e.second);
    return r;
  }
  zl::message cmdAddObj(const zl::message& req) override {
    bump(ADDS);
    if (countDown(FAIL_ADDS)) return zl::errorMsg(ERR_FAILED, "scripted add failure");
    zl::message rule = req;
    zl::cleanSys(rule);
    uint32_t id = req.get(STD_ID, 0u);
    if (!id || rules_.find(id) != rules_.end()) {
      id = 1;
      while (rules_.find(id) != rules_.end()) ++id;
    }
    rule.set(STD_ID, id);
    rules_[id] = rule;
    install(id);
    zl::message r;
    r.set(STD_ID, id);
    return r;
  }
  zl::message cmdSetObj(const zl::message& req) override {
    bump(SETS);
    if (countDown(FAIL_SETS)) return zl::errorMsg(ERR_FAILED, "scripted set failure");
    uint32_t id = req.get(STD_ID, 0u);
    auto it = rules_.find(id);
    if (it == rules_.end()) return zl::errorMsg(ERR_NOTFOUND, "no such rule");
    zl::message fields = req;
    zl::cleanSys(fields);
    uninstall(id);
    it->second.merge(fields);
    install(id);
    return zl::message();
  }
  zl::message cmdRemoveObj(const zl::message& req) override {
    bump(REMOVES);
    if (countDown(FAIL_REMOVES)) return zl::errorMsg(ERR_FAILED, "scripted remove failure");
    uint32_t id = req.get(STD_ID, 0u);
    auto it = rules_.find(id);
    if (it == rules_.end()) return zl::errorMsg(ERR_NOTFOUND, "no such rule");
    uninstall(id);
    rules_.erase(it);
    return zl::message();
  }

 private:
  void bump(zl::u32_id key) { control_.set(key, control_.get(key, 0u) + 1); }
  bool countDown(zl::u32_id key) {
    uint32_t left = control_.get(key, 0u);
    if (!left) return false;
    control_.set(key, left - 1);
    return true;
  }

  void setUpNft() {
    handles_.clear();
    nft_.run("delete table ip upnpfake", nullptr);  // none yet is fine
    if (!nft_.run("add table ip upnpfake", nullptr) ||
        !nft_.run("add chain ip upnpfake prerouting { type nat hook prerouting priority -100; }", nullptr))
      cout << "fake nat: nft set-up failed" << endl;
  }

  // The nft rule of a stored rule: "ip saddr S ip daddr D tcp dport P dnat
  // to A:Q", with the rule id as comment.
  void install(uint32_t id) {
    if (!control_.get(NFT_MODE, false)) return;
    const zl::message& r = rules_[id];
    if (r.get(STD_DISABLED, false)) return;
    vector<uint32_t> ports = r.get(DST_PORTS, vector<uint32_t>());
    if (ports.empty()) return;
    const char* proto = r.get(PROTOCOL, 6u) == 17 ? "udp" : "tcp";
    string match;
    if (r.get(HAS_SRC, false)) match += zl::str("ip saddr %s ", r.getIPAddr(SRC).str().c_str());
    if (r.get(HAS_DST, false)) match += zl::str("ip daddr %s ", r.getIPAddr(DST).str().c_str());
    string cmd = zl::str("add rule ip upnpfake prerouting %s%s dport %u dnat to %s:%u comment rule-%u",
                         match.c_str(), proto, ports[0], r.getIPAddr(TO_ADDR).str().c_str(), r.get(TO_PORT, 0u), id);
    string out;
    if (!nft_.run(cmd, &out)) {
      cout << "fake nat: nft add failed: " << cmd << endl;
      return;
    }
    unsigned at = out.find("# handle ");
    if (at != string::npos) handles_[id] = uint32_t(atoi(out.c_str() + at + 9));
  }
  void uninstall(uint32_t id) {
    auto it = handles_.find(id);
    if (it == handles_.end()) return;
    if (!nft_.run(zl::str("delete rule ip upnpfake prerouting handle %u", it->second), nullptr))
      cout << "fake nat: nft delete failed for rule " << id << endl;
    handles_.erase(it);
  }

  zl::message control_;
  map<uint32_t, zl::message> rules_;
  map<uint32_t, uint32_t> handles_;  // rule id -> nft handle
  NftShell nft_;
};

}  // namespace

zl::Handler* makeNatHandler() { return new NatRules; }

}  // namespace upnpfake
