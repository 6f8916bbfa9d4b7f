// The commands of [20,0]: changes of records (enable and disable act on the
// kernel link when the service may write), bus-added records, and the
// requests the services send that no kernel answers (status reports, power
// requests, packing lists), answered and recorded.
#include <errno.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/netstub/fields.h"
#include "platform/netstub/links.h"
#include "platform/netstub/request_log.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace netstub {

namespace {

const unsigned CMD_STATUS_REQUEST = 0x10001;  // the status of one interface (as CMD_GETOBJ)
const unsigned CMD_DEV_STATUS = 4;           // a service's status report of its interface
const unsigned CMD_PACKING = 5;              // a packing list
const unsigned CMD_DEV_LIST = 6;             // the interfaces of a kind, with their entries
const unsigned CMD_POWER = 1011;             // a power request on a port
const unsigned KIND_VRRP = 3;
// The most a port is asked to give: 99.9 W, the top class of powered ports.
const unsigned POWER_MAX_TENTHS = 999;

}  // namespace

bool LinkTable::freeFixtureId(unsigned& id) const {
  unsigned next = FIXTURE_MIN;
  for (const Object* o : objects()) {
    if (o->id() < next) continue;
    if (o->id() != next) break;
    ++next;
  }
  if (next > idMax()) return false;
  id = next;
  return true;
}

zl::message LinkTable::setKernelLink(unsigned id, const zl::message& fields) {
  auto it = kernel_.find(id);
  if (it == kernel_.end()) return zl::errorMsg(ERR_NOTFOUND, "no such interface");
  if (fields.has(STD_DISABLED)) {
    if (!writable_) return zl::errorMsg(ERR_DENIED, "read-only: the network service does not run as root");
    int err = rtnl_.setLinkUp(id, !fields.get(STD_DISABLED, false));
    if (err != 0) return zl::errorMsg(ERR_FAILED, strerror(-err));
  }
  if (fields.has(STD_COMMENT)) {
    string c = fields.get(STD_COMMENT, string());
    if (c.size() > 255) return zl::errorMsg(ERR_TOOLONG, "comment too long");
    it->second.comment = c;
    refresh(id);
    flushNotices();
  }
  return zl::message();
}

zl::message LinkTable::cmdSetObj(const zl::message& req) {
  unsigned id = req.get(STD_ID, 0xffffffffu);
  PlainObject* obj = static_cast<PlainObject*>(find(id));
  if (!obj) return zl::errorMsg(ERR_NOTFOUND, "no such interface");
  recordRequest(handlerId(), CMD_SETOBJ, req);
  zl::message fields = req;
  zl::cleanSys(fields);
  fields.remove(STD_ID);
  if (id < FIXTURE_MIN) return setKernelLink(id, fields);
  obj->load(fields, 0);
  markChanged(id, fields.has(IF_NAME));
  flushNotices();
  return zl::message();
}

zl::message LinkTable::cmdAddObj(const zl::message& req) {
  recordRequest(handlerId(), CMD_ADDOBJ, req);
  unsigned id = 0;
  if (!freeFixtureId(id)) return zl::errorMsg(ERR_FAILED, "no free id");
  if (!addFixture(id, req)) return zl::errorMsg(ERR_FAILED, "");
  flushNotices();
  zl::message r;
  r.set(STD_ID, id);
  return r;
}

zl::message LinkTable::cmdRemoveObj(const zl::message& req) {
  unsigned id = req.get(STD_ID, 0xffffffffu);
  PlainObject* obj = static_cast<PlainObject*>(find(id));
  if (!obj) return zl::errorMsg(ERR_NOTFOUND, "no such interface");
  if (id < FIXTURE_MIN) return zl::errorMsg(ERR_DENIED, "a kernel interface is removed in the kernel");
  recordRequest(handlerId(), CMD_REMOVEOBJ, req);
  zl::message last = obj->fields();
  last.set(STD_ID, id);
  last.set(IF_FLAGS, last.get(IF_FLAGS, 0u) | FLAG_REMOVED);
  last.set(STD_REMOVED, 1u);
  remove(obj);
  pending_.push_back(Pending{id, false, true, last});
  flushNotices();
  return zl::message();
}

zl::message LinkTable::deviceList(const zl::message& req) {
  unsigned kind = req.get(IF_KIND, KIND_VRRP);
  zl::message r;
  vector<zl::message>& list = r.ref(STD_LIST);
  for (const Object* o : objects()) {
    const zl::message& f = static_cast<const PlainObject*>(o)->fields();
    if (f.get(IF_KIND, 0u) != kind) continue;
    zl::message m = f;
    m.set(STD_ID, o->id());
    list.push_back(m);
  }
  return r;
}

zl::message LinkTable::powerRequest(const zl::message& req) {
  recordRequest(handlerId(), CMD_POWER, req);
  unsigned id = req.get(STD_ID, 0xffffffffu);
  if (!find(id)) return zl::errorMsg(ERR_NOTFOUND, "no such interface");
  if (!req.has(IF_POWER_REQUEST)) return zl::errorMsg(ERR_BADARG, "no power value");
  unsigned tenths = req.get(IF_POWER_REQUEST, 0u);
  if (tenths == 0 || tenths > POWER_MAX_TENTHS) return zl::errorMsg(ERR_INVALID, "power value out of range");
  return zl::message();
}

zl::message LinkTable::cmdUnknown(const zl::message& req, unsigned cmd) {
  switch (cmd) {
    case CMD_STATUS_REQUEST:
      return cmdGetObj(req);
    case CMD_DEV_LIST:
      return deviceList(req);
    case CMD_POWER:
      return powerRequest(req);
    case CMD_DEV_STATUS:
    case CMD_PACKING:
      recordRequest(handlerId(), cmd, req);
      return zl::message();
    case CODE_RENAME:
    case CODE_STATE:
      // Notice codes of this table; nobody sends them to it.
      return zl::errorMsg(ERR_NOTIMP, "");
  }
  recordRequest(handlerId(), cmd, req);
  return AMap::cmdUnknown(req, cmd);
}

}  // namespace netstub
