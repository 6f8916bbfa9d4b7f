// Reading the fixture file into the interface table.
#include "platform/netstub/fixture.h"

#include <stdio.h>

#include "platform/faketable/fields.h"
#include "platform/faketable/json.h"
#include "platform/netstub/links.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"

namespace netstub {

namespace {

const long MAX_FIXTURE = 16 << 20;
// Fixture records stand for the few interfaces the kernel cannot show; the
// bound keeps a file of many tiny records from stalling the start (each
// record is checked against those before it).
const unsigned MAX_RECORDS = 4096;

// False when the file cannot be opened or is over the limit; a file of exactly MAX_FIXTURE bytes
// is accepted.
bool readFile(const string& path, string& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, unsigned(n));
    // Stops at the first block past the limit, so at most 8192 bytes too many are held. The size
    // check at the end then refuses the file.
    if (long(out.size()) > MAX_FIXTURE) break;
  }
  fclose(f);
  return long(out.size()) <= MAX_FIXTURE;
}

}  // namespace

// Works in two passes: all records are converted and checked into a list, and only then added, so
// a malformed record is found before the table is touched.
bool loadFixture(const string& realPath, LinkTable& links, string* error) {
  string text;
  if (!readFile(realPath, text)) {
    *error = realPath + ": cannot be read (or larger than 16 MiB)";
    return false;
  }
  faketable::JsonDoc doc;
  string err;
  if (!doc.parse(text.data(), text.size(), &err)) {
    *error = realPath + ": " + err;
    return false;
  }
  const faketable::JsonNode& top = doc.node(doc.root());
  if (top.kind != faketable::JsonNode::ARRAY) {
    *error = realPath + ": the fixture is an array of records";
    return false;
  }
  vector<zl::message> records;
  // The array's elements are linked by node index, and a negative index ends the chain.
  for (int i = top.first; i >= 0; i = doc.node(i).next) {
    // Checked before the conversion: record 4096 is still taken and the next one refused.
    if (records.size() == MAX_RECORDS) {
      *error = realPath + ": " + doc.where(i) + ": more than 4096 records";
      return false;
    }
    zl::message m;
    if (doc.node(i).kind != faketable::JsonNode::OBJECT) {
      *error = realPath + ": " + doc.where(i) + ": a record is an object";
      return false;
    }
    if (!faketable::jsonToMessage(doc, i, &m, &err)) {
      *error = realPath + ": " + err;
      return false;
    }
    unsigned id = m.get(STD_ID, 0u);
    // has() is needed because a missing id reads as 0, which would fail the lower bound.
    if (m.has(STD_ID) && id < LinkTable::FIXTURE_MIN) {
      *error = realPath + ": " + doc.where(i) + ": a record's STD_ID is at least 0x40000000";
      return false;
    }
    // Compares with each earlier record, at the record limit about 8.4 million comparisons in all.
    // Records without an id are left out, since several may lack one.
    if (m.has(STD_ID))
      for (const zl::message& r : records)
        if (r.has(STD_ID) && r.get(STD_ID, 0u) == id) {
          *error = realPath + ": " + doc.where(i) + ": STD_ID given twice";
          return false;
        }
    records.push_back(m);
  }
  for (const zl::message& r : records)
    if (!links.addFixture(r.get(STD_ID, 0u), r)) {
      *error = realPath + ": no room for the fixture records";
      return false;
    }
  return true;
}

}  // namespace netstub
