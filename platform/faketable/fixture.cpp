/*
 * Builds a Fixture from JSON text. readFixtureFile loads a file and passes its text to
 * readFixture, which parses it into a JsonDoc and walks the root members; each table goes through
 * readTable, and each entry of its objects through readObject, which expands templates. One
 * running object count is handed down through these calls, so the limit holds for the fixture as a
 * whole. The first error stops the reading and travels up as false.
 */
#include "platform/faketable/fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/faketable/fields.h"
#include "platform/faketable/json.h"

namespace faketable {

namespace {

// At most this many objects in one fixture (templates included).
const uint64_t MAX_OBJECTS = 2000000;

// Returns false so that a caller can report and leave in one statement; a null error drops the
// text. The position is that of the node's value, not of its member name.
bool failAt(const JsonDoc& doc, int node, const string& what, string* error) {
  if (error) *error = doc.where(node) + ": " + what;
  return false;
}

// Reads through jsonUnsigned, so 16, "16" and "0x10" all give 16, while signs, fractions,
// exponents and values over 32 bits fail. On failure *out keeps its old value.
bool readU32(const JsonDoc& doc, int n, const char* what, uint32_t* out, string* error) {
  uint64_t v;
  if (!jsonUnsigned(doc.node(n), 0xffffffffu, &v)) return failAt(doc, n, string(what) + " expects a number", error);
  *out = uint32_t(v);
  return true;
}

string decimal(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v));
  return string(b);
}

// Every "{n}" in the strings of m (nested ones too) replaced by n.
void fillCounter(zl::message& m, const string& n) {
  // A second message is built because m is being walked; it replaces m only after the loop.
  zl::message out;
  for (const zl::field& f : m) {
    if (const string* s = f.as<zl::TYPE_STRING>()) {
      string t;
      for (unsigned i = 0; i < s->size(); ++i) {
        // The size test keeps both look-aheads inside the string. Inserted digits are not scanned
        // again. With n = "7", "eth{n}.{n}" becomes "eth7.7", and an unfinished "{n" stays as it
        // is.
        if (i + 2 < s->size() && (*s)[i] == '{' && (*s)[i + 1] == 'n' && (*s)[i + 2] == '}') {
          t += n;
          i += 2;
        } else {
          t.push_back((*s)[i]);
        }
      }
      out.set(zl::string_id(f.number()), t);
    } else if (const zl::message* inner = f.as<zl::TYPE_MESSAGE>()) {
      zl::message c = *inner;
      fillCounter(c, n);
      out.set(zl::message_id(f.number()), c);
    } else {
      out.setField(f);
    }
  }
  m = out;
}

// Appends the objects of one entry to out. Members with a ':' become fields through jsonToMessage;
// the loop then takes the others as directives. These may stand in any order, because nothing is
// expanded until all of them are read.
bool readObject(const JsonDoc& doc, int at, vector<ObjectSpec>& out, uint64_t* total, string* error) {
  ObjectSpec spec;
  if (!jsonToMessage(doc, at, &spec.fields, error, true)) return false;
  uint32_t repeat = 1, from = 1;
  uint32_t counter = 0;
  bool hasCounter = false;
  for (int c = doc.node(at).first; c >= 0; c = doc.node(c).next) {
    const JsonNode& n = doc.node(c);
    if (memchr(n.key.data(), ':', n.key.size())) continue;
    if (n.key == "id") {
      if (!readU32(doc, c, "id", &spec.id, error)) return false;
      // NEXT_ID marks an object without an id; readTable would replace it with a number of its
      // own.
      if (spec.id == ObjectSpec::NEXT_ID) return failAt(doc, c, "id 0xffffffff is not an object id", error);
    } else if (n.key == "repeat") {
      if (!readU32(doc, c, "repeat", &repeat, error)) return false;
    } else if (n.key == "from") {
      if (!readU32(doc, c, "from", &from, error)) return false;
    } else if (n.key == "count") {
      string why;
      // For a value that is not a string parseFieldKey does not run, so why stays empty and the
      // error has no second part.
      if (n.kind != JsonNode::STRING || !parseFieldKey(n.text, &counter, &why))
        return failAt(doc, c, "count expects a field key" + (why.empty() ? string() : ": " + why), error);
      unsigned t = zl::typeOfTag(counter);
      // The expansion below has branches for just these three types; its last one takes str
      // without testing for it.
      if (t != zl::TYPE_U32 && t != zl::TYPE_U64 && t != zl::TYPE_STRING)
        return failAt(doc, c, "count expects a u32, u64 or str field", error);
      hasCounter = true;
    } else if (n.key == "grow") {
      if (n.kind != JsonNode::OBJECT) return failAt(doc, c, "grow expects {\"u64:KEY\": per second, ...}", error);
      for (int g = n.first; g >= 0; g = doc.node(g).next) {
        Growth gr;
        string why;
        if (!parseFieldKey(doc.node(g).key, &gr.tagged, &why)) return failAt(doc, g, why, error);
        unsigned t = zl::typeOfTag(gr.tagged);
        if (t != zl::TYPE_U32 && t != zl::TYPE_U64) return failAt(doc, g, "grow takes u32 and u64 fields", error);
        if (!jsonUnsigned(doc.node(g), ~uint64_t(0), &gr.perSecond))
          return failAt(doc, g, "grow expects a number per second", error);
        spec.grow.push_back(gr);
      }
    } else {
      return failAt(doc, c, "unknown object member \"" + n.key + "\" (fields are TYPE:KEY)", error);
    }
  }
  // Tested before the first copy is made, so a huge repeat costs no memory. The sum is 64 bits
  // wide and cannot wrap, as *total never exceeds MAX_OBJECTS.
  if (*total + repeat > MAX_OBJECTS) return failAt(doc, at, "too many objects", error);
  *total += repeat;
  // The last id of the run must stay below NEXT_ID. Id 0xfffffffd with repeat 2 ends at 0xfffffffe
  // and passes; repeat 3 fails.
  if (spec.id != ObjectSpec::NEXT_ID && uint64_t(spec.id) + repeat - 1 > 0xfffffffeu)
    return failAt(doc, at, "ids beyond 0xfffffffe", error);
  for (uint32_t i = 0; i < repeat; ++i) {
    ObjectSpec o = spec;
    // Without a given id each copy keeps NEXT_ID, and readTable numbers them.
    if (spec.id != ObjectSpec::NEXT_ID) o.id = spec.id + i;
    // The counter runs from "from", independent of the ids: from 5 with repeat 3 gives 5, 6 and 7.
    uint64_t n = uint64_t(from) + i;
    if (hasCounter) {
      unsigned t = zl::typeOfTag(counter);
      uint32_t num = zl::numberOfTag(counter);
      if (t == zl::TYPE_U32)
        o.fields.set(zl::u32_id(num), uint32_t(n));
      else if (t == zl::TYPE_U64)
        o.fields.set(zl::u64_id(num), n);
      else
        o.fields.set(zl::string_id(num), decimal(n));
    }
    // A single object without a count member keeps "{n}" as literal text.
    if (repeat > 1 || hasCounter) fillCounter(o.fields, decimal(n));
    out.push_back(static_cast<ObjectSpec&&>(o));
  }
  return true;
}

// Members may come in any order, so checks that need several of them, such as ids against the
// range, wait until the loop has ended.
bool readTable(const JsonDoc& doc, int at, TableSpec* t, uint64_t* total, string* error) {
  const JsonNode& o = doc.node(at);
  if (o.kind != JsonNode::OBJECT) return failAt(doc, at, "a table must be a JSON object", error);
  bool haveHandler = false;
  for (int c = o.first; c >= 0; c = doc.node(c).next) {
    const JsonNode& n = doc.node(c);
    const string& k = n.key;
    if (k == "handler") {
      if (!readU32(doc, c, "handler", &t->handler, error)) return false;
      haveHandler = true;
    } else if (k == "record") {
      if (!jsonToMessage(doc, c, &t->record, error)) return false;
      t->hasRecord = true;
    } else if (k == "ids") {
      // A count of 2 guarantees that the first element and its successor exist, so neither index
      // below can be -1.
      if (n.kind != JsonNode::ARRAY || n.count != 2) return failAt(doc, c, "ids expects [first, last]", error);
      if (!readU32(doc, n.first, "ids", &t->idMin, error) || !readU32(doc, doc.node(n.first).next, "ids", &t->idMax, error))
        return false;
      // 0xffffffff is NEXT_ID and cannot be a real id. Ending the range below it also keeps the
      // s.id + 1 further down from wrapping to 0.
      if (t->idMin > t->idMax || t->idMax == 0xffffffffu) return failAt(doc, c, "ids expects first <= last < 0xffffffff", error);
    } else if (k == "ordered") {
      if (n.kind != JsonNode::BOOL) return failAt(doc, c, "ordered expects true or false", error);
      t->ordered = n.boolean;
    } else if (k == "object_notice") {
      if (!readU32(doc, c, "object_notice", &t->objectNotice, error)) return false;
    } else if (k == "removal_notice") {
      if (!readU32(doc, c, "removal_notice", &t->removalNotice, error)) return false;
    } else if (k == "getobj_commands") {
      if (n.kind != JsonNode::ARRAY) return failAt(doc, c, "getobj_commands expects an array of command numbers", error);
      for (int e = n.first; e >= 0; e = doc.node(e).next) {
        uint32_t cmd;
        if (!readU32(doc, e, "getobj_commands", &cmd, error)) return false;
        t->getObjCommands.push_back(cmd);
      }
    } else if (k == "grow_at") {
      string why;
      // The order matters: the text is a key only in a string, and growAt holds a tag to test only
      // once parseFieldKey has succeeded.
      if (n.kind != JsonNode::STRING || !parseFieldKey(n.text, &t->growAt, &why) || zl::typeOfTag(t->growAt) != zl::TYPE_U32)
        return failAt(doc, c, "grow_at expects a u32 field key", error);
    } else if (k == "objects") {
      if (n.kind != JsonNode::ARRAY) return failAt(doc, c, "objects expects an array", error);
      // Objects are appended in the order of the text, which the handing out of ids below relies
      // on.
      for (int e = n.first; e >= 0; e = doc.node(e).next)
        if (!readObject(doc, e, t->objects, total, error)) return false;
    } else {
      return failAt(doc, c, "unknown table member \"" + k + "\"", error);
    }
  }
  if (!haveHandler) return failAt(doc, at, "a table needs its \"handler\" number", error);
  // Ids: given ones must lie in the range and be distinct; the others are
  // handed out upwards from the last one given.
  vector<unsigned> used;
  // With idMin 1, objects with no id, id 10 and no id get 1, 10 and 11. A given id may be lower
  // than the one before it; a number handed out later can then meet one in use, which the
  // duplicate check reports.
  unsigned next = t->idMin;
  for (ObjectSpec& s : t->objects) {
    if (s.id == ObjectSpec::NEXT_ID) s.id = next;
    // The specs do not keep their nodes, so the error points at the table. A handed-out id that
    // has run past idMax ends here too.
    if (s.id < t->idMin || s.id > t->idMax) return failAt(doc, at, "object id " + decimal(s.id) + " outside the table's ids", error);
    used.push_back(s.id);
    next = s.id + 1;
  }
  // Duplicate check on a sorted copy (fixtures may hold many objects).
  std::sort(used.begin(), used.end());
  // Sorting has put equal ids side by side, so comparing neighbours is enough; tables with no or
  // one object skip the loop.
  for (unsigned i = 1; i < used.size(); ++i)
    if (used[i] == used[i - 1]) return failAt(doc, at, "object id " + decimal(used[i]) + " given twice", error);
  return true;
}

}  // namespace

// *out is reset first, so nothing from an earlier call remains. After a failure it may hold the
// members read up to then; use it only when the result is true.
bool readFixture(const string& text, Fixture* out, string* error) {
  JsonDoc doc;
  *out = Fixture();
  if (!doc.parse(text.data(), text.size(), error)) return false;
  int root = doc.root();
  if (doc.node(root).kind != JsonNode::OBJECT) return failAt(doc, root, "a fixture must be a JSON object", error);
  uint64_t total = 0;
  for (int c = doc.node(root).first; c >= 0; c = doc.node(c).next) {
    const JsonNode& n = doc.node(c);
    if (n.key == "service") {
      if (!readU32(doc, c, "service", &out->service, error)) return false;
      // 0 is refused because in a Fixture it means that no service was given.
      if (out->service == 0 || out->service >= 0x10000) return failAt(doc, c, "service expects 1 to 65535", error);
    } else if (n.key == "root") {
      if (!readU32(doc, c, "root", &out->root, error)) return false;
    } else if (n.key == "tables") {
      if (n.kind != JsonNode::ARRAY) return failAt(doc, c, "tables expects an array", error);
      for (int e = n.first; e >= 0; e = doc.node(e).next) {
        TableSpec t;
        if (!readTable(doc, e, &t, &total, error)) return false;
        // Handler numbers are unique in a fixture, so root can name at most one table.
        for (const TableSpec& o : out->tables)
          if (o.handler == t.handler) return failAt(doc, e, "handler " + decimal(t.handler) + " given twice", error);
        out->tables.push_back(static_cast<TableSpec&&>(t));
      }
    } else if (n.key == "rules") {
      RuleSet rules;
      if (!rules.load(doc, c, error)) return false;
      out->rules = rules.rules();
    } else {
      return failAt(doc, c, "unknown fixture member \"" + n.key + "\"", error);
    }
  }
  // Checked last because "root" may stand before "tables" in the text. The member is looked up
  // again only to give the error its position.
  if (out->root != Fixture::NO_ROOT) {
    bool found = false;
    for (const TableSpec& t : out->tables) found |= t.handler == out->root;
    if (!found) return failAt(doc, doc.member(root, "root"), "root names no table", error);
  }
  return true;
}

// Here error must not be null, as it is written without a test.
bool readFixtureFile(const char* path, Fixture* out, string* error) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  // fstat needs an open descriptor and st is valid only after it succeeds, hence the order. The
  // size is bounded before it is cast to unsigned and allocated.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > JsonDoc::MAX_TEXT) {
    if (fd >= 0) close(fd);
    *error = string(path) + ": cannot read (" + (fd < 0 ? strerror(errno) : "not a regular file or too large") + ")";
    return false;
  }
  string text(unsigned(st.st_size), '\0');
  size_t have = 0;
  // read may deliver less than asked, so it is repeated up to the size fstat gave. An error or a
  // file that has shrunk leaves have short, which is reported after the close.
  while (have < size_t(st.st_size)) {
    ssize_t n = read(fd, text.data() + have, size_t(st.st_size) - have);
    if (n <= 0) break;
    have += size_t(n);
  }
  close(fd);
  if (have != size_t(st.st_size)) {
    *error = string(path) + ": short read";
    return false;
  }
  string why;
  if (!readFixture(text, out, &why)) {
    *error = string(path) + ": " + why;
    return false;
  }
  return true;
}

}  // namespace faketable
