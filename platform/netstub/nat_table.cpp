// The NAT rule table, handler 5: the standard table commands over rules that
// are checked field by field (nat_rule.h). With writable set, every enabled
// rule is also a rule of the service's own nft table (nft_table.h), kept in
// the table's id order within its chain; a change that nft refuses is
// refused on the bus too, so table and kernel agree. Without it the rules
// are kept and answered and the kernel is never touched.
#include "core/iostream.h"
#include "core/tree.h"
#include "platform/netstub/nat.h"
#include "platform/netstub/nat_exit.h"
#include "platform/netstub/nat_rule.h"
#include "platform/netstub/nft_table.h"
#include "platform/qbox/amap.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace netstub {

namespace {

// The device table's handler and its name fields.
const unsigned LINKS_HANDLER = 0;
// The interface-list members: field 1 the device, field 2 the list.
const unsigned LIST_MEMBERS_HANDLER = 91;
const zl::u32_id MEMBER_DEVICE(1), MEMBER_LIST(2);
const zl::string_id LINK_KERNEL_NAME(0x10005), LINK_NAME(0x10006);

struct Installed {
  uint64_t handle;
  NatRule::Kind kind;
};

class NatTable : public AMap {
 public:
  explicit NatTable(bool writable) : AMap(nullptr, 1, 0xfffffffeu) {
    if (!writable) return;
    string error;
    if (nft_.create(&error)) {
      watchExitSignals();
      return;
    }
    cout << "netstub: no nft table (" << error.c_str() << "); NAT rules are kept, not applied" << endl;
  }
  ~NatTable() override { nft_.destroy(); }

  void cmdShutdown() override {
    nft_.destroy();
    AMap::cmdShutdown();
  }

 protected:
  zl::message checkAdd(Object* obj) override {
    if (unsigned(getObjectCount()) >= NAT_MAX_RULES)
      return zl::errorMsg(ERR_FAILED, zl::str("the NAT table is full (%u rules)", NAT_MAX_RULES));
    NatRule rule;
    zl::message err = read(obj, &rule);
    if (zl::isError(err)) return err;
    return apply(obj->id(), rule);
  }
  zl::message checkSet(Object* obj, Object*) override {
    NatRule rule;
    zl::message err = read(obj, &rule);
    if (zl::isError(err)) return err;
    return apply(obj->id(), rule);
  }
  zl::message checkRemove(Object* obj) override {
    auto it = installed_.find(obj->id());
    if (it == installed_.end()) return zl::message();
    NatRule rule;
    rule.kind = it->second.kind;
    string error;
    if (!nft_.remove(rule, it->second.handle, &error)) return zl::errorMsg(ERR_FAILED, "nft: " + error);
    installed_.erase(it);
    return zl::message();
  }

 private:
  zl::message read(Object* obj, NatRule* rule) {
    zl::message m;
    obj->save(m, 0);
    string error = parseNatRule(m, rule);
    if (!error.empty()) return zl::errorMsg(ERR_INVALID, error);
    if (rule->inInterface.on && !interfaceName(rule->inInterface.from, &rule->inName))
      return zl::errorMsg(ERR_INVALID, zl::str("no interface %u", rule->inInterface.from));
    if (rule->outInterface.on && !interfaceName(rule->outInterface.from, &rule->outName))
      return zl::errorMsg(ERR_INVALID, zl::str("no interface %u", rule->outInterface.from));
    // A list becomes a match on the names of its members as they are now;
    // with no member (or one without a usable name) the rule stays out of
    // the kernel.
    bool expressible = (!rule->inList || listNames(rule->inListId, &rule->inNames)) &&
                       (!rule->outList || listNames(rule->outListId, &rule->outNames));
    rule->namesList = !expressible;
    return zl::message();
  }

  bool listNames(uint32_t list, vector<string>* names) {
    names->clear();
    zl::Looper* loop = zl::getLooper();
    zl::Handler* members = loop ? loop->getHandler(LIST_MEMBERS_HANDLER) : nullptr;
    if (!members || members == this) return false;
    zl::message req;
    for (;;) {
      zl::message page = members->cmdGetAll(req);
      if (zl::isError(page)) return false;
      if (const vector<zl::message>* objs = page.find(STD_LIST))
        for (const zl::message& m : *objs) {
          if (m.get(MEMBER_LIST, 0u) != list || m.get(STD_DISABLED, false)) continue;
          string name;
          if (!interfaceName(m.get(MEMBER_DEVICE, 0u), &name)) return false;
          names->push_back(name);
        }
      if (!page.has(STD_COOKIE)) break;
      req.set(STD_COOKIE, page.get(STD_COOKIE, 0u));
    }
    return !names->empty();
  }

  // The kernel name of a device of the device table.
  bool interfaceName(uint32_t id, string* name) {
    zl::Looper* loop = zl::getLooper();
    zl::Handler* links = loop ? loop->getHandler(LINKS_HANDLER) : nullptr;
    if (!links || links == this) return false;
    zl::message req;
    req.set(STD_ID, id);
    zl::message reply = links->cmdGetObj(req);
    if (zl::isError(reply)) return false;
    // Records the kernel has not (fixture records) go by their own name.
    *name = reply.get(LINK_KERNEL_NAME, reply.get(LINK_NAME, string()));
    return validInterfaceName(*name);
  }

  // Brings the kernel to the rule's new form: installed when enabled and
  // expressible, else not there.
  zl::message apply(uint32_t id, const NatRule& rule) {
    if (!nft_.created()) return zl::message();
    auto it = installed_.find(id);
    bool want = !rule.disabled && !rule.namesList;
    string error;
    if (it != installed_.end() && (!want || it->second.kind != rule.kind)) {
      NatRule old;
      old.kind = it->second.kind;
      if (!nft_.remove(old, it->second.handle, &error)) return zl::errorMsg(ERR_FAILED, "nft: " + error);
      installed_.erase(it);
      it = installed_.end();
    }
    if (!want) return zl::message();
    uint64_t replace = it != installed_.end() ? it->second.handle : 0;
    uint64_t before = replace ? 0 : following(id, rule.kind);
    uint64_t handle = 0;
    if (!nft_.install(id, rule, before, replace, &handle, &error))
      return zl::errorMsg(ERR_FAILED, "nft: " + error);
    installed_[id] = Installed{handle, rule.kind};
    return zl::message();
  }

  // The handle of the installed rule of the chain that follows `id` in id
  // order (0 when none does).
  uint64_t following(uint32_t id, NatRule::Kind kind) {
    for (auto& e : installed_)
      if (e.second.kind == kind && e.first > id) return e.second.handle;
    return 0;
  }

  NftTable nft_;
  map<uint32_t, Installed> installed_;  // rule id -> its nft rule
};

}  // namespace

zl::Handler* makeNatHandler(bool writable) {
  NatTable* rules = new NatTable(writable);
  rules->init();
  return rules;
}

}  // namespace netstub
