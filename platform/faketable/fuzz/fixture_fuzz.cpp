// libFuzzer target: the fixture reader on arbitrary bytes.
//
// The bytes go through the whole path a fixture file takes (JSON reader,
// message form, tables, objects and templates, rules), through the message
// reader alone and, for an array, through the message reader per element
// (netstub's record file). Whatever the input, reading must end without a
// crash, a leak or a hang, and a failure must leave an error text. Every
// message read must survive the way back: its JSON form reads again as the
// same message, and writing that gives the same text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "platform/faketable/fields.h"
#include "platform/faketable/fixture.h"
#include "platform/faketable/json.h"
#include "platform/qmsg/message.h"

namespace {

void roundTrip(const zl::message& m) {
  string text = faketable::messageToJson(m);
  zl::message again;
  string err;
  if (!faketable::textToMessage(text, &again, &err)) abort();
  if (!(again == m)) abort();
  if (faketable::messageToJson(again) != text) abort();
}

// Objects the templates of the text ask for ("repeat" members anywhere).
// Reading costs time in proportion to them, up to the reader's limit of two
// million; that is meant, but would end a run as a time-out, so inputs
// asking for more than MAX_REPEAT objects stop after the JSON reader.
const uint64_t MAX_REPEAT = 20000;

// Adds the "repeat" counts under node i to *total (the JSON reader nests at
// most 64 deep, so the recursion is bounded).
void addRepeats(const faketable::JsonDoc& doc, int i, uint64_t* total) {
  const faketable::JsonNode& n = doc.node(i);
  uint64_t v;
  if (n.key == "repeat" && faketable::jsonUnsigned(n, 0xffffffffu, &v)) *total += v;
  for (int c = n.first; c >= 0 && *total <= MAX_REPEAT; c = doc.node(c).next) addRepeats(doc, c, total);
}

bool fewObjects(const string& text) {
  faketable::JsonDoc doc;
  if (!doc.parse(text.data(), text.size(), nullptr)) return true;
  uint64_t total = 0;
  addRepeats(doc, doc.root(), &total);
  return total <= MAX_REPEAT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  string text(reinterpret_cast<const char*>(data), unsigned(size));

  zl::message m;
  string err;
  if (faketable::textToMessage(text, &m, &err))
    roundTrip(m);
  else if (err.empty() || !m.empty())
    abort();

  // An array of records, as netstub reads its fixture file: each object
  // element is a message.
  faketable::JsonDoc doc;
  if (doc.parse(text.data(), text.size(), nullptr) && doc.node(doc.root()).kind == faketable::JsonNode::ARRAY) {
    for (int i = doc.node(doc.root()).first; i >= 0; i = doc.node(i).next) {
      zl::message r;
      err.clear();
      if (faketable::jsonToMessage(doc, i, &r, &err))
        roundTrip(r);
      else if (err.empty() || !r.empty())
        abort();
    }
  }

  if (!fewObjects(text)) return 0;
  faketable::Fixture f;
  err.clear();
  if (!faketable::readFixture(text, &f, &err)) {
    if (err.empty()) abort();
    return 0;
  }
  for (const faketable::TableSpec& t : f.tables) {
    if (t.hasRecord) roundTrip(t.record);
    // Objects made from one template differ only in their counter: the
    // first few and the last one stand for all.
    for (unsigned i = 0; i < t.objects.size(); ++i) {
      const faketable::ObjectSpec& o = t.objects[i];
      if (o.id < t.idMin || o.id > t.idMax) abort();
      if (i < 16 || i + 1 == t.objects.size()) roundTrip(o.fields);
    }
  }
  for (const faketable::Rule& r : f.rules) {
    roundTrip(r.match);
    roundTrip(r.reply);
  }
  return 0;
}
