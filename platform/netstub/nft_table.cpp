#include "platform/netstub/nft_table.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include "core/iostream.h"
#include "platform/netstub/nft_run.h"
#include "platform/qmsg/format.h"

namespace netstub {

const char NFT_TABLE[] = "ombrelix-netstub";

namespace {

const char* chainOf(const NatRule& r) { return r.kind == NatRule::DSTNAT ? "dstnat" : "srcnat"; }

string dotted(uint32_t hostOrder) {
  struct in_addr a;
  a.s_addr = htonl(hostOrder);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return zl::str("\"%s\"", buf);
}

// Interface names are checked (validInterfaceName) before they get here,
// so they need no escaping.
string quoted(const string& text) { return "\"" + text + "\""; }

// A set of interface names: {"set": ["a", "b"]}.
string nameSet(const vector<string>& names) {
  string s;
  for (const string& n : names) s += (s.empty() ? "" : ", ") + quoted(n);
  return "{\"set\": [" + s + "]}";
}

string value(const NatRange& r, bool address) {
  if (r.from == r.to) return address ? dotted(r.from) : zl::str("%u", r.from);
  if (address) return "{\"range\": [" + dotted(r.from) + ", " + dotted(r.to) + "]}";
  return zl::str("{\"range\": [%u, %u]}", r.from, r.to);
}

string match(const string& left, bool negate, const string& right) {
  return zl::str("{\"match\": {\"op\": \"%s\", \"left\": %s, \"right\": %s}}", negate ? "!=" : "==", left.c_str(),
                 right.c_str());
}

string tableRef() { return zl::str("\"family\": \"ip\", \"table\": \"%s\"", NFT_TABLE); }

string batch(const string& commands) { return "{\"nftables\": [" + commands + "]}"; }

// The handle of the first rule echoed back by nft -e -a: the number after
// the rule's "handle" key. Only this program's texts are in the echo, so no
// field of a request can fake that key.
bool echoedHandle(const string& echo, uint64_t* handle) {
  int at = echo.find("\"rule\"");
  if (at < 0) return false;
  int h = echo.find("\"handle\": ", unsigned(at));
  if (h < 0) return false;
  uint64_t v = strtoull(echo.c_str() + h + 10, nullptr, 10);
  if (!v) return false;
  *handle = v;
  return true;
}

}  // namespace

string nftRuleExpr(const NatRule& r) {
  string e;
  auto add = [&e](const string& s) {
    if (!e.empty()) e += ", ";
    e += s;
  };
  if (r.inInterface.on) add(match("{\"meta\": {\"key\": \"iifname\"}}", r.inInterface.negate, quoted(r.inName)));
  if (!r.inNames.empty()) add(match("{\"meta\": {\"key\": \"iifname\"}}", r.inListNegate, nameSet(r.inNames)));
  if (!r.outNames.empty()) add(match("{\"meta\": {\"key\": \"oifname\"}}", false, nameSet(r.outNames)));
  if (r.outInterface.on) add(match("{\"meta\": {\"key\": \"oifname\"}}", r.outInterface.negate, quoted(r.outName)));
  if (r.src.on) add(match("{\"payload\": {\"protocol\": \"ip\", \"field\": \"saddr\"}}", false, value(r.src, true)));
  if (r.dst.on) add(match("{\"payload\": {\"protocol\": \"ip\", \"field\": \"daddr\"}}", false, value(r.dst, true)));
  if (r.protocol.on)
    add(match("{\"meta\": {\"key\": \"l4proto\"}}", r.protocol.negate, zl::str("%u", r.protocol.from)));
  if (r.dstPort.on) {
    const char* proto = r.protocol.from == 17 ? "udp" : "tcp";
    add(match(zl::str("{\"payload\": {\"protocol\": \"%s\", \"field\": \"dport\"}}", proto), r.dstPort.negate,
              value(r.dstPort, false)));
  }
  if (r.kind == NatRule::MASQUERADE) {
    add("{\"masquerade\": null}");
  } else {
    string to = "\"addr\": " + value(r.toAddr, true);
    if (r.toPort.on) to += ", \"port\": " + value(r.toPort, false);
    add("{\"dnat\": {" + to + "}}");
  }
  return "[" + e + "]";
}

bool NftTable::create(string* error) {
  string echo, ignored;
  // A table left by a killed run: deleting one that is not there fails,
  // which is fine.
  nftRun(batch(zl::str("{\"delete\": {\"table\": {\"family\": \"ip\", \"name\": \"%s\"}}}", NFT_TABLE)), &echo,
         &ignored);
  string cmds = zl::str("{\"add\": {\"table\": {\"family\": \"ip\", \"name\": \"%s\"}}}", NFT_TABLE);
  cmds += zl::str(", {\"add\": {\"chain\": {%s, \"name\": \"dstnat\", \"type\": \"nat\", \"hook\": \"prerouting\", "
                  "\"prio\": -100, \"policy\": \"accept\"}}}",
                  tableRef().c_str());
  cmds += zl::str(", {\"add\": {\"chain\": {%s, \"name\": \"srcnat\", \"type\": \"nat\", \"hook\": \"postrouting\", "
                  "\"prio\": 100, \"policy\": \"accept\"}}}",
                  tableRef().c_str());
  if (!nftRun(batch(cmds), &echo, error)) return false;
  created_ = true;
  return true;
}

void NftTable::destroy() {
  if (!created_) return;
  string echo, error;
  if (!nftRun(batch(zl::str("{\"delete\": {\"table\": {\"family\": \"ip\", \"name\": \"%s\"}}}", NFT_TABLE)), &echo,
              &error))
    cout << "netstub: cannot delete nft table " << NFT_TABLE << ": " << error.c_str() << endl;
  created_ = false;
}

bool NftTable::install(uint32_t id, const NatRule& rule, uint64_t before, uint64_t replace, uint64_t* handle,
                       string* error) {
  // nft takes a position from "handle" for insert and replace only; an add
  // goes to the end of the chain.
  const char* verb = "add";
  uint64_t at = 0;
  if (replace) {
    verb = "replace";
    at = replace;
  } else if (before) {
    verb = "insert";
    at = before;
  }
  string position = at ? zl::str(", \"handle\": %llu", (unsigned long long)at) : string();
  string cmd = zl::str("{\"%s\": {\"rule\": {%s, \"chain\": \"%s\"%s, \"comment\": \"netstub rule %u\", \"expr\": %s}}}",
                       verb, tableRef().c_str(), chainOf(rule), position.c_str(), id, nftRuleExpr(rule).c_str());
  string echo;
  if (!nftRun(batch(cmd), &echo, error)) return false;
  // A replaced rule keeps its handle; nft echoes a new rule with the
  // handle the kernel gave it.
  if (replace) {
    *handle = replace;
    return true;
  }
  if (!echoedHandle(echo, handle)) {
    *error = "nft gave no rule handle";
    return false;
  }
  return true;
}

bool NftTable::remove(const NatRule& rule, uint64_t handle, string* error) {
  string echo;
  string cmd = zl::str("{\"delete\": {\"rule\": {%s, \"chain\": \"%s\", \"handle\": %llu}}}", tableRef().c_str(),
                       chainOf(rule), (unsigned long long)handle);
  return nftRun(batch(cmd), &echo, error);
}

}  // namespace netstub
