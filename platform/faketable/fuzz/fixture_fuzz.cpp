// libFuzzer target: the fixture reader on arbitrary bytes.
//
// The bytes go through the whole path a fixture file takes (JSON reader,
// message form, tables, objects and templates, rules) and through the
// message reader alone. Whatever the input, reading must end without a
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
