// ObjHolder: the mirror of one settings object of another service.
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/mirror/objmap.h"

namespace brisconf {

// On an error the last known object stays.
void ObjHolder::reload() {
  zl::message reply = exchangeOwner(request(CMD_GET));
  if (!zl::isError(reply)) {
    zl::cleanSys(reply);
    object_ = reply;
  }
}

void ObjHolder::clear() { object_ = zl::message(); }

// Applies the change at once and tells every listener but the writer; a refusal brings back the
// snapshot and tells the writer too.
void ObjHolder::postSet(const RequestIdentity& who, const zl::message& fields, void* skip) {
  zl::message req = fields;
  req.merge(request(CMD_SET));
  who.writeInto(req);
  zl::message before = object_;
  postMessage(req, TIMEOUT_MS, [this, before, skip](const zl::message& reply) {
    if (!zl::isError(reply)) return;
    // Printed before the restore, which would replace the changed values.
    reportError("ERROR: ", reply, object_);
    addFailure(skip, string("change of ") + ownerName() + " refused: " + zl::getError(reply));
    object_ = before;
    notifyListeners(nullptr);
  });
  mergeChange(object_, fields, false);
  notifyListeners(skip);
}

zl::message ObjHolder::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == CMD_NOTIFY && listening()) {
    // A notice shows that the service is alive again; while it is marked silent, the reload()
    // below would fail at once.
    markAlive();
    if (const vector<zl::message>* list = req.find(STD_LIST)) {
      // An object with an id belongs to a table on the same path, as [28,0] has both.
      for (const zl::message& obj : *list)
        if (!obj.has(STD_ID)) object_ = obj;
    } else {
      reload();
    }
    notifyListeners(nullptr);
  }
  return zl::Handler::cmdUnknown(req, cmd);
}

}  // namespace brisconf
