/*
 * Turns raw names, numbers and times into the text pieces that the graph pages are built from.
 * Titles, error texts and host names are escaped here, so callers hand them over as plain text.
 * Names are compared part by part, with a byte comparison of the whole names as the fallback when
 * two of them do not split alike. Numbers are scaled through the unit rows of render_units.h. No
 * state is kept between calls, so the functions can be used in any order.
 */
#include "services/graphing/page_html.h"

#include <stdio.h>
#include <time.h>

#include "services/graphing/render_units.h"

namespace graphing {

string escapeHtml(const string& text) {
  string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#039;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

string escapeUrl(const string& text) {
  string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Without the unsigned value a byte such as 0xC3 could be sign-extended and print more than
    // two digits; buf has room for the percent sign, two digits and the terminator.
    unsigned char c = uint8_t(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += char(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%2.2X", c);
      out += buf;
    }
  }
  return out;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int byteCompare(const char* a, unsigned na, const char* b, unsigned nb) {
  unsigned n = na < nb ? na : nb;
  int r = n ? memcmp(a, b, n) : 0;
  if (r != 0) return r;
  return na < nb ? -1 : na > nb ? 1 : 0;
}

// Length of the leading part: up to the first digit 1..9.
unsigned leadLength(const char* p, unsigned n) {
  unsigned i = 0;
  while (i < n && !(p[i] >= '1' && p[i] <= '9')) ++i;
  return i;
}

// 1, 0 or -1 as for a byte comparison; 2 when the pair does not split
// alike and the whole names decide.
int naturalPart(const char* a, unsigned na, const char* b, unsigned nb) {
  for (;;) {
    unsigned la = leadLength(a, na), lb = leadLength(b, nb);
    if (la == na || lb == nb || la != lb) return 2;
    int r = byteCompare(a, la, b, lb);
    // memcmp may return a 2 here, which the caller takes as "undecided". That does no harm: all
    // bytes before this part are identical, so comparing the whole names finds the same first
    // difference with the same sign.
    if (r != 0) return r;
    uint64_t va = 0, vb = 0;
    unsigned ia = la, ib = lb;
    for (; ia < na && a[ia] >= '0' && a[ia] <= '9'; ++ia) {
      // Tested before the multiplication, so that va * 10 + 9 still fits in 64 bits.
      if (va > (~uint64_t(0) - 9) / 10) return 2;
      va = va * 10 + unsigned(a[ia] - '0');
    }
    for (; ib < nb && b[ib] >= '0' && b[ib] <= '9'; ++ib) {
      if (vb > (~uint64_t(0) - 9) / 10) return 2;
      vb = vb * 10 + unsigned(b[ib] - '0');
    }
    // For eth2 and eth10 the leads are both "eth" and the numbers 2 and 10, so eth2 comes first
    // although its bytes sort later.
    if (va != vb) return va < vb ? -1 : 1;
    a += ia;
    na -= ia;
    b += ib;
    nb -= ib;
    // After equal numbers the name that ends here comes first: eth1 before eth1.5.
    if (na == 0 || nb == 0) return na == nb ? 0 : na == 0 ? -1 : 1;
  }
}

}  // namespace

string decodeUrl(const string& text) {
  string out;
  out.reserve(text.size());
  for (unsigned i = 0; i < text.size(); ++i) {
    int h, l;
    // The length test ensures that two characters follow the percent sign: "%41" becomes "A",
    // while a trailing "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && (h = hexDigit(text[i + 1])) >= 0 &&
        (l = hexDigit(text[i + 2])) >= 0) {
      out += char(h * 16 + l);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

int naturalCompare(const string& a, const string& b) {
  int r = naturalPart(a.data(), a.size(), b.data(), b.size());
  if (r != 2) return r;
  r = byteCompare(a.data(), a.size(), b.data(), b.size());
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void naturalSort(vector<string>& names) {
  static const unsigned gaps[] = {436692, 198496, 90225, 41011, 18641, 8473, 3851, 1750,
                                  701,    301,    132,   57,    23,    10,   4,    1};
  const unsigned n = unsigned(names.size());
  for (unsigned gap : gaps) {
    if (gap >= n) continue;
    // An insertion sort over elements that lie gap apart; the last gap is 1, so the final pass
    // leaves the whole list in order.
    for (unsigned i = gap; i < n; ++i) {
      string v = std::move(names[i]);
      unsigned j = i;
      // j >= gap has to be tested first, because j - gap is unsigned and would wrap.
      for (; j >= gap && naturalCompare(names[j - gap], v) > 0; j -= gap) names[j] = std::move(names[j - gap]);
      names[j] = std::move(v);
    }
  }
}

string formatValue(uint64_t value, uint32_t unitType, bool zeroUnlimited, unsigned decimals) {
  const UnitRow* row = unitRow(unitType);
  if (!row) return string();
  if (value == 0 && zeroUnlimited) return string("<i>unlimited</i>");
  unsigned k = 0;
  // Finds the first unit whose next larger unit reaches the value. With a factor of 1000, 1500000
  // passes 1000 and 1000000 and stops at k = 2, giving 1.50; exactly 1000 stays at k = 0 and
  // prints as 1000.
  for (;; ++k) {
    if (k >= row->nameCount) return string();
    uint64_t next = unitPower(row->factor, k + 1);
    if (next == 0 || next >= value) break;  // 0: beyond 64 bits, so above any value
  }
  uint64_t power = unitPower(row->factor, k);
  char buf[64];
  if (decimals > 0) {
    uint64_t tens = unitPower(10, decimals);
    uint64_t v = value / power;
    snprintf(buf, sizeof buf, "%llu.%.*llu ", (unsigned long long)(v / tens), int(decimals),
             (unsigned long long)(v % tens));
  } else {
    // The product with 100 can exceed 64 bits for large counters, hence the wider type.
    unsigned __int128 v = (unsigned __int128)value * 100 / power;
    if (k > 0)
      snprintf(buf, sizeof buf, "%llu.%.2llu", (unsigned long long)(v / 100), (unsigned long long)(v % 100));
    else
      snprintf(buf, sizeof buf, "%llu", (unsigned long long)(v / 100));
  }
  return string(buf) + latin1ToUtf8(row->names[k]);
}

string pageHead(const string& title, const string& hostName) {
  string out;
  out.reserve(400);
  out += "<!doctype html>\n<html lang=en>\n<link rel=icon href=/favicon.png>\n<link rel=icon href=/favicon.svg>\n<title>";
  out += escapeHtml(title);
  if (!hostName.empty()) {
    out += " | ";
    // Cut before escaping, so that the cut cannot split an entity.
    out += escapeHtml(hostName.substr(0, 31));
  }
  out += " | Ombrelix</title>\n";
  out += "<link rel=stylesheet href=/graph.css>\n\n";
  return out;
}

string pageFoot() {
  return string("<div style=\"clear:both;\">&nbsp;</div>\n<p><a href=\"/graphs/\">Main page</a>\n");
}

string errorPage(const string& title, const string& text, const string& hostName) {
  return pageHead(title, hostName) + "<h1>ERROR: " + escapeHtml(text) + "!</h1>\n" + pageFoot();
}

string timeText(int64_t seconds) {
  time_t t = time_t(seconds);
  struct tm tm;
  char buf[64];
  // The seconds are local wall-clock time already.
  if (!gmtime_r(&t, &tm) || !asctime_r(&tm, buf)) return string();
  string s(buf);
  while (!s.empty() && s.back() == '\n') s.resize(s.size() - 1);
  return s;
}

}  // namespace graphing
