/*
 * Keeps the rows that decide who may use the agent over SNMP: a name, read and write rights,
 * address prefixes and, for v3, keys. A row's passwords live only briefly: loading a message that
 * is not from the store sets them, and the add or set check turns them into keys and wipes them.
 * Those keys are localized for the table's engine ID, so that ID has to be set before a row with
 * passwords is checked. Changing the ID later makes new keys for the listed users, because a
 * localized key cannot be converted from one engine ID to another.
 */
#include "services/snmp/communities.h"

#include <string.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/snmp/usm.h"

// These numbers are the format of both the bus messages and the stored rows: with a changed
// number, rows saved earlier would lose that field on load.
static const zl::string_id F_NAME(5);
static const zl::bool_id F_READ(6);
static const zl::bool_id F_WRITE(7);
static const zl::u32_id F_SECURITY(15);
static const zl::u32_id F_AUTHPROTO(20);
static const zl::u32_id F_PRIVPROTO(21);
static const zl::message_array_id F_PREFIXES(27);
static const zl::be32_id F_ADDR4(8);
static const zl::be32_id F_MASK4(9);
static const zl::addr6_id F_ADDR6(22);
static const zl::u32_id F_LEN6(23);
static const zl::string_id F_AUTHPASS(11);
static const zl::string_id F_PRIVPASS(12);
static const zl::raw_id F_AUTHKEY(40);
static const zl::raw_id F_PRIVKEY(41);
static const zl::raw_id F_KEYSENGINE(42);

static vector<unsigned char> rawOf(const string& s) {
  // Keys are binary and may hold zero bytes, so the length is passed along and no terminator is
  // relied on, here and in stringOf.
  return vector<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                               reinterpret_cast<const unsigned char*>(s.data()) + s.size());
}
static string stringOf(const vector<unsigned char>& v) {
  return string(reinterpret_cast<const char*>(v.data()), unsigned(v.size()));
}

static void wipe(string& s) {
  // The bytes are overwritten before clear(), which sets the size to 0 but need not touch the old
  // content.
  if (!s.empty()) memset(s.data(), 0, s.size());
  s.clear();
}

const char* const CommunityTable::kStorePath = "/zelu/store/snmp-communities";

static IPPrefix6 anyPrefix() {
  IPPrefix6 p;
  p.addr = IPAddr6{};
  p.length = 0;
  return p;
}

Community::Community() { prefixes.push_back(anyPrefix()); }

void Community::wipePasswords() {
  wipe(authPass);
  wipe(privPass);
  // The flags have to go with the passwords: one left set beside an emptied password would fail
  // the length test the next time takePasswords sees the row.
  authPassGiven = privPassGiven = false;
}

static void writePrefix(zl::message& m, const IPPrefix6& p) {
  // An IPv4 address sits in the last 32 bits of the IPv6 form, so only a length of 96 or more is a
  // plain IPv4 prefix: 120 is a /24. A shorter one covers more than IPv4 and is written as IPv6.
  if (p.addr.isIPv4() && p.length >= 96) {
    uint32_t a;
    memcpy(&a, p.addr.b + 12, 4);
    m.set(F_ADDR4, a);
    m.set(F_MASK4, uint32_t(p.getIPv4Mask()));
  } else {
    m.set(F_ADDR6, p.addr);
    m.set(F_LEN6, uint32_t(p.length));
  }
}

void Community::save(zl::message& msg, unsigned flags) const {
  msg.set(STD_COMMENT, comment);
  msg.set(STD_DISABLED, disabled);
  msg.set(F_NAME, name);
  msg.set(F_READ, read);
  msg.set(F_WRITE, write);
  msg.set(F_SECURITY, uint32_t(security));
  msg.set(F_AUTHPROTO, uint32_t(authProto));
  msg.set(F_PRIVPROTO, uint32_t(privProto));
  vector<zl::message>& list = msg.ref(F_PREFIXES);
  for (const IPPrefix6& p : prefixes) {
    zl::message e;
    writePrefix(e, p);
    list.push_back(e);
  }
  if (id() == 0) msg.set(STD_DEFAULT, true);
  // Keys go out with SAVE_STORE only; a row saved for other uses shows neither keys nor passwords.
  if (flags & SAVE_STORE) {
    if (!authKey.empty()) msg.set(F_AUTHKEY, rawOf(authKey));
    if (!privKey.empty()) msg.set(F_PRIVKEY, rawOf(privKey));
    if (!keysEngine.empty()) msg.set(F_KEYSENGINE, rawOf(keysEngine));
  }
}

void Community::load(const zl::message& msg, unsigned flags) {
  // A field that is absent from the message leaves its member as it was, so a message may carry
  // just the fields to change.
  if (const string* s = msg.find(STD_COMMENT)) comment = *s;
  if (const bool* b = msg.find(STD_DISABLED)) disabled = *b;
  if (const string* s = msg.find(F_NAME)) name = *s;
  if (const bool* b = msg.find(F_READ)) read = *b;
  if (const bool* b = msg.find(F_WRITE)) write = *b;
  if (const uint32_t* v = msg.find(F_SECURITY)) security = *v;
  if (const uint32_t* v = msg.find(F_AUTHPROTO)) authProto = *v;
  if (const uint32_t* v = msg.find(F_PRIVPROTO)) privProto = *v;
  if (const vector<zl::message>* list = msg.find(F_PREFIXES)) {
    // A list that is present replaces the old prefixes as a whole; entries are not merged.
    prefixes.clear();
    for (const zl::message& e : *list) {
      IPPrefix6 p;
      if (e.has(F_ADDR6) && e.has(F_LEN6)) {
        p.addr = e.get(F_ADDR6, IPAddr6{});
        p.length = e.get(F_LEN6, 0u);
        if (p.length > 128) continue;
      } else if (e.has(F_ADDR4) && e.has(F_MASK4)) {
        p.addr.setIPv4(e.get(F_ADDR4, 0u));
        p.setIPv4Mask(e.get(F_MASK4, 0u));
      } else {
        continue;
      }
      prefixes.push_back(p);
    }
  }
  // allows() matches nothing on an empty list, so a row without prefixes gets the one of length 0,
  // which holds every address.
  if (prefixes.empty()) prefixes.push_back(anyPrefix());
  if (flags & LOAD_STORE) {
    if (const vector<unsigned char>* k = msg.find(F_AUTHKEY)) authKey = stringOf(*k);
    if (const vector<unsigned char>* k = msg.find(F_PRIVKEY)) privKey = stringOf(*k);
    if (const vector<unsigned char>* k = msg.find(F_KEYSENGINE)) keysEngine = stringOf(*k);
  } else {
    if (const string* p = msg.find(F_AUTHPASS)) {
      authPass = *p;
      // The flag tells an empty password from an absent one: the empty one is refused by the
      // length test in takePasswords, the absent one leaves the key alone.
      authPassGiven = true;
    }
    if (const string* p = msg.find(F_PRIVPASS)) {
      privPass = *p;
      privPassGiven = true;
    }
  }
}

bool Community::allows(const IPAddr6& from) const {
  for (const IPPrefix6& p : prefixes)
    if (p.has(from)) return true;
  return false;
}

CommunityTable::CommunityTable(const char* storePath, const string& defaultName)
    : AMap(storePath, 0, 0xfffffffeu), defaultName_(defaultName) {}

void CommunityTable::init() {
  AMap::init();
  if (count() != 0) return;
  Community* c = new Community;
  c->name = defaultName_;
  c->read = true;
  // Has to stay false: checkRow refuses write access on row 0.
  c->write = false;
  // When the row is not taken it still belongs to this method, which frees it.
  if (!addWithId(c, 0, true)) delete c;
}

const Community* CommunityTable::findCommunity(const string& name) const {
  for (Object* o : objects()) {
    const Community* c = static_cast<const Community*>(o);
    if (!c->disabled && c->name.size() == name.size() && c->name.compare(name) == 0) return c;
  }
  return nullptr;
}

zl::message CommunityTable::checkRow(const Community* c) {
  for (Object* o : objects()) {
    const Community* other = static_cast<const Community*>(o);
    // In a set, the checked object and the stored row can be two objects with one ID, so the ID is
    // compared as well as the pointer. Disabled rows are not skipped: enabling one later can then
    // not produce two rows of the same name.
    if (other == c || other->id() == c->id()) continue;
    if (other->name.size() == c->name.size() && other->name.compare(c->name) == 0)
      return zl::errorMsg(ERR_FAILED, "community with the same name already exists!");
  }
  if (c->authProto >= 2) return zl::failedMsg("invalid digest");
  // The default community is a built-in name anyone may know: it can read
  // at most.
  if (c->id() == 0 && c->write) return zl::errorMsg(ERR_FAILED, "the default community is read-only");
  return zl::message();
}

// Turns the passwords of an add or set into keys for the engine ID.
static zl::message takePasswords(Community* c, const Community* old, const string& engineId) {
  if ((c->authPassGiven && c->authPass.size() < usm::kMinPassword) ||
      (c->privPassGiven && c->privPass.size() < usm::kMinPassword)) {
    c->wipePasswords();
    return zl::failedMsg("v3 passwords need at least 8 characters");
  }
  // Keys are made with the authentication protocol's digest: a new
  // protocol needs the passwords again.
  if (old && old->authProto != c->authProto && ((!c->authPassGiven && !c->authKey.empty()) ||
                                                (!c->privPassGiven && !c->privKey.empty()))) {
    // Reached, for example, when the protocol goes from 0 to 1 on a row with both keys and only
    // the authentication password is sent: the privacy key would still come from the old digest.
    c->wipePasswords();
    return zl::failedMsg("a new authentication protocol needs the passwords again");
  }
  if (c->authPassGiven || c->privPassGiven) {
    // One keysEngine describes both keys. If the row has keys for engine A, the table is at B and
    // only the authentication password is given, the privacy key is dropped, since otherwise it
    // would be labelled as a key for B.
    if (c->keysEngine != engineId) {
      // Keys of another engine ID are of no use any more.
      if (!c->authPassGiven) c->authKey.clear();
      if (!c->privPassGiven) c->privKey.clear();
    }
    if (c->authPassGiven) c->authKey = usm::localizeKey(usm::passwordToKey(c->authPass, c->authProto), engineId, c->authProto);
    // The privacy key is also derived with authProto's digest; privProto only selects the cipher
    // it is used with.
    if (c->privPassGiven) c->privKey = usm::localizeKey(usm::passwordToKey(c->privPass, c->authProto), engineId, c->authProto);
    c->keysEngine = engineId;
  }
  c->wipePasswords();
  return zl::message();
}

zl::message CommunityTable::checkAdd(Object* obj) {
  Community* c = static_cast<Community*>(obj);
  zl::message err = checkRow(c);
  if (zl::isError(err)) {
    // takePasswords, which wipes on each of its own returns, is not reached on this path.
    c->wipePasswords();
    return err;
  }
  return takePasswords(c, nullptr, engineId_);
}

zl::message CommunityTable::checkSet(Object* obj, Object* old) {
  Community* c = static_cast<Community*>(obj);
  zl::message err = checkRow(c);
  if (zl::isError(err)) {
    c->wipePasswords();
    return err;
  }
  return takePasswords(c, static_cast<Community*>(old), engineId_);
}

zl::message CommunityTable::checkRemove(Object* obj) {
  if (obj->id() == 0) return zl::errorMsg(ERR_FAILED, "can not remove default community");
  return zl::message();
}

// The entry of `passwords` for user `name`, or null.
static const zl::message* passwordsOf(const vector<zl::message>& passwords, const string& name) {
  for (const zl::message& p : passwords) {
    const string* n = p.find(F_NAME);
    if (n && n->size() == name.size() && n->compare(name) == 0) return &p;
  }
  return nullptr;
}

// Works in two passes: the first loops only check and may return an error, and rows are touched
// only after engineId_ has changed, so a refused call leaves the table as it was.
zl::message CommunityTable::changeEngineId(const string& newId, const vector<zl::message>& passwords) {
  for (const zl::message& p : passwords) {
    string name = p.get(F_NAME, string());
    // findCommunity passes over disabled rows, so an entry that names one is refused here.
    if (!findCommunity(name)) return zl::failedMsg("engine ID not changed: no v3 user named " + name);
    for (const string* pass : {p.find(F_AUTHPASS), p.find(F_PRIVPASS)})
      if (pass && pass->size() < usm::kMinPassword)
        return zl::failedMsg("engine ID not changed: v3 passwords need at least 8 characters");
  }
  for (Object* o : objects()) {
    const Community* c = static_cast<const Community*>(o);
    if (c->keysEngine != engineId_) continue;  // no keys in use
    const zl::message* p = passwordsOf(passwords, c->name);
    // Each key the row holds needs its own password: a user with both keys who is listed with
    // field 11 alone is refused, while one with only an authentication key passes.
    if ((!c->authKey.empty() && (!p || !p->has(F_AUTHPASS))) || (!c->privKey.empty() && (!p || !p->has(F_PRIVPASS))))
      return zl::failedMsg("engine ID not changed: v3 user " + c->name +
                           " has keys for the current engine ID only; give its passwords in the same set");
  }
  // Has to come after the check above, which compares keysEngine with the current ID, and before
  // the loop below, which localizes for the new one.
  engineId_ = newId;
  for (Object* o : objects()) {
    Community* c = static_cast<Community*>(o);
    const zl::message* p = passwordsOf(passwords, c->name);
    // Rows not listed keep what they have; the check above made sure that they hold no keys for
    // the ID just replaced.
    if (!p) continue;
    if (const string* pass = p->find(F_AUTHPASS)) {
      c->authPass = *pass;
      c->authPassGiven = true;
    }
    if (const string* pass = p->find(F_PRIVPASS)) {
      c->privPass = *pass;
      c->privPassGiven = true;
    }
    // The result can be ignored: the password lengths were checked above, and without an old row
    // the protocol test does not apply.
    takePasswords(c, nullptr, engineId_);
    changed(c);
  }
  return zl::message();
}
