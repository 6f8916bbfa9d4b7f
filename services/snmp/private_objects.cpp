/*
 * Builds the tables and scalars of the router's own description and adds them to the agent's MIB
 * tree. Registration mostly sets up lambdas that ask the bus services when a request arrives,
 * usually through the reply cache; a few constants are read once, during registration itself.
 * Tables fed by several sources use a SortedTableNode, whose sources turn bus objects into rows of
 * the shared R_ fields that the columns then read. Tables with one service and its ids as index
 * use an IdTableNode. The nodes and lambdas keep the agent pointer, so the agent must outlive
 * them.
 */
#include "services/snmp/private_objects.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"
#include "services/snmp/agent.h"
#include "services/snmp/mib_sorted.h"
#include "services/snmp/mib_table.h"

namespace {

// Field ids of the rows that sources build and columns read; inside such a row the numbers have no
// bus meaning. entities() also uses the R_TEXT ids to read bus objects, where the same number
// means something else.
const zl::string_id R_TEXT1(1), R_TEXT2(2), R_TEXT3(3), R_TEXT4(4), R_TEXT5(5), R_TEXT6(6), R_TEXT7(7), R_TEXT8(8),
    R_TEXT9(9);
const zl::u32_id R_NUM1(101), R_NUM2(102), R_NUM3(103);
const zl::u64_id R_SIZE(104), R_USED(105);
const zl::u32_array_id R_OID(106);

// Reads use the default flags of 5. A caller whose command goes out without flags has to remove
// STD_FLAGS afterwards, as ScriptOutput::get does.
zl::message request(const vector<uint32_t>& path, uint32_t cmd, uint32_t flags = 5) {
  zl::message m;
  m.set(SYS_TO, path);
  m.set(SYS_CMD, cmd);
  m.set(STD_FLAGS, flags);
  return m;
}

// A bus record read through the reply cache; an error reads as empty.
zl::message record(SnmpLooper* a, const vector<uint32_t>& path, uint32_t cmd = CMD_GET) {
  zl::message r = a->cachedExchange(request(path, cmd));
  // Callers then read the defaults of absent fields, 0 or an empty string, so a scalar still
  // answers while its service is down. Code that must tell a failure from a zero, like the
  // computed rows of storage(), checks the reply itself.
  return zl::isError(r) ? zl::message() : r;
}

MibColumn textOf(const zl::string_id& f) { return col::text(f.num); }

// An SNMP INTEGER is signed with 32 bits, so the bits are taken over as they are: 0xffffffff goes
// out as -1.
SnmpValue integerOf(uint32_t v) { return SnmpValue::integer(int32_t(v)); }

// --- HOST-RESOURCES storage ----------------------------------------------------------

void storage(SnmpLooper* a) {
  // The index ranges keep the sources apart: 65536 and 131072 for the two computed rows, and the
  // bus id with bit 0x40000 set for the disks, so id 3 becomes 262147. Bus ids must stay below
  // 0x40000 for the indexes to be unique. Amounts are in units of 1024 bytes, the constant of
  // column 4.
  SortedTableNode* t = new SortedTableNode(Oid("1.3.6.1.2.1.25.2.3.1"), a);
  const vector<uint32_t> resources{24, 2};
  t->addComputed([a, resources](vector<Oid>& index, vector<zl::message>& rows) {
    // Without the system service the figures are unknown: no rows.
    zl::message r = a->cachedExchange(request(resources, CMD_GET));
    if (zl::isError(r)) return;
    struct {
      uint32_t index;
      const char* type;
      const char* name;
      uint32_t size, free;
    } computed[] = {
        {65536, "1.3.6.1.2.1.25.2.1.2", "main memory", 2, 3},
        {131072, "1.3.6.1.2.1.25.2.1.4", "system disk", 10, 11},
    };
    // In this list size and free are field numbers of the reply, not amounts: main memory reads
    // fields 2 and 3, the system disk fields 10 and 11.
    for (const auto& c : computed) {
      zl::message row;
      uint32_t size = r.get(zl::u32_id(c.size), 0u);
      row.set(R_NUM1, c.index);
      row.set(R_OID, Oid(c.type).ids);
      row.set(R_TEXT3, c.name);
      row.set(R_SIZE, uint64_t(size));
      row.set(R_USED, uint64_t(size - r.get(zl::u32_id(c.free), 0u)));
      index.push_back(Oid{c.index});
      rows.push_back(row);
    }
  });
  t->addSource(vector<uint32_t>{79, 1}, zl::message(), [](const zl::message& o, Oid& i, zl::message& row) {
    uint32_t index = o.get(STD_ID, 0u) | 0x40000u;
    string d("disk");
    string label = o.get(zl::string_id(2), string());
    if (!label.empty()) {
      d += ": ";
      d += label;
    }
    // The division brings the size into the unit of column 4: 1073741824 becomes 1048576. The
    // computed rows above take their fields undivided.
    uint64_t size = o.get(zl::u64_id(4), uint64_t(0)) / 1024;
    uint64_t free = o.get(zl::u64_id(5), uint64_t(0));
    row.set(R_NUM1, index);
    row.set(R_OID, Oid("1.3.6.1.2.1.25.2.1.4").ids);
    row.set(R_TEXT3, d);
    row.set(R_SIZE, size);
    row.set(R_USED, free >= 1024 ? size - free / 1024 : uint64_t(0));
    i = Oid{index};
    return true;
  });
  t->addColumn(1, col::u32(ber::INTEGER, R_NUM1.num));
  // The type travels through the row as bare sub-identifiers in R_OID and is wrapped in an Oid
  // again here. A row without it gives an empty OID.
  t->addColumn(2, col::computed(ber::OBJECT_ID, [](const zl::message& r) {
                 Oid o;
                 o.ids = r.get(R_OID, vector<uint32_t>());
                 return SnmpValue::objectId(o);
               }));
  t->addColumn(3, textOf(R_TEXT3));
  t->addColumn(4, col::constant(SnmpValue::integer(1024)));
  t->addColumn(5, col::computed(ber::INTEGER, [](const zl::message& r) { return integerOf(uint32_t(r.get(R_SIZE, uint64_t(0)))); }));
  t->addColumn(6, col::computed(ber::INTEGER, [](const zl::message& r) { return integerOf(uint32_t(r.get(R_USED, uint64_t(0)))); }));
  t->addColumn(7, col::constant(SnmpValue::number(ber::COUNTER32, 0)));
  a->mib().add(t);
}

// --- ENTITY-MIB -------------------------------------------------------------------------

// Row fields: R_TEXT1 manufacturer, 2 model, 3 serial, 4 name, 5
// description, 6 asset id, 7 alias; R_NUM1 index, 2 class, 3 contained in.
zl::message entity(uint32_t index, uint32_t cls, uint32_t in, const string& descr, const string& name) {
  // Fields that are not set here, such as serial or manufacturer, stay absent unless the caller
  // adds them, and their columns then read as empty strings.
  zl::message row;
  row.set(R_NUM1, index);
  row.set(R_NUM2, cls);
  row.set(R_NUM3, in);
  row.set(R_TEXT5, descr);
  row.set(R_TEXT4, name);
  return row;
}

void entities(SnmpLooper* a) {
  // Three sources share one index space: the chassis is 65536, objects of {24, 5} get bit 0x20000
  // and those of {24, 6} bit 0x40000. Id 7 is therefore 131079 from the first service table and
  // 262151 from the second. Both kinds of row name 65536 as their container, so that number must
  // stay the same in all places. The ranges stay apart while bus ids are below 0x20000.
  SortedTableNode* t = new SortedTableNode(Oid("1.3.6.1.2.1.47.1.1.1.1"), a);
  t->addComputed([a](vector<Oid>& index, vector<zl::message>& rows) {
    zl::message r = record(a, vector<uint32_t>{24, 2});
    string descr = string("Ombrelix ") + r.get(zl::string_id(22), string()) + " on " + r.get(zl::string_id(25), string());
    zl::message row = entity(65536, 3, 0, descr, r.get(zl::string_id(4), string()));
    zl::Store store;
    // Without the store or its record the row has no asset id and alias, and columns 14 and 15
    // read as empty. The values loaded here also feed the store callback below, which carries the
    // unchanged one over on a SET.
    if (store.open("/zelu/store/snmp_entity") && store.has(0xfffffffeu)) {
      zl::message saved = store.get(0xfffffffeu);
      row.set(R_TEXT6, saved.get(zl::string_id(1), string()));
      row.set(R_TEXT7, saved.get(zl::string_id(2), string()));
    }
    index.push_back(Oid{65536});
    rows.push_back(row);
  });
  t->addSource(vector<uint32_t>{24, 5}, zl::message(), [](const zl::message& o, Oid& i, zl::message& row) {
    uint32_t index = o.get(STD_ID, 0u) | 0x20000u;
    // On o the R_TEXT ids are just field numbers 1 to 5 of the bus object; on row they have the
    // meanings listed above entity(). The assignment replaces the whole row, so manufacturer and
    // model must be set after it.
    row = entity(index, 2, 65536, o.get(R_TEXT3, string()) + " " + o.get(R_TEXT2, string()), o.get(R_TEXT1, string()));
    row.set(R_TEXT1, o.get(R_TEXT4, string()));
    row.set(R_TEXT2, o.get(R_TEXT5, string()));
    i = Oid{index};
    return true;
  });
  t->addSource(vector<uint32_t>{24, 6}, zl::message(), [](const zl::message& o, Oid& i, zl::message& row) {
    uint32_t index = o.get(STD_ID, 0u) | 0x40000u;
    row = entity(index, 2, 65536, o.get(R_TEXT2, string()) + " " + o.get(R_TEXT3, string()), o.get(R_TEXT1, string()));
    // Here serial, manufacturer and model come from fields 4, 8 and 9. Objects of {24, 5} supply
    // no serial, so column 11 is empty for their rows.
    row.set(R_TEXT3, o.get(R_TEXT4, string()));
    row.set(R_TEXT1, o.get(R_TEXT8, string()));
    row.set(R_TEXT2, o.get(R_TEXT9, string()));
    i = Oid{index};
    return true;
  });
  t->addColumn(1, col::u32(ber::INTEGER, R_NUM1.num));
  t->addColumn(2, textOf(R_TEXT5));
  t->addColumn(3, col::constant(SnmpValue::objectId(Oid("0.0"))));
  t->addColumn(4, col::u32(ber::INTEGER, R_NUM3.num));
  t->addColumn(5, col::u32(ber::INTEGER, R_NUM2.num));
  t->addColumn(6, col::constant(SnmpValue::integer(-1)));
  t->addColumn(7, textOf(R_TEXT4));
  for (uint32_t c = 8; c <= 10; ++c) t->addColumn(c, col::constant(SnmpValue::octets(string())));
  t->addColumn(11, textOf(R_TEXT3));
  t->addColumn(12, textOf(R_TEXT1));
  t->addColumn(13, textOf(R_TEXT2));
  // The chassis's alias and asset id are kept by the agent (store record
  // 0xfffffffe of /zelu/store/snmp_entity: 1 asset id, 2 alias); the other
  // entities' are not writable.
  auto chassisText = [](const zl::string_id& field) {
    MibColumn c = textOf(field);
    // Accepts a value only for the chassis row and up to 255 octets; other rows and longer texts
    // get an error status and leave `out` unchanged. The text is put under the row's own field id,
    // which is where the store callback looks for it.
    c.toMessage = [field](const zl::message& row, const SnmpValue& v, zl::message& out) -> unsigned {
      if (row.get(R_NUM1, 0u) != 65536) return mib::NOT_WRITABLE;
      if (v.bytes.size() > 255) return mib::WRONG_LENGTH;
      out.set(field, v.bytes);
      return mib::NO_ERROR;
    };
    return c;
  };
  t->addColumn(14, chassisText(R_TEXT7));
  t->addColumn(15, chassisText(R_TEXT6));
  t->setStore([](const zl::message& row, const zl::message& fields) -> unsigned {
    zl::Store store;
    store.open("/zelu/store/snmp_entity");
    zl::message rec;
    // Each text comes from the SET when it carries that field and from the current row otherwise.
    // The record is built from scratch, so leaving out the unchanged text would lose it.
    rec.set(zl::string_id(1), fields.get(R_TEXT6, row.get(R_TEXT6, string())));
    rec.set(zl::string_id(2), fields.get(R_TEXT7, row.get(R_TEXT7, string())));
    return store.set(0xfffffffeu, rec) ? unsigned(mib::NO_ERROR) : unsigned(mib::COMMIT_FAILED);
  });
  t->addColumn(16, col::constant(SnmpValue::integer(2)));
  a->mib().add(t);
}

// --- private system objects -------------------------------------------------------

const char* const P = "1.3.6.1.4.1.50613.1.1.";

Oid priv(const char* tail) { return Oid((string(P) + tail).c_str()); }

void fieldScalar(SnmpLooper* a, const char* oid, unsigned char tag, const vector<uint32_t>& path, uint32_t cmd,
                 function<SnmpValue(const zl::message&)> f) {
  // Path and f are captured as copies because the lambda runs long after the caller's objects are
  // gone. It returns true even when the service fails, since record() then hands f an empty
  // message.
  a->mib().add(new ScalarNode(priv(oid), tag, [a, path, cmd, f](SnmpValue& v) {
    v = f(record(a, path, cmd));
    return true;
  }));
}


// A SET of a non-zero value acts (reboot, USB power reset); reads are 0.
void systemAction(SnmpLooper* a, const char* oid, function<void(uint32_t)> act) {
  a->mib().add(new ScalarNode(
      priv(oid), ber::INTEGER,
      [](SnmpValue& v) {
        v = SnmpValue::integer(0);
        return true;
      },
      [a, act](const SnmpValue& v) -> unsigned {
        // Zero skips the action, but the CMD_SET below is still sent, and the status of the SET
        // comes from its reply.
        if (v.num != 0) act(uint32_t(v.num));
        zl::message r = a->exchangeMessage(request(vector<uint32_t>{24, 2}, CMD_SET), 6000);
        return zl::isError(r) ? unsigned(mib::COMMIT_FAILED) : unsigned(mib::NO_ERROR);
      }));
}

// Start-up constants: registered only when the service gave the field.
void constantFrom(SnmpLooper* a, const char* oid, const zl::message& r, uint32_t field) {
  if (const string* s = r.find(zl::string_id(field))) a->mib().addConstString(priv(oid), *s);
}

void systemObjects(SnmpLooper* a) {
  const vector<uint32_t> health{24, 14}, resources{24, 2};
  // Object 3.i reads u32 field i, so 3.1 to 3.7 map straight onto fields 1 to 7. The field id is
  // captured by value because each lambda needs its own.
  for (uint32_t i = 1; i <= 7; ++i) {
    string oid = "3." + to_string((unsigned long long)i);
    zl::u32_id f(i);
    fieldScalar(a, oid.c_str(), ber::INTEGER, health, CMD_GET, [f](const zl::message& r) { return integerOf(r.get(f, 0u)); });
  }
  fieldScalar(a, "3.14", ber::INTEGER, resources, CMD_GET, [](const zl::message& r) { return integerOf(r.get(zl::u32_id(5), 0u)); });

  systemAction(a, "7.1", [a](uint32_t) {
    cerr << "TheSystem::REBOOT" << endl;
    a->exchangeMessage(request(vector<uint32_t>{24}, 5), 6000);
  });
  systemAction(a, "7.2", [a](uint32_t v) {
    cerr << "TheSystem usb reset" << endl;
    zl::message m = request(vector<uint32_t>{24, 22}, 1);
    // The value of the SET is passed on to the service in field 1, whereas the reboot action
    // ignores it.
    m.set(zl::u32_id(1), v);
    a->exchangeMessage(m, 6000);
  });

  // Both replies are read now, not at each request. If a service answers with an error at this
  // moment, its constants are missing from the tree until registration runs again.
  zl::message info = a->cachedExchange(request(vector<uint32_t>{24, 17}, CMD_GET));
  if (!zl::isError(info)) {
    constantFrom(a, "7.3", info, 13);
    constantFrom(a, "7.4", info, 7);
    constantFrom(a, "7.7", info, 15);
  }
  zl::message res = a->cachedExchange(request(resources, CMD_GET));
  if (!zl::isError(res)) {
    constantFrom(a, "7.8", res, 44);
    constantFrom(a, "7.9", res, 25);
  }
  fieldScalar(a, "7.5", ber::OCTETS, vector<uint32_t>{48, 5}, CMD_GET,
              [](const zl::message& r) { return SnmpValue::octets(r.get(zl::string_id(501), string())); });
  fieldScalar(a, "7.6", ber::OCTETS, resources, CMD_GET,
              [](const zl::message& r) { return SnmpValue::octets(r.get(zl::string_id(39), string())); });

  const vector<uint32_t> status{58, 1};
  fieldScalar(a, "12.1", ber::INTEGER, status, CMD_POLL, [](const zl::message& r) { return integerOf(r.get(zl::u32_id(10), 0u)); });
  for (uint32_t f = 11; f <= 14; ++f) {
    // Fields 11 to 14 become objects 12.2 to 12.5: field 11 gives 11 - 9 = 2.
    string oid = "12." + to_string((unsigned long long)(f - 9));
    zl::string_id s(f);
    fieldScalar(a, oid.c_str(), ber::OCTETS, status, CMD_POLL, [s](const zl::message& r) { return SnmpValue::octets(r.get(s, string())); });
  }
  fieldScalar(a, "12.6", ber::INTEGER, status, CMD_POLL, [](const zl::message& r) { return integerOf(r.get(zl::u32_id(16), 0u)); });
  fieldScalar(a, "12.7", ber::INTEGER, status, CMD_POLL, [](const zl::message& r) { return integerOf(r.get(zl::bool_id(15), false) ? 1 : 0); });
  fieldScalar(a, "13.1", ber::INTEGER, vector<uint32_t>{27, 2}, 4, [](const zl::message& r) { return integerOf(r.get(zl::u32_id(20), 0u)); });
  fieldScalar(a, "13.2", ber::INTEGER, vector<uint32_t>{27, 2}, 4, [](const zl::message& r) { return integerOf(r.get(zl::u32_id(21), 0u)); });
}

// --- scripts ------------------------------------------------------------------------------

zl::message origin() {
  zl::message m;
  m.set(SYS_ORIGIN, vector<string>{string("snmp")});
  return m;
}

void scripts(SnmpLooper* a) {
  const vector<uint32_t> path{48, 101};
  // With an index offset of 0 the script's bus id is the row index itself.
  IdTableNode* t = new IdTableNode(priv("8.1.1"), a, path, 0);
  MibColumn name = col::text(102);
  name.toMessage = [](const zl::message&, const SnmpValue& v, zl::message& out) -> unsigned {
    out.set(zl::string_id(102), v.bytes);
    return mib::NO_ERROR;
  };
  t->addColumn(2, name);
  // Column 3: a SET of a non-zero value runs the script (command 1 of the
  // script table, on behalf of "snmp").
  MibColumn run = col::constant(SnmpValue::integer(0));
  run.toMessage = [](const zl::message&, const SnmpValue& v, zl::message& out) -> unsigned {
    // Zero succeeds without asking for a run. For other values SYS_CMD is put among the column's
    // fields, which asks for command 1 in place of the usual CMD_SETOBJ.
    if (v.num == 0) return mib::NO_ERROR;
    cerr << "Run, FOREST, run!" << endl;
    out.merge(origin());
    out.set(SYS_CMD, 1u);
    return mib::NO_ERROR;
  };
  t->addColumn(3, run);
  a->mib().add(t);
}

// Script output: a GET runs the script and answers its output; only for a
// requester with write access, and never in walks.
class ScriptOutput : public MibNode {
 public:
  explicit ScriptOutput(SnmpLooper* a) : MibNode(outputOid()), agent_(a) {}
  static Oid outputOid() {
    Oid o = priv("18.1.1");
    o.access = Oid::ACC_GET | Oid::ACC_WRITE;
    return o;
  }
  bool get(const Oid& suffix, SnmpValue& out) override {
    // The suffix is the column and then the script id, so 2.5 below 18.1.1 runs script 5. A suffix
    // of another length or column has no value and runs nothing.
    if (suffix.size() != 2 || suffix[0] != 2) return false;
    zl::message m = request(vector<uint32_t>{48}, 1);
    // request() puts the flags into each message; this command goes out without them.
    m.remove(STD_FLAGS);
    m.set(STD_ID, suffix[1]);
    m.merge(origin());
    // Not sent through the reply cache: a repeated GET has to run the script again, not repeat the
    // output of an earlier run.
    zl::message r = agent_->exchangeMessage(m, 6000);
    if (zl::isError(r)) return false;
    string text = r.get(zl::string_id(1), string());
    // One trailing line end is cut, so the four characters of "up\r\n" become "up".
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    out = SnmpValue::octets(text);
    return true;
  }
  bool getNext(const Oid&, Oid&, SnmpValue&) override { return false; }

 private:
  SnmpLooper* agent_;
};

void statusTable(SnmpLooper* a) {
  IdTableNode* t = new IdTableNode(priv("17.1.1"), a, vector<uint32_t>{92, 1}, 0);
  t->addColumn(2, col::text(STD_NAME.num));
  t->addColumn(3, col::u32(ber::INTEGER, 1));
  t->addColumn(4, col::text(5));
  // Columns 5 and 6 answer 1 and 0, not the 1 and 2 of col::truth.
  t->addColumn(5, col::computed(ber::INTEGER, [](const zl::message& r) { return integerOf(r.get(zl::bool_id(2), false) ? 1 : 0); }));
  t->addColumn(6, col::computed(ber::INTEGER, [](const zl::message& r) { return integerOf(r.get(zl::bool_id(3), false) ? 1 : 0); }));
  a->mib().add(t);
}

// --- virtual machines -----------------------------------------------------------------

string lookup(const char* const* names, unsigned n, uint32_t v) { return v < n ? string(names[v]) : string("unknown"); }

void machines(SnmpLooper* a) {
  // Two services fill one table, told apart by a bit in the index: id 3 is 65539 from {109, 1} and
  // 131075 from {112, 1}. This holds while bus ids stay below 0x10000. Both sources fill the same
  // row fields, so one set of columns serves them.
  SortedTableNode* t = new SortedTableNode(Oid("1.3.6.1.4.1.6876.2.1.1"), a);
  t->addSource(vector<uint32_t>{109, 1}, zl::message(), [](const zl::message& o, Oid& i, zl::message& row) {
    static const char* const states[] = {"disabled", "stopped", "booting", "running", "rebooting", "shuttingdown", "importing"};
    uint32_t index = o.get(STD_ID, 0u) | 0x10000u;
    row.set(R_TEXT1, o.get(STD_NAME, string()));
    row.set(R_TEXT2, "vessimor");
    row.set(R_TEXT3, o.get(STD_COMMENT, string()));
    row.set(R_NUM1, o.get(zl::u32_id(1), 0u));
    // The count must match the length of the array, because lookup() uses it as the bound: state 3
    // gives "running", 7 and above give "unknown". Extending the list means changing the count
    // too.
    row.set(R_TEXT4, lookup(states, 7, o.get(zl::u32_id(2), 0u)));
    row.set(R_NUM2, 1u);
    i = Oid{index};
    return true;
  });
  t->addSource(vector<uint32_t>{112, 1}, zl::message(), [](const zl::message& o, Oid& i, zl::message& row) {
    static const char* const states[] = {"invalid",          "stopping",           "stopped",
                                         "starting",         "running",            "restarting",
                                         "failed",           "error image busy",   "error no kernel",
                                         "error no disk image", "error unsupported cpu", "error vnc can't bind",
                                         "error extract failed"};
    uint32_t index = o.get(STD_ID, 0u) | 0x20000u;
    string type = o.get(zl::string_id(2), string()) + " " + o.get(zl::string_id(3), string()) + " " +
                  o.get(zl::string_id(4), string()) + " ";
    // Each of the three parts is followed by a space, so the mark needs none of its own: "a b c
    // [snapshot]".
    if (o.get(zl::bool_id(12), false)) type += "[snapshot]";
    row.set(R_TEXT1, o.get(STD_NAME, string()));
    row.set(R_TEXT2, type);
    row.set(R_TEXT3, o.get(STD_COMMENT, string()));
    row.set(R_NUM1, o.get(zl::u32_id(7), 0u));
    row.set(R_TEXT4, lookup(states, 13, o.get(zl::u32_id(5), 0u)));
    row.set(R_NUM2, o.get(zl::u32_id(6), 0u));
    i = Oid{index};
    return true;
  });
  t->addColumn(2, textOf(R_TEXT1));
  t->addColumn(3, textOf(R_TEXT2));
  t->addColumn(4, textOf(R_TEXT3));
  t->addColumn(5, col::u32(ber::INTEGER, R_NUM1.num));
  t->addColumn(6, textOf(R_TEXT4));
  t->addColumn(9, col::u32(ber::INTEGER, R_NUM2.num));
  a->mib().add(t);
}

}  // namespace

void registerPrivateObjects(SnmpLooper& agent) {
  SnmpLooper* a = &agent;
  storage(a);
  entities(a);
  systemObjects(a);
  scripts(a);
  agent.mib().add(new ScriptOutput(a));
  statusTable(a);
  machines(a);
}
