/*
 * Answers the control commands that act on one table of a running process. isTableControl picks
 * the codes out by range; tableControl then finds the table through u32 1 of the request and acts
 * on it, passing additions on to addObjects. A send that names no table is settled first, since it
 * needs only the looper. Bad input is answered with an error message.
 */
#include "platform/faketable/table_controls.h"

#include <string.h>

#include "platform/faketable/fake_table.h"
#include "platform/faketable/fixture.h"
#include "platform/faketable/json.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace faketable {

namespace {

const zl::u32_id kHandler(1);
const zl::string_id kObjects(2);
const zl::message_id kMessage(2);
const zl::u32_id kTimeout(3);
// Shares number 3 with kTimeout: the send command reads it as a time-out, the notify command as a
// notice code, and neither reads both.
const zl::u32_id kCode(3);

// An object node that gives its own "id" (the table hands ids out here).
bool givesId(const JsonDoc& doc, int obj) {
  for (int c = doc.node(obj).first; c >= 0; c = doc.node(c).next)
    if (doc.node(c).key == "id") return true;
  return false;
}

// Checks the JSON text, wraps it as a one-table fixture for readFixture to expand, then adds the
// resulting specs one by one. The first add that fails ends the call with its error; objects added
// before it are not taken out again.
zl::message addObjects(FakeTable& t, const zl::message& req) {
  const string* text = req.find(kObjects);
  if (!text) return zl::errorMsg(ERR_BADARG, "str 2 holds the objects in JSON");
  JsonDoc doc;
  string err;
  if (!doc.parse(text->data(), text->size(), &err)) return zl::errorMsg(ERR_BADARG, err);
  const JsonNode& top = doc.node(doc.root());
  if (top.kind != JsonNode::OBJECT && top.kind != JsonNode::ARRAY)
    return zl::errorMsg(ERR_BADARG, "objects expects an object or an array of them");
  if (top.kind == JsonNode::OBJECT ? givesId(doc, doc.root()) : false)
    return zl::errorMsg(ERR_BADARG, "the table gives the ids: no \"id\"");
  if (top.kind == JsonNode::ARRAY)
    for (int c = top.first; c >= 0; c = doc.node(c).next)
      if (doc.node(c).kind == JsonNode::OBJECT && givesId(doc, c))
        return zl::errorMsg(ERR_BADARG, doc.where(c) + ": the table gives the ids: no \"id\"");
  // Read as the objects of a one-table fixture, so the forms are the same.
  string wrapped = "{\"tables\": [{\"handler\": 0, \"ids\": [0, 4294967294], \"objects\": ";
  // A single object such as {"u32:1": 5} becomes [{"u32:1": 5}]; an array goes in unchanged. The
  // text has already parsed as one whole value, so it cannot close the wrapper early.
  wrapped += top.kind == JsonNode::ARRAY ? *text : "[" + *text + "]";
  wrapped += "}]}";
  Fixture f;
  if (!readFixture(wrapped, &f, &err)) return zl::errorMsg(ERR_BADARG, err);
  zl::message out;
  vector<uint32_t>& ids = out.ref(zl::u32_array_id(1));
  for (const ObjectSpec& o : f.tables[0].objects) {
    // The qualified name switches off virtual dispatch, so an override in FakeTable does not run
    // here.
    zl::message r = t.Table::cmdAddObj(o.fields);
    if (zl::isError(r)) return r;
    unsigned id = r.get(STD_ID, 0u);
    if (!o.grow.empty())
      if (Object* obj = t.find(id)) static_cast<GrowObject*>(obj)->setGrow(o.grow);
    ids.push_back(id);
  }
  return out;
}

}  // namespace

// Relies on the four codes being consecutive; a code added after CMD_FT_TABLE needs the upper
// bound moved.
bool isTableControl(unsigned cmd) { return cmd >= CMD_FT_ADD && cmd <= CMD_FT_TABLE; }

zl::message tableControl(zl::Looper& loop, const zl::message& req, unsigned cmd) {
  // A send without a table goes from the looper itself, [service].
  if (cmd == CMD_FT_SEND && !req.has(kHandler)) {
    const zl::message* m = req.find(kMessage);
    if (!m || !m->has(SYS_TO)) return zl::errorMsg(ERR_BADARG, "msg 2 holds the request, SYS_TO set");
    return loop.exchangeMessage(*m, req.get(kTimeout, 5000u));
  }
  if (!req.has(kHandler)) return zl::errorMsg(ERR_BADARG, "u32 1 names the table's handler");
  zl::Handler* h = loop.getHandler(req.get(kHandler, 0u));
  if (!h) return zl::errorMsg(ERR_NOTFOUND, "no table at that handler");
  // static_cast checks nothing at run time, so the looper must hold no handler of another type.
  FakeTable& t = *static_cast<FakeTable*>(h);
  switch (cmd) {
    case CMD_FT_ADD:
      return addObjects(t, req);
    case CMD_FT_NOTIFY: {
      const zl::message* n = req.find(kMessage);
      if (!n) return zl::errorMsg(ERR_BADARG, "msg 2 holds the notice");
      zl::message notice = *n;
      if (req.has(kCode)) notice.set(SYS_CMD, req.get(kCode, 0u));
      if (!notice.has(SYS_CMD)) notice.set(SYS_CMD, uint32_t(CMD_NOTIFY));
      t.sendNotify(notice);
      return zl::message();
    }
    case CMD_FT_SEND: {
      const zl::message* m = req.find(kMessage);
      if (!m || !m->has(SYS_TO)) return zl::errorMsg(ERR_BADARG, "msg 2 holds the request, SYS_TO set");
      return t.exchangeMessage(*m, req.get(kTimeout, 5000u));
    }
    case CMD_FT_TABLE: {
      zl::message out;
      out.set(zl::u32_id(1), uint32_t(t.subscriptions().size()));
      out.set(zl::u32_id(2), uint32_t(t.getAlls()));
      out.set(zl::u32_id(3), uint32_t(t.objectsSent()));
      return out;
    }
  }
  return zl::errorMsg(ERR_NOTIMP, "");
}

}  // namespace faketable
