/*
 * Builds the page of one graphed thing. The kind table maps the first address segment to the
 * handler and command to ask, and a single statistics reply then supplies everything on the page:
 * the access status, the refresh interval, the heading data and the figures of all four rings. The
 * reply is checked as it is used, so a missing or short field turns into an error line in its
 * section and the other sections still appear. The graphs themselves are linked as images and are
 * not drawn here.
 */
#include "services/graphing/clock.h"
#include "services/graphing/keys.h"
#include "services/graphing/page.h"
#include "services/graphing/page_html.h"
#include "services/graphing/render.h"

#include <stdio.h>
#include <time.h>

#include "platform/qmsg/keys.h"

namespace graphing {

namespace {

// One row for each kind, with the members in the order of GraphKind. graphKindOf hands out
// pointers into this table, which stay valid for the life of the program.
const GraphKind kKinds[] = {
    {"queue", SRC_QUEUE, H_QUEUE_DATA, C_QUEUE_STATS, C_QUEUE_RING, true, "Queue Traffic Graphing",
     "Queue Traffic Graphs"},
    {"iface", SRC_IFACE, H_IFACE_DATA, C_IFACE_STATS, C_IFACE_RING, true, "Interface Traffic Graphing",
     "Interface Traffic Graphs"},
    {"cpu", SRC_CPU, H_CM_DATA, C_CPU_STATS, C_CPU_RING, false, "CPU Usage Graphing", "CPU Usage Graphs"},
    {"ram", SRC_MEMORY, H_CM_DATA, C_MEM_STATS, C_MEM_RING, false, "Memory Usage Graphing", "Memory Usage Graphs"},
    {"hdd", SRC_DISK, H_CM_DATA, C_DISK_STATS, C_DISK_RING, false, "Disk Usage Graphing", "Disk Usage Graphs"},
    {"volt", SRC_VOLT, H_VOLT_DATA, C_VOLT_STATS, C_VOLT_RING, false, "Router Voltage Graphing",
     "Router Voltage Graphs"},
    {"temp", SRC_TEMP, H_TEMP_DATA, C_TEMP_STATS, C_TEMP_RING, false, "Router Temperature Graphing",
     "Temperature Graphs"},
};

// Colours of the legend names by series number; a series beyond the fourth is shown in black.
const char* const kLegendColours[4] = {"#00cc00", "#0000cc", "#cc0000", "#cccc00"};

const char* errorText(uint32_t code) {
  switch (code) {
    case R_NO_OBJECT: return "INVALID ID";
    case R_BAD_RING: return "INVALID TIME LIMIT";
    // Any other code reads as a refusal, including the one objectPage puts in for a failed
    // request.
    default: return "NO ACCESS";
  }
}

string lastUpdateLine(const zl::message& st) {
  // A reply without a stamp shows the present time instead.
  int64_t t = st.has(K_STAT_WALL) ? int64_t(int32_t(st.get(K_STAT_WALL, 0))) : int64_t(wallNow());
  return "  <li>Last update: " + timeText(t) + "\n";
}

string prefixText(const IPAddr6& a, uint32_t length) {
  IPPrefix6 p;
  p.addr = a;
  // A length from the message beyond 128 is cut to the longest an IPv6 prefix can have.
  p.length = length > 128 ? 128 : length;
  return p.str(true);
}

// A limit of 0, or one absent from the reply, is shown as unlimited.
string rate(const zl::message& st, zl::u64_id key) { return formatValue(st.get(key, 0), U_BITS, true, 0); }

void queueHead(const zl::message& st, const string& name, string& out) {
  out += "<h1>Queue &lt;";
  // The placeholder is markup of our own and stays unescaped, while a real name has to be escaped.
  out += name.empty() ? string("<i>Unnamed queue</i>") : escapeHtml(name);
  out += "&gt; Statistics </h1>\n<ul>\n  <li>Source-addresses: ";
  const vector<zl::message>* sources = st.find(K_Q_SOURCES);
  // A queue without sources is shown with the prefix that covers all IPv4 addresses.
  if (!sources || sources->empty()) {
    out += "0.0.0.0/0";
  } else {
    for (unsigned i = 0; i < sources->size(); ++i) {
      if (i) out += ", ";
      const zl::message& s = (*sources)[i];
      // Ids 1 and 2 are the address and length that QueueTable::cmdUnknown writes into each source
      // entry, so both sides must change together.
      out += prefixText(s.get(zl::addr6_id(1), IPAddr6{}), s.get(zl::u32_id(2), 0));
    }
  }
  out += "\n  <li>Destination-address: ";
  out += prefixText(st.get(K_Q_DST, IPAddr6{}), st.get(K_Q_DST_LEN, 0));
  out += "\n  <li>Max-limit: " + rate(st, K_Q_MAX_OUT) + "/" + rate(st, K_Q_MAX_IN) + " (Total: " +
         rate(st, K_Q_MAX_TOTAL) + ")\n";
  out += "  <li>Limit-at: " + rate(st, K_Q_LIMIT_OUT) + "/" + rate(st, K_Q_LIMIT_IN) + " (Total: " +
         rate(st, K_Q_LIMIT_TOTAL) + ")\n";
  out += lastUpdateLine(st);
  out += "</ul>\n";
}

// Reference value of series j for the percentage, 0 when it has none.
uint64_t reference(const GraphKind& kind, const zl::message& st, unsigned j) {
  switch (kind.source) {
    case SRC_VOLT: {
      // In thousandths of a volt, as the voltage is printed with three decimals: 3300 is 3.3 V.
      // Series 0 has no nominal value and so gets no percentage.
      static const uint64_t nominal[4] = {0, 3300, 5000, 12000};
      return j < 4 ? nominal[j] : 0;
    }
    // Series 0 is incoming and series 1 outgoing traffic, the order in which the queue table lists
    // them. An unlimited queue has a maximum of 0 and therefore shows no percentage.
    case SRC_QUEUE: return j == 0 ? st.get(K_Q_MAX_IN, 0) : j == 1 ? st.get(K_Q_MAX_OUT, 0) : 0;
    case SRC_MEMORY:
    case SRC_DISK: return st.get(K_TOTAL, 0);
    default: return 0;
  }
}

// Writes the section of one ring; ring must be 1 to 4, as it indexes the name tables. Errors found
// before the box is opened stand alone, while those found later must also close its div.
void graphSection(const GraphKind& kind, const zl::message& st, unsigned ring, string& out) {
  static const char* const names[4] = {"Daily", "Weekly", "Monthly", "Yearly"};
  static const char* const averages[4] = {"5 Minute", "30 Minute", "2 Hour", "1 Day"};
  static const char* const images[4] = {"daily", "weekly", "monthly", "yearly"};
  const uint32_t n = st.get(K_STAT_SERIES, 0);
  if (n == 0) {
    out += "<h3>No data!</h3>\n";
    return;
  }
  const vector<uint64_t>* stat[3] = {st.find(statKey(ring, 1)), st.find(statKey(ring, 2)), st.find(statKey(ring, 3))};
  if (!stat[0] || !stat[1] || !stat[2]) {
    out += "<h3>Statistics Error - no data!!</h3>\n";
    return;
  }
  // The legend loop reads n values from all three lists, so each must be long enough before
  // anything is indexed.
  for (auto* s : stat)
    if (s->size() < n) {
      out += "<h3>Statistics Error - corrupted data!!</h3>\n";
      return;
    }
  const char* name = names[ring - 1];
  out += "<div class=\"box\">\n  <h3>\"";
  out += name;
  out += "\" Graph (";
  out += averages[ring - 1];
  out += " Average)</h3>\n  <img src='";
  // The image address is relative and resolves against the page's own address, which therefore has
  // to end in a slash, as the links of the index page do.
  out += images[ring - 1];
  out += ".gif' alt=\"";
  out += name;
  out += " Graph\"><br>\n";
  const vector<string>* shortNames = st.find(K_STAT_SHORT);
  if (!shortNames || shortNames->size() < n) {
    out += "  <h3>Statistics Error - data source legend!!</h3>\n</div>\n";
    return;
  }
  if (!st.has(K_STAT_UNIT)) {
    out += "  <h3>Statistics Error - no data type specified!!</h3>\n</div>\n";
    return;
  }
  const uint32_t unit = st.get(K_STAT_UNIT, 0);
  const unsigned decimals = (kind.source == SRC_VOLT || kind.source == SRC_TEMP) ? 3 : 0;
  static const char* const labels[3] = {"Max", "Average", "Current"};
  out += "  <p>";
  for (unsigned j = 0; j < n; ++j) {
    if (j) out += "    <br>\n";
    out += "<em>";
    const string& sn = (*shortNames)[j];
    const uint64_t ref = reference(kind, st, j);
    // w picks both the label and the list, so labels must keep the order in which stat was filled:
    // maximum, average, current.
    for (unsigned w = 0; w < 3; ++w) {
      out += labels[w];
      if (!sn.empty()) {
        out += " <span style=\"color: ";
        out += j < 4 ? kLegendColours[j] : "#000000";
        out += "\">";
        out += escapeHtml(sn);
        out += "</span>";
      }
      out += ": ";
      const uint64_t v = (*stat[w])[j];
      out += formatValue(v, unit, false, decimals);
      if (ref) {
        // Tenths of a percent, rounded down: 1500000 of 10000000 gives 150 and prints as 15.0%.
        // The product with 1000 may not fit in 64 bits.
        unsigned __int128 tenths = (unsigned __int128)v * 1000 / ref;
        char buf[48];
        snprintf(buf, sizeof buf, " (%llu.%llu%%)", (unsigned long long)(tenths / 10), (unsigned long long)(tenths % 10));
        out += buf;
      }
      out += "; ";
    }
    out += "</em>\n";
  }
  out += "  </p>\n</div>\n";
}

}  // namespace

const GraphKind* graphKindOf(const string& segment) {
  for (const GraphKind& k : kKinds)
    if (segment == k.segment) return &k;
  return nullptr;
}

void objectPage(GraphData& data, const GraphKind& kind, const string& name, const IPAddr6& client,
                const string& hostName, web::Response& resp) {
  resp.setContentType("text/html; charset=utf-8");
  zl::message req;
  req.set(SYS_CMD, kind.pageCommand);
  req.set(K_CLIENT, client);
  if (kind.named) req.set(K_STAT_NAME, name);
  zl::message st = data.ask(kind.handler, req);
  // An error reply, or one without a status, is treated as a refusal, so that statistics are shown
  // just for an explicit 0.
  const uint32_t status = st.has(SYS_ERRNO) || !st.has(K_STAT_STATUS) ? R_NO_ACCESS : st.get(K_STAT_STATUS, 0);
  if (status != 0) {  // 0: the statistics follow
    resp.setBody(errorPage(kind.errorTitle, errorText(status), hostName));
    return;
  }
  const uint32_t refresh = st.get(K_PAGE_REFRESH, 0);
  // With an interval of 0 the header is left out and the browser does not reload the page by
  // itself.
  if (refresh != 0) {
    char buf[16];
    snprintf(buf, sizeof buf, "%u", refresh);
    resp.setHeader("refresh", buf);
  }
  string out = pageHead(kind.title, hostName);
  out.reserve(8192);
  // The name in the reply is preferred to the one from the address, since the handler knows the
  // current label.
  const string shown = st.has(K_STAT_NAME) ? st.get(K_STAT_NAME, string()) : name;
  bool sections = true;
  switch (kind.source) {
    case SRC_QUEUE: queueHead(st, shown, out); break;
    case SRC_IFACE:
      out += "<h1>Interface &lt;";
      out += shown.empty() ? string("<i>Unnamed interface</i>") : escapeHtml(shown);
      out += "&gt; Statistics</h1>\n<ul>\n" + lastUpdateLine(st) + "</ul>\n";
      break;
    case SRC_CPU: out += "<h1>CPU Usage</h1>\n<ul>\n" + lastUpdateLine(st) + "</ul>\n"; break;
    case SRC_MEMORY:
      out += "<h1>Memory Usage Graphing</h1>\n<ul>\n";
      if (st.get(K_TOTAL, 0)) out += "<li>Memory Size: " + formatValue(st.get(K_TOTAL, 0), U_BYTES, false, 0) + "\n";
      out += lastUpdateLine(st) + "</ul>\n";
      break;
    case SRC_DISK:
      out += "<h1>Disk Usage Graphing</h1>\n<ul>\n";
      if (st.get(K_TOTAL, 0))
        out += "  <li>Total disk space: " + formatValue(st.get(K_TOTAL, 0), U_BYTES, false, 0) + "\n";
      out += lastUpdateLine(st) + "</ul>\n";
      break;
    case SRC_VOLT:
    case SRC_TEMP:
      out += kind.source == SRC_VOLT ? "<h1>Router Voltage</h1>\n" : "<h1>Router Temperature</h1>\n";
      // For these two kinds a missing or zero stamp means that nothing was sampled yet, so one
      // line replaces all four sections.
      if (st.get(K_STAT_WALL, 0) != 0) {
        out += "<ul>\n" + lastUpdateLine(st) + "</ul>\n";
      } else {
        out += "<h3>No data!</h3>\n";
        sections = false;
      }
      break;
  }
  if (sections) {
    for (unsigned ring = 1; ring <= 4; ++ring) {
      graphSection(kind, st, ring, out);
      if (ring < 4) out += "\n\n";
    }
  }
  out += pageFoot();
  resp.setBody(out);
}

}  // namespace graphing
