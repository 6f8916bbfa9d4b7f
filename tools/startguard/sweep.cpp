/*
 * Looks for known patterns in the scheduler and interface stores, disables the records that match
 * and notes it in the post-log. runSweep hands one flagged variable through: either store sweep
 * can set it and neither clears it. SOCKS comes last because it is turned off whenever the flag is
 * set, be it by this sweep or already on entry. With automatic saving off, the two sweeps flush a
 * store only if a record changed.
 */
#include "tools/startguard/sweep.h"

#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"
#include "tools/startguard/postlog.h"

namespace sg {

namespace {

// [ -~] covers printable ASCII only, so maliciousScript turns line breaks into spaces first; the
// pattern can then reach from fetch to import across lines.
const char kScriptPattern[] = "fetch[ -~]*/poll/[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[ -~]*import";

constexpr zl::string_id SCRIPT_SOURCE(301);
constexpr zl::u32_id IF_TYPE(0x10001);
constexpr zl::message_id IF_SETTINGS(0x10008);
constexpr zl::string_id IF_REMOTE_HOST(224);
constexpr zl::bool_id SOCKS_ENABLED(1);

bool matches(const regex_t& re, const string& text) { return regexec(&re, text.c_str(), 0, nullptr, 0) == 0; }

void reportFound(const char* place, bool& flagged) {
  string entry = "Found and disabled malicious configuration in ";
  entry += place;
  appendPostlog(entry.c_str());
  flagged = true;
}

void sweepScripts(const SweepPatterns& p, bool& flagged) {
  zl::Store st;
  st.setAutoSave(false);
  if (!st.open("/zelu/store/scheduler")) {
    // A damaged store keeps its valid records; they are swept all the same.
  }
  bool any = false;
  vector<unsigned> ids = st.ids();
  for (unsigned id : ids) {
    zl::message rec = st.get(id);
    // Skipping disabled records also keeps a later run from putting the comment in front a second
    // time.
    if (rec.get(STD_DISABLED, false)) continue;
    if (!p.maliciousScript(rec.get(SCRIPT_SOURCE))) continue;
    markMalicious(rec, true);
    st.set(id, rec);
    any = true;
  }
  if (any) {
    st.flush();
    reportFound("/system/scheduler", flagged);
  }
}

void sweepInterfaces(const SweepPatterns& p, bool& flagged) {
  zl::Store st;
  st.setAutoSave(false);
  st.open("/zelu/store/net/devices");
  bool any = false;
  vector<unsigned> ids = st.ids();
  for (unsigned id : ids) {
    zl::message rec = st.get(id);
    if (rec.get(STD_REMOVED, 0u) != 0) continue;
    zl::message settings = rec.get(IF_SETTINGS);
    if (settings.get(STD_DISABLED, false)) continue;
    unsigned type = rec.get(IF_TYPE, 0u);
    if (type != 11 && type != 34) continue;
    if (!p.maliciousHost(settings.get(IF_REMOTE_HOST))) continue;
    // An interface is disabled through its settings, so the record itself gets only the comment
    // here. settings is a local message and must be set back into rec to take effect.
    markMalicious(rec, false);
    settings.set(STD_DISABLED, true);
    rec.set(IF_SETTINGS, settings);
    st.set(id, rec);
    any = true;
  }
  if (any) {
    st.flush();
    reportFound("/interface", flagged);
  }
}

void disableSocks() {
  zl::Store st("/zelu/store/www/socks/config");
  zl::message rec = st.get(0);
  // A flagged device comes here on every sweep; without this check each one would add a log entry.
  if (!rec.get(SOCKS_ENABLED, false)) return;
  rec.set(SOCKS_ENABLED, false);
  st.set(0, rec);
  appendPostlog("Disabled /ip/socks");
}

}  // namespace

SweepPatterns::SweepPatterns(const NameList& hosts) {
  scriptOk_ = regcomp(&script_, kScriptPattern, REG_EXTENDED | REG_NOSUB) == 0;
  // With no hosts the pattern would be "^()$", so none is compiled and maliciousHost answers
  // false.
  if (hosts.count) {
    string pattern = hostPattern(hosts);
    hostsOk_ = regcomp(&hosts_, pattern.c_str(), REG_EXTENDED | REG_NOSUB | REG_ICASE) == 0;
  }
}

SweepPatterns::~SweepPatterns() {
  // Only a pattern that regcomp accepted may be freed.
  if (scriptOk_) regfree(&script_);
  if (hostsOk_) regfree(&hosts_);
}

string SweepPatterns::hostPattern(const NameList& hosts) {
  string out = "^(";
  for (unsigned i = 0; i < hosts.count; ++i) {
    if (i) out += '|';
    for (const char* c = hosts.names[i]; *c; ++c) {
      // Escaping makes a dot in a host name match only a dot, not any character.
      if (strchr("\\.^$|()[]{}*+?", *c)) out += '\\';
      out += *c;
    }
  }
  out += ")$";
  return out;
}

bool SweepPatterns::maliciousScript(const string& script) const {
  if (!scriptOk_) return false;
  string text = script;
  for (unsigned i = 0; i < text.size(); ++i)
    if ((unsigned char)text[i] < 32 || (unsigned char)text[i] > 126) text[i] = ' ';
  return matches(script_, text);
}

bool SweepPatterns::maliciousHost(const string& host) const {
  if (!hostsOk_) return false;
  // A NUL inside the name would end it early for the matcher.
  if (memchr(host.data(), 0, host.size())) return false;
  return matches(hosts_, host);
}

string maliciousComment(const string& old) {
  string c = "Disabled as known malicious configuration";
  if (!old.empty()) {
    c += "\r\n";
    c += old;
  }
  return c;
}

void markMalicious(zl::message& rec, bool disable) {
  if (disable) rec.set(STD_DISABLED, true);
  rec.set(STD_COMMENT, maliciousComment(rec.get(STD_COMMENT)));
}

void runSweep(const SweepPatterns& patterns, bool& flagged) {
  sweepScripts(patterns, flagged);
  sweepInterfaces(patterns, flagged);
  if (flagged) disableSocks();
}

}  // namespace sg
