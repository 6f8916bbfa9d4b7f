/*
 * Keeps the records that say where log lines go, and checks adds, changes and removals. Action
 * turns itself into a message and back through one set of numbered fields, for the store as well
 * as for requests; the flags tell the two apart. In ActionTable the check methods return an empty
 * message to accept or a failure text to refuse. The after methods then tell the rules table, when
 * there is one, and call rebuild().
 */
#include "services/logservice/actions.h"

#include <sys/stat.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/table_core.h"
#include "platform/qmsg/util.h"
#include "services/logservice/routing.h"
#include "services/logservice/rules.h"
#include "services/logservice/service.h"

namespace logsvc {

namespace {

// These numbers are the keys of stored records as well as of requests, so a changed number would
// lose that field of records already saved.
const zl::string_id F_NAME(1);
const zl::u32_id F_TYPE(2);
const zl::u32_id F_MEM_LINES(3);
const zl::bool_id F_MEM_STOP(4);
const zl::u32_id F_DISK_LINES(5);
const zl::bool_id F_DISK_STOP(6);
const zl::be32_id F_REMOTE4(7);
const zl::u32_id F_REMOTE_PORT(8);
const zl::string_id F_EMAIL(9);
const zl::bool_id F_DEFAULT(10);
const zl::bool_id F_ECHO_REMEMBER(11);
const zl::bool_id F_SYSLOG(12);
const zl::u32_id F_FACILITY(13);
const zl::u32_id F_SEVERITY(14);
const zl::be32_id F_SOURCE4(15);
const zl::string_id F_DISK_FILE(16);
const zl::u32_id F_DISK_COUNT(17);
const zl::bool_id F_EMAIL_TLS(18);
const zl::u32_id F_TIME_FORMAT(19);
const zl::addr6_id F_REMOTE6(30);
const zl::addr6_id F_SOURCE6(31);

struct DefaultAction {
  const char* name;
  uint32_t type;
};
// Indexed by record id, so the order here is the order of ids 0 to 3.
const DefaultAction kDefaults[] = {{"memory", 0}, {"disk", 1}, {"echo", 2}, {"remote", 3}};

// An empty address is written through the IPv4 field, and loadAddress() turns a zero word back
// into an empty address. The word is the last 4 of the 16 address bytes, copied as they lie,
// without a byte swap.
void saveAddress(zl::message& msg, zl::be32_id v4, zl::addr6_id v6, const IPAddr6& a) {
  if (a.isIPv4() || a.empty()) {
    uint32_t w;
    memcpy(&w, a.b + 12, 4);
    msg.set(v4, w);
  } else {
    msg.set(v6, a);
  }
}

// The IPv6 field wins when both are present; with neither, the address keeps its value.
void loadAddress(const zl::message& msg, zl::be32_id v4, zl::addr6_id v6, IPAddr6& a) {
  if (const IPAddr6* p = msg.find(v6)) {
    a = *p;
  } else if (const uint32_t* w = msg.find(v4)) {
    if (*w == 0) a = IPAddr6{};
    else a.setIPv4(*w);
  }
}

bool alnum(const string& s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

string defaultDiskFileName() {
  struct stat st;
  if (stat(zl::rootPath("/rw/pckg/flash").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return string("flash/log");
  return string("log");
}

Action::Action() : diskFileName(defaultDiskFileName()) {}

void Action::save(zl::message& msg, unsigned flags) const {
  msg.set(F_NAME, actionName);
  msg.set(STD_COMMENT, comment);
  msg.set(F_TYPE, type);
  msg.set(F_MEM_LINES, memoryLines);
  msg.set(F_MEM_STOP, memoryStop);
  msg.set(F_DISK_LINES, diskLines);
  msg.set(F_DISK_STOP, diskStop);
  msg.set(F_DISK_FILE, diskFileName);
  msg.set(F_DISK_COUNT, diskFileCount);
  saveAddress(msg, F_REMOTE4, F_REMOTE6, remoteAddress);
  msg.set(F_REMOTE_PORT, remotePort);
  msg.set(F_EMAIL, emailAddress);
  msg.set(F_EMAIL_TLS, emailTls);
  msg.set(F_DEFAULT, isDefault);
  msg.set(F_ECHO_REMEMBER, echoRemember);
  msg.set(F_SYSLOG, syslogFormat);
  msg.set(F_FACILITY, syslogFacility);
  msg.set(F_SEVERITY, syslogSeverity);
  msg.set(F_TIME_FORMAT, timeFormat);
  saveAddress(msg, F_SOURCE4, F_SOURCE6, sourceAddress);
  if (!(flags & SAVE_STORE)) {
    msg.set(STD_DEFAULT, isDefault);
    // id() indexes kDefaults, so the bound of 4 must match its length. The nested message uses
    // keys 1 and 2, the same as F_NAME and F_TYPE.
    if ((flags & SAVE_WITH_DEFAULTS) && isDefault && id() < 4) {
      zl::message d;
      d.set(zl::string_id(1), kDefaults[id()].name);
      d.set(zl::u32_id(2), kDefaults[id()].type);
      msg.set(STD_DEFAULTS, d);
    }
  }
}

// A field absent from the message keeps its present value, so a message may carry just the fields
// it changes.
void Action::load(const zl::message& msg, unsigned flags) {
  if (const string* v = msg.find(F_NAME)) actionName = *v;
  if (const string* v = msg.find(STD_COMMENT)) comment = *v;
  if (const uint32_t* v = msg.find(F_TYPE)) type = *v;
  if (const uint32_t* v = msg.find(F_MEM_LINES)) memoryLines = *v;
  if (const bool* v = msg.find(F_MEM_STOP)) memoryStop = *v;
  if (const uint32_t* v = msg.find(F_DISK_LINES)) diskLines = *v;
  if (const bool* v = msg.find(F_DISK_STOP)) diskStop = *v;
  if (const string* v = msg.find(F_DISK_FILE)) diskFileName = *v;
  if (const uint32_t* v = msg.find(F_DISK_COUNT)) diskFileCount = *v;
  loadAddress(msg, F_REMOTE4, F_REMOTE6, remoteAddress);
  if (const uint32_t* v = msg.find(F_REMOTE_PORT)) remotePort = *v;
  if (const string* v = msg.find(F_EMAIL)) emailAddress = *v;
  if (const bool* v = msg.find(F_EMAIL_TLS)) emailTls = *v;
  // Whether an action is a default one is the service's own record, never a
  // caller's.
  if (flags & LOAD_STORE)
    if (const bool* v = msg.find(F_DEFAULT)) isDefault = *v;
  if (const bool* v = msg.find(F_ECHO_REMEMBER)) echoRemember = *v;
  if (const bool* v = msg.find(F_SYSLOG)) syslogFormat = *v;
  if (const uint32_t* v = msg.find(F_FACILITY)) syslogFacility = *v;
  if (const uint32_t* v = msg.find(F_SEVERITY)) syslogSeverity = *v;
  if (const uint32_t* v = msg.find(F_TIME_FORMAT)) timeFormat = *v;
  loadAddress(msg, F_SOURCE4, F_SOURCE6, sourceAddress);
}

ActionTable::ActionTable() : zl::ASecMap("/zelu/store/log-actions", 0, 0xfffffffdu) {}

// Ids already taken are skipped, so a stored default with edited settings stays as it is. The
// table owns the record only once addWithId() succeeds, hence the delete on failure.
void ActionTable::addDefaults() {
  for (unsigned id = 0; id < 4; ++id) {
    if (find(id)) continue;
    Action* a = new Action();
    a->actionName = kDefaults[id].name;
    a->type = kDefaults[id].type;
    a->isDefault = true;
    if (!addWithId(a, id)) delete a;
  }
}

// old is null for an add, which makes both renamed and refiled true. For a change, the loop passes
// over the record being replaced by its id, because a may be a separate object. Example: turning a
// memory action with file name "log" into a disk action sets refiled through the type alone, and
// is refused if another disk action uses "log".
zl::message ActionTable::checkAction(Action* a, Action* old) {
  if (a->type == ACTION_TYPE_UNSET) return zl::failedMsg("action type not specified");
  if (a->actionName.empty()) return zl::failedMsg("action must have a name");
  bool renamed = !old || old->actionName != a->actionName;
  // A disk action moved onto another disk action's files would make two file
  // sets write and rotate the same files: refused like a duplicate.
  bool refiled = !old || old->diskFileName != a->diskFileName || old->type != a->type;
  if (renamed || (refiled && a->type == 1)) {
    for (Entry* e = first(); e; e = next(e)) {
      Action* o = static_cast<Action*>(e);
      if (o == a || (old && o->id() == a->id())) continue;
      if (renamed && o->actionName == a->actionName) return zl::failedMsg("action already exists with such a name");
      if (a->type == 1 && o->type == 1 && o->diskFileName == a->diskFileName)
        return zl::failedMsg("disk action with such file name already exists");
    }
    // Tested only for a new name, so a record that already holds another kind of name can still
    // have its other settings changed.
    if (renamed && !alnum(a->actionName)) return zl::failedMsg("action name can contain only letters and numbers");
  }
  if (old && old->isDefault && renamed) return zl::failedMsg("could not change name of default action");
  if (a->type == 0 && a->memoryLines == 0) return zl::failedMsg("memory lines should be more than 0");
  if (a->type == 1) {
    if (a->diskLines == 0) return zl::failedMsg("disk lines should be more than 0");
    if (a->diskFileCount == 0) return zl::failedMsg("disk file count should be more than 0");
    // An empty result means the name is refused; DiskSet::path() relies on the same lookup.
    if (lookupUserFile(a->diskFileName).empty()) return zl::failedMsg("bad disk file name");
  }
  return zl::message();
}

zl::message ActionTable::checkAdd(Entry* e) { return checkAction(static_cast<Action*>(e), nullptr); }

zl::message ActionTable::checkSet(Entry* e, Entry* old) {
  Action* a = static_cast<Action*>(e);
  Action* o = static_cast<Action*>(old);
  // The default mark cannot come from a request: keep the one of the record.
  a->isDefault = o->isDefault;
  return checkAction(a, o);
}

// Keeps the id for afterRemove(), so the two calls must come as a pair with no other removal
// between them.
zl::message ActionTable::checkRemove(Entry* e) {
  if (static_cast<Action*>(e)->isDefault) return zl::failedMsg("can not remove default actions");
  removing_ = e->id();
  return zl::message();
}

void ActionTable::afterAdd(Entry* e) {
  if (service().rules) service().rules->actionChanged(e->id());
  rebuild();
}

void ActionTable::afterSet(Entry* e) {
  if (service().rules) service().rules->actionChanged(e->id());
  rebuild();
}

void ActionTable::afterRemove(Entry* e) {
  // The record may already be gone: use the id kept by the check.
  unsigned id = removing_;
  removing_ = 0xffffffffu;
  if (service().rules) service().rules->actionRemoved(id);
  rebuild();
}

}  // namespace logsvc
