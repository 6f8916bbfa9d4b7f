/*
 * Answers the bus commands from two pieces of memory: one settings message and a table of objects.
 * Set and add change that state first and then send a notice holding the new record, so a
 * subscriber sees what a later get would return. Ids come from a counter and objects are only
 * appended, which keeps the table in id order and lets get-all use an id as its page cookie.
 */
#include "platform/example/example.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"

namespace zexample {

ExampleHandler::ExampleHandler(unsigned entries) {
  settings_.set(STD_NAME, "example");
  settings_.set(zl::u32_id(1), uint32_t(0));
  for (unsigned i = 0; i < entries; ++i) {
    zl::message o;
    o.set(STD_ID, nextId_++);
    o.set(STD_NAME, zl::str("entry %u", i + 1));
    table_.push_back(static_cast<zl::message&&>(o));
  }
}

zl::message ExampleHandler::cmdGet(const zl::message&) { return settings_; }

zl::message ExampleHandler::cmdSet(const zl::message& req) {
  if (const string* name = req.find(STD_NAME)) settings_.set(STD_NAME, *name);
  if (const uint32_t* v = req.find(zl::u32_id(1))) settings_.set(zl::u32_id(1), *v);
  zl::message notice;
  notice.set(SYS_CMD, uint32_t(CMD_NOTIFY));
  // The whole record goes out, including a field that this request left unchanged.
  notice.append(STD_LIST, settings_);
  sendNotify(notice);
  return zl::message();
}

zl::message ExampleHandler::cmdGetAll(const zl::message& req) {
  uint32_t limit = req.get(STD_LIMIT, 10u);
  // Out of range means the default, not the nearest bound: 500 gives 10, not 100.
  if (limit == 0 || limit > 100) limit = 10;
  unsigned start = 0;
  if (req.has(STD_COOKIE)) {
    uint32_t cookie = req.get(STD_COOKIE, 0u);
    while (start < table_.size() && table_[start].get(STD_ID, 0u) != cookie) ++start;
    if (start == table_.size()) return zl::errorMsg(ERR_NOTFOUND, "no such position");
  }
  zl::message reply;
  vector<zl::message>& list = reply.ref(STD_LIST);
  unsigned i = start;
  for (; i < table_.size() && list.size() < limit; ++i) list.push_back(table_[i]);
  // The cookie names the first object not sent. With 12 objects and a limit of 5 the replies carry
  // 6, then 11, then none, which ends the paging.
  if (i < table_.size()) reply.set(STD_COOKIE, table_[i].get(STD_ID, 0u));
  return reply;
}

zl::message ExampleHandler::cmdAddObj(const zl::message& req) {
  zl::message o;
  o.set(STD_ID, nextId_++);
  o.set(STD_NAME, req.get(STD_NAME, string("entry")));
  table_.push_back(o);
  zl::message notice;
  notice.set(SYS_CMD, uint32_t(CMD_NOTIFY));
  notice.append(STD_LIST, o);
  sendNotify(notice);
  zl::message reply;
  reply.set(STD_ID, o.get(STD_ID, 0u));
  return reply;
}

zl::message ExampleHandler::cmdGetCount(const zl::message&) {
  zl::message reply;
  reply.set(STD_COUNT, uint32_t(table_.size()));
  return reply;
}

zl::message ExampleHandler::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != 1) return zl::Handler::cmdUnknown(req, cmd);
  zl::message reply = req;
  zl::cleanSys(reply);
  return reply;
}

}  // namespace zexample
