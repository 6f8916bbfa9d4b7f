// The communities table (handler 1): SNMPv1/v2c communities, each with read
// and write rights and the address prefixes it may be used from. Row 0 is the
// default community, made when the table is empty (named by the agent's
// default-community setting, read-only) and never removable.
//
// Bus fields of a row: STD_ID, STD_COMMENT, STD_DISABLED, 5 name, 6 read,
// 7 write, 15 lowest v3 security level (a row with a level other than 0 is
// no v1/v2c community), 20 authentication protocol (0 MD5, 1 SHA-1),
// 21 privacy protocol (0 DES, 1 AES), 27 address prefixes {8 IPv4 address,
// 9 netmask} or {22 IPv6 address, 23 prefix length}; STD_DEFAULT written for
// row 0; 11 and 12 the v3 authentication and privacy passwords, taken on
// add and set only: they are never returned, and the store keeps the keys
// localized for the agent's engine ID (fields 40 and 41, with the engine ID
// in 42), not the passwords. A password must have at least 8 characters.
#pragma once

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/amap.h"

class Community : public Object {
 public:
  string comment;
  bool disabled = false;
  string name;
  bool read = true;
  bool write = false;
  unsigned security = 0;
  unsigned authProto = 0;
  unsigned privProto = 0;
  vector<IPPrefix6> prefixes;
  // v3 keys, localized for keysEngine.
  string authKey;
  string privKey;
  string keysEngine;
  // Passwords of the add or set being checked; wiped once turned into keys.
  string authPass, privPass;
  bool authPassGiven = false, privPassGiven = false;

  Community();
  ~Community() override { wipePasswords(); }
  void wipePasswords();
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override;

  // True when some prefix holds the address (an IPv4 sender as ::ffff:a.b.c.d).
  bool allows(const IPAddr6& from) const;
};

class CommunityTable : public AMap {
 public:
  static const char* const kStorePath;  // before the runtime root

  // `defaultName`: the name row 0 gets when the table starts empty.
  CommunityTable(const char* storePath, const string& defaultName);

  // Loads the store; an empty table gets row 0.
  void init() override;

  // The first enabled row (in id order) whose name is exactly `name`.
  const Community* findCommunity(const string& name) const;
  // The engine ID that new keys are localized for.
  void setEngineId(const string& id) { engineId_ = id; }
  // Before the engine ID becomes `newId`: every user with keys for the
  // current engine ID needs its passwords in `passwords` (entries {5 name,
  // 11 authentication password, 12 privacy password}), since only the keys
  // are kept. An error names the first user without them and changes
  // nothing; otherwise the listed users get keys for `newId` (stored) and
  // new keys are localized for it from then on.
  zl::message changeEngineId(const string& newId, const vector<zl::message>& passwords);

  Object* createObject() override { return new Community; }
  zl::message checkAdd(Object* obj) override;
  zl::message checkSet(Object* obj, Object* old) override;
  zl::message checkRemove(Object* obj) override;

 private:
  zl::message checkRow(const Community* c);
  string defaultName_;
  string engineId_;
};
