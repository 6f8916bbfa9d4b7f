/*
 * Builds the index page and its pagers from the replies of the rule handlers. The two access
 * questions decide whether the fixed resource and health links appear; the queue and interface
 * names come from the handlers, which get the client's address with the request. The names are
 * collected in full first, then sorted, and one page of them is written out, so page numbers refer
 * to the sorted list and not to the order of the replies.
 */
#include "services/graphing/keys.h"
#include "services/graphing/page.h"
#include "services/graphing/page_html.h"

#include <stdio.h>

#include "platform/qmsg/keys.h"

namespace graphing {

namespace {

const uint32_t kNoNext = 0xffffffffu;
// Rounds of a paged name list before giving up on a table that never
// says it is done.
const unsigned kMaxListRounds = 100000;

zl::message request(uint32_t cmd, const IPAddr6& client) {
  zl::message m;
  m.set(SYS_CMD, cmd);
  m.set(K_CLIENT, client);
  return m;
}

// An error reply counts as a refusal, so a failing handler merely hides its links.
bool allowed(GraphData& data, unsigned handler, uint32_t cmd, const IPAddr6& client) {
  zl::message r = data.ask(handler, request(cmd, client));
  return !r.has(SYS_ERRNO) && r.get(K_ACCESS, 0) == R_ALLOWED;
}

void addNames(const zl::message& r, vector<string>& names) {
  if (const vector<string>* list = r.find(K_NAMES))
    for (const string& n : *list)
      if (!n.empty()) names.push_back(n);
}

vector<string> queueNames(GraphData& data, const IPAddr6& client) {
  vector<string> names;
  uint32_t next = kNoNext;
  // Each reply names the start of the next request. An error ends the walk but keeps the names
  // collected so far, and the round limit also stops a table whose starts run in a circle.
  for (unsigned round = 0; round < kMaxListRounds; ++round) {
    zl::message req = request(C_QUEUE_NAMES, client);
    req.set(STD_NEXTID, next);
    zl::message r = data.ask(H_QUEUE_RULES, req);
    if (r.has(SYS_ERRNO)) break;
    addNames(r, names);
    uint32_t n = r.get(STD_NEXTID, kNoNext);
    // A table that hands the same start back would list for ever.
    if (n == kNoNext || n == next) break;
    next = n;
  }
  return names;
}

vector<string> ifaceNames(GraphData& data, const IPAddr6& client) {
  vector<string> names;
  zl::message r = data.ask(H_IFACE_RULES, request(C_IFACE_NAMES, client));
  if (!r.has(SYS_ERRNO)) addNames(r, names);
  return names;
}

string num(unsigned long long v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%llu", v);
  return string(buf);
}

// One list section; false when the page lies beyond the names.
bool section(vector<string>& names, uint32_t page, const char* heading, const char* noun, const char* colon,
             const char* base, const char* link, string& out) {
  // Without names there is no section and no page to miss, so any page number is accepted.
  if (names.empty()) return true;
  naturalSort(names);
  const uint64_t count = names.size();
  // Computed in 64 bits: page 3 starts at index 200, the largest page number does not overflow,
  // and page 0 wraps to a huge start that the next test turns away.
  const uint64_t first = (uint64_t(page) - 1) * kNamesPerPage;
  if (first > count) return false;
  out += heading;
  out += "<p>You have access to ";
  out += num(count);
  out += noun;
  if (count > 1) out += "s";
  out += colon;
  string nav = pager(unsigned(count), page, base);
  out += nav;
  out += "<ul>\n";
  for (uint64_t i = first; i < count && i < first + kNamesPerPage; ++i) {
    out += "<li><a href='";
    out += link;
    // URL escaping comes first and turns a slash in a name into %2F, so the name stays one path
    // segment.
    out += escapeHtml(escapeUrl(names[unsigned(i)]));
    out += "/'>";
    out += escapeHtml(names[unsigned(i)]);
    out += "</a>\n";
  }
  out += "</ul>\n";
  out += nav;
  return true;
}

}  // namespace

string pager(unsigned count, uint32_t page, const char* base) {
  // Rounded up: 250 names give (250 + 99) / 100 = 3 pages.
  const uint64_t pages = (uint64_t(count) + kNamesPerPage - 1) / kNamesPerPage;
  if (pages <= 1 && page == 1) return string();
  string out = "<nav class=pager>";
  // The prefix leaves the quoted address open; the pieces added after a page number close it.
  string prefix = string("<a href='/graphs/") + base + "/";
  if (page == 1)
    out += "<span>&lt;</span> ";
  else
    out += prefix + num(page - 1) + "/'>&lt;</a>\n";
  for (uint64_t n = 1; n <= pages; ++n) {
    if (n == page)
      out += "<span>" + num(n) + "</span>\n";
    else
      out += prefix + num(n) + "/'>" + num(n) + "</a>\n";
  }
  if (page >= pages)
    out += "&gt; ";
  else
    out += prefix + num(uint64_t(page) + 1) + "/'>&gt;</a>\n";
  out += "</nav>\n";
  return out;
}

// When this returns false, out already holds the beginning of a page, which the caller must not
// send.
bool indexPage(GraphData& data, const IPAddr6& client, uint32_t queuePage, uint32_t ifacePage,
               const string& hostName, string& out) {
  out = pageHead("Graphing", hostName);
  out += "<h1>Traffic and system resource graphing</h1>\n";
  if (allowed(data, H_CM_RULES, C_CM_ACCESS, client))
    out += "\n<h2>Resources</h2>\n<ul>\n<li><a href='cpu/'>CPU usage</a>\n<li><a href='ram/'>Memory usage</a>\n"
           "<li><a href='hdd/'>Disk usage</a>\n</ul>\n";
  if (allowed(data, H_VT_RULES, C_HEALTH_ACCESS, client))
    out += "\n<h2>Health</h2>\n<ul>\n<li><a href='volt/'>Voltage</a>\n<li><a href='temp/'>Temperature</a>\n</ul>\n";
  vector<string> queues = queueNames(data, client);
  if (!section(queues, queuePage, "<h2>Queues</h2>\n", " queue", ":</p>\n", "qpage", "/graphs/queue/", out))
    return false;
  vector<string> ifaces = ifaceNames(data, client);
  if (!section(ifaces, ifacePage, "<h2>Interfaces</h2>\n", " interface", ":<br>\n", "ipage", "/graphs/iface/", out))
    return false;
  return true;
}

}  // namespace graphing
