/*
 * Gives tables their common store handling, undo sending and notices. Auto-save is switched off,
 * so writes are gathered until commitStore flushes them, or until setAutoStore(true) catches up
 * after a time with it off. The undo path is one value shared by the whole process, and sendUndo
 * does nothing while it is empty or the handler is not registered.
 */
#include "platform/qbox/table.h"

#include "platform/qmsg/keys.h"

namespace {

vector<unsigned>& undoPathRef() {
  static vector<unsigned> path;
  return path;
}

}  // namespace

TableBase::TableBase(const char* storePath) {
  store_.setAutoSave(false);
  if (storePath && *storePath) store_.open(storePath);
}

TableBase::~TableBase() { store_.close(); }

void TableBase::setStore(const char* path) {
  store_.open(path);
  store_.setAutoSave(false);
}

void TableBase::setAutoStore(bool on) {
  autoStore_ = on;
  if (on) store_.flush();
}

void TableBase::setUndoPath(const vector<unsigned>& path) { undoPathRef() = path; }

const vector<unsigned>& TableBase::undoPath() { return undoPathRef(); }

void TableBase::commitStore() {
  if (autoStore_) store_.flush();
}

unsigned TableBase::requestFlags(const zl::message& req) {
  return req.get(STD_FLAGS, uint32_t(SAVE_DEFAULT));
}

void TableBase::notifyObject(const zl::message& obj) {
  zl::message n;
  n.set(SYS_CMD, uint32_t(CMD_NOTIFY));
  n.append(STD_LIST, obj);
  sendNotify(n);
}

void TableBase::sendUndo(const zl::message& inverse, const string& text) {
  const vector<unsigned>& to = undoPathRef();
  if (to.empty() || !registered()) return;
  zl::message cmd(inverse);
  // The inverse command is addressed to this handler, so replaying it reaches the table that made
  // the change.
  cmd.set(SYS_TO, path());
  zl::message rec;
  rec.set(SYS_TO, to);
  rec.set(SYS_CMD, uint32_t(CMD_UNDO_RECORD));
  rec.set(UNDO_COMMAND, static_cast<zl::message&&>(cmd));
  rec.set(UNDO_TEXT, text);
  sendMessage(static_cast<zl::message&&>(rec));
}
