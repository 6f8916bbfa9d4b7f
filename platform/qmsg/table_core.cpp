/*
 * Connects a bus table to its store file, sends its undo records and cuts listings into pages. The
 * undo path is one value for the whole process, while the store and the autoStore_ switch belong
 * to each table. commitStore asks for a write only while the switch is on, and setAutoStore
 * flushes what was held back when it is turned on.
 */
#include "platform/qmsg/table_core.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace zl {

namespace {

vector<unsigned>& undoPathRef() {
  static vector<unsigned> path;
  return path;
}

}  // namespace

TableCore::TableCore(const char* storePath) {
  store_.setAutoSave(false);
  store_.setLog(true);
  if (storePath && *storePath) store_.open(storePath);
}

TableCore::~TableCore() { store_.close(); }

void TableCore::setStore(const char* path) {
  store_.open(path);
  store_.setAutoSave(false);
  store_.setLog(autoStore_);
}

void TableCore::setAutoStore(bool on) {
  autoStore_ = on;
  // A program that writes in bulk rewrites most records each time: the
  // whole form suits it better than a log that doubles in size.
  store_.setLog(on);
  if (on) store_.flush();
}

void TableCore::setUndoPath(const vector<unsigned>& path) { undoPathRef() = path; }

const vector<unsigned>& TableCore::undoPath() { return undoPathRef(); }

void TableCore::commitStore() {
  if (autoStore_) store_.flushSoon();
}

unsigned TableCore::requestFlags(const message& req) {
  return req.get(STD_FLAGS, uint32_t(SAVE_DEFAULT));
}

void TableCore::sendUndo(const message& inverse, const string& text) {
  const vector<unsigned>& to = undoPathRef();
  if (to.empty() || !registered()) return;
  message cmd(inverse);
  // The nested command is addressed to this table, so whoever sends it again reaches the table
  // that made the change.
  cmd.set(SYS_TO, path());
  message rec;
  rec.set(SYS_TO, to);
  rec.set(SYS_CMD, uint32_t(CMD_UNDO_RECORD));
  rec.set(UNDO_COMMAND, static_cast<message&&>(cmd));
  rec.set(UNDO_TEXT, text);
  sendMessage(static_cast<message&&>(rec));
}

message listPage(ListCursor& at, unsigned limit, unsigned flags) {
  if (limit < 1 || limit > TableCore::MAX_LIMIT) limit = TableCore::MAX_LIMIT;
  message reply;
  vector<message>& list = reply.ref(STD_LIST);
  unsigned bytes = 0;
  for (; !at.atEnd() && list.size() < limit; at.advance()) {
    message m = at.save(flags);
    unsigned len = m.max_length();
    // The object that does not fit stays under the cursor and is saved again for the next page.
    // With objects of 6000 bytes two fit, as a third would make 18000, above 16384.
    if (!list.empty() && bytes + len > TableCore::PAGE_BYTES) break;
    bytes += len;
    list.push_back(static_cast<message&&>(m));
  }
  if (!at.atEnd()) reply.set(STD_COOKIE, at.id());
  return reply;
}

void loadPlainFields(message& fields, const message& msg, unsigned flags) {
  message in(msg);
  cleanSys(in);
  in.remove(STD_ID);
  // A store record is the whole object; a user set changes the fields given.
  if (flags & LOAD_STORE)
    fields = static_cast<message&&>(in);
  else
    fields.merge(in);
}

}  // namespace zl
