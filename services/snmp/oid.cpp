/*
 * Parses dotted text into an OID's sub-identifiers, prints them back, and joins, cuts and
 * prefix-tests them as plain vectors, without touching the access bits of the object worked on.
 */
#include "services/snmp/oid.h"

#include <stdio.h>

Oid::Oid(const char* text) {
  const char* p = text;
  if (*p == '.') ++p;
  while (*p) {
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + uint32_t(*p++ - '0');
    ids.push_back(v);
    // A separator at the very end adds no component: "1.3." gives 1, 3, while "1..3" gives 1, 0,
    // 3.
    if (!*p) break;
    ++p;  // the separator
  }
}

Oid& Oid::append(const Oid& tail) {
  ids.insert(ids.end(), tail.ids.begin(), tail.ids.end());
  return *this;
}

Oid Oid::tail(const Oid& whole, unsigned n) {
  Oid t;
  if (n < whole.ids.size()) t.ids.insert(t.ids.end(), whole.ids.begin() + n, whole.ids.end());
  return t;
}

void Oid::assignJoined(const Oid& head, const Oid& rest) {
  // Emptied before the copies, so neither head nor rest may be this same object.
  ids.clear();
  ids.reserve(head.ids.size() + rest.ids.size());
  ids.insert(ids.end(), head.ids.begin(), head.ids.end());
  ids.insert(ids.end(), rest.ids.begin(), rest.ids.end());
}

void Oid::dropFront(unsigned n) {
  if (n >= ids.size()) {
    ids.clear();
    return;
  }
  ids.erase(ids.begin(), ids.begin() + n);
}

string Oid::text() const {
  string out;
  char buf[16];
  for (unsigned i = 0; i < ids.size(); ++i) {
    snprintf(buf, sizeof buf, i ? ".%u" : "%u", ids[i]);
    out += buf;
  }
  return out;
}

bool Oid::startsWith(const Oid& prefix) const {
  if (prefix.ids.size() > ids.size()) return false;
  for (unsigned i = 0; i < prefix.ids.size(); ++i)
    if (ids[i] != prefix.ids[i]) return false;
  return true;
}
