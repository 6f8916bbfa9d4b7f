/*
 * Translates between the names a user types or reads and the numbers used in messages. Three
 * constant tables, for keys, commands and error codes, are searched from the top by short loops,
 * and two further functions join the names into blank-separated lists for the help text. Lookups
 * return pointers into these tables, which stay valid for the whole run and need no freeing.
 */
#include "platform/console/keynames.h"

#include <string.h>
#include <strings.h>

#include "platform/qmsg/keys.h"

namespace zcon {
namespace {

// Builds an entry from the key constant itself: its spelling, its number and its type, so the
// three cannot drift apart.
#define KEY(k) {#k, k.num, decltype(k)::type}

const KeyName kKeys[] = {
    KEY(SYS_TO),       KEY(SYS_FROM),      KEY(SYS_REQID),    KEY(SYS_CMD),
    KEY(SYS_ERRNO),    KEY(SYS_ERRSTR),    KEY(SYS_STATUS),   KEY(SYS_POLICY),
    KEY(SYS_USER),     KEY(SYS_IDENTITY),  KEY(SYS_SUBCODE),  KEY(SYS_SUBFILTER),
    KEY(SYS_DROP),     KEY(SYS_FD),        KEY(SYS_BUNDLE),   KEY(SYS_ORIGIN),
    KEY(STD_ID),       KEY(STD_LIST),      KEY(STD_COOKIE),   KEY(STD_LIMIT),
    KEY(STD_FINAL),    KEY(STD_NEXTID),    KEY(STD_DYNAMIC),  KEY(STD_INVALID),
    KEY(STD_COMMENT),  KEY(STD_DISABLED),  KEY(STD_FLAGS),    KEY(STD_DEFAULT),
    KEY(STD_NAME),     KEY(STD_FORMAT),    KEY(STD_REMOVED),  KEY(STD_COUNT),
    KEY(STD_POSITION), KEY(STD_NOTES),     KEY(STD_DEFAULTS), KEY(STD_QIDX),
};

struct CommandName {
  const char* name;
  uint32_t value;
};

// Some commands have two spellings, such as "add" and "addobj" for CMD_ADDOBJ. Both are accepted,
// and both show up in commandNames().
const CommandName kCommands[] = {
    {"shutdown", CMD_SHUTDOWN}, {"getobj", CMD_GETOBJ},     {"setobj", CMD_SETOBJ},
    {"getall", CMD_GETALL},     {"add", CMD_ADDOBJ},        {"remove", CMD_REMOVEOBJ},
    {"move", CMD_MOVEOBJ},      {"start", CMD_START},       {"poll", CMD_POLL},
    {"notify", CMD_NOTIFY},     {"subscribe", CMD_SUBSCRIBE}, {"get", CMD_GET},
    {"set", CMD_SET},           {"reset", CMD_RESET},       {"unsubscribe", CMD_UNSUBSCRIBE},
    {"cancel", CMD_CANCEL},     {"getcount", CMD_GETCOUNT}, {"stopgetall", CMD_STOPGETALL},
    {"addobj", CMD_ADDOBJ},     {"removeobj", CMD_REMOVEOBJ}, {"moveobj", CMD_MOVEOBJ},
};

struct ErrorName {
  const char* name;
  uint32_t code;
};

#define ERR(e) {#e, e}

const ErrorName kErrors[] = {
    ERR(ERR_DENIED),  ERR(ERR_NOPATH), ERR(ERR_NOTIMP),  ERR(ERR_NOTFOUND),
    ERR(ERR_BADARG),  ERR(ERR_FAILED), ERR(ERR_EXISTS),  ERR(ERR_INVALID),
    ERR(ERR_INUSE),   ERR(ERR_TOOLONG), ERR(ERR_BUSY),   ERR(ERR_TIMEOUT),
};

}  // namespace

// name may be a slice of a longer argument without a terminator, so the length is compared before
// the bytes.
const KeyName* keyByName(const char* name, unsigned len) {
  for (const KeyName& k : kKeys)
    if (strlen(k.name) == len && memcmp(k.name, name, len) == 0) return &k;
  return nullptr;
}

// Number and type must both match: a known number carrying another type gets no name.
const char* keyName(uint32_t number, unsigned type) {
  for (const KeyName& k : kKeys)
    if (k.number == number && k.type == type) return k.name;
  return nullptr;
}

const char* errorName(uint32_t code) {
  for (const ErrorName& e : kErrors)
    if (e.code == code) return e.name;
  return nullptr;
}

string keyNames() {
  string out;
  for (const KeyName& k : kKeys) {
    if (!out.empty()) out += ' ';
    out += k.name;
  }
  return out;
}

string commandNames() {
  string out;
  for (const CommandName& c : kCommands) {
    if (!out.empty()) out += ' ';
    out += c.name;
  }
  return out;
}

// An optional "CMD_" prefix is removed, in capitals only; the rest is compared without regard to
// case. "CMD_GETALL" becomes "GETALL" and matches "getall". Here name must be terminated, and out
// is left alone when nothing matches.
bool commandByName(const char* name, uint32_t& out) {
  const char* n = strncmp(name, "CMD_", 4) == 0 ? name + 4 : name;
  for (const CommandName& c : kCommands) {
    if (strcasecmp(c.name, n) == 0) {
      out = c.value;
      return true;
    }
  }
  return false;
}

}  // namespace zcon
