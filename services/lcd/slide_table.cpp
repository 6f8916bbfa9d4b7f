/*
 * Keeps the stored table of six fixed slides, whose ids 1 to 6 match the order of the default
 * names. Slides are written to and read from messages, edits are checked so that one slide stays
 * enabled, and adding or removing through the checks is refused. ensureDefaults() brings the table
 * back to that shape by filling gaps, dropping extra ids and restoring two names.
 */
#include "services/lcd/slide_table.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace lcd {

namespace {

constexpr zl::string_id kName(201);
constexpr zl::u32_id kTime(202);

const char* const kDefaultNames[6] = {"Aggregate traffic", "Aggregate packets", "Resources",
                                      "System", "Health", "Date & time"};

}  // namespace

void Slide::save(zl::message& m, unsigned) const {
  m.set(STD_DEFAULT, true);
  m.set(STD_DISABLED, disabled);
  m.set(kName, label);
  m.set(kTime, time);
}

// A field absent from the message keeps its present value, so a partial record is fine.
void Slide::load(const zl::message& m, unsigned) {
  if (const bool* v = m.find(STD_DISABLED)) disabled = *v;
  if (const string* v = m.find(kName)) label = *v;
  if (const uint32_t* v = m.find(kTime)) time = *v;
}

SlideTable::SlideTable() : AMap("/zelu/store/glintpad-slide6", 1, 0xfffffff6u) {}

Object* SlideTable::createObject() { return new Slide; }

void SlideTable::copyObject(Object* dst, const Object* src) {
  Slide* d = static_cast<Slide*>(dst);
  const Slide* s = static_cast<const Slide*>(src);
  d->label = s->label;
  d->disabled = s->disabled;
  d->time = s->time;
}

zl::message SlideTable::checkAdd(Object*) { return zl::errorMsg(ERR_NOTIMP, ""); }
zl::message SlideTable::checkRemove(Object*) { return zl::errorMsg(ERR_NOTIMP, ""); }

unsigned SlideTable::enabledCount() const {
  unsigned n = 0;
  for (Object* o : objects()) n += !static_cast<Slide*>(o)->disabled;
  return n;
}

zl::message SlideTable::checkSet(Object* obj, Object* old) {
  // obj is already in the table with its new values.
  if (static_cast<Slide*>(obj)->disabled && !static_cast<Slide*>(old)->disabled && enabledCount() == 0)
    return zl::failedMsg("cannot disable all screens");
  return zl::message();
}

void SlideTable::ensureDefaults() {
  if (count() <= 5) {
    cout << "Slideshow: adding screens to console" << endl;
    for (uint32_t id = 1; id <= 6; ++id) {
      if (find(id)) continue;
      Slide* s = new Slide;
      s->label = kDefaultNames[id - 1];
      // A slide the table did not take is still owned here.
      if (!addWithId(s, id)) delete s;
    }
  }
  // Collected first, because removing entries while walking objects() would change the list under
  // the loop.
  vector<Object*> extra;
  for (Object* o : objects())
    if (o->id() >= 7) extra.push_back(o);
  for (Object* o : extra) {
    cout << "Removing: " << o->id() << endl;
    remove(o);
  }
  // Slides 3 and 4 get their default names back on each call, even after a rename.
  for (uint32_t id : {3u, 4u}) {
    Slide* s = static_cast<Slide*>(find(id));
    if (s && s->label != kDefaultNames[id - 1]) {
      s->label = kDefaultNames[id - 1];
      changed(s);
    }
  }
}

}  // namespace lcd
