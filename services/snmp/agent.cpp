/*
 * Runs the SNMP agent as a service on the message bus. start() loads the stored settings, counts
 * the start and builds the helper objects, and the command handlers use those helpers without
 * checking them, so it has to run first. Datagrams from the UDP socket and PDUs carried by bus
 * command 3 meet in process(), which hands the looper's state to processRequest(). Settings enter
 * through loadSettings(), both from the store and from cmdSet(), and leave through
 * settingsRecord(), which serves the store and the get commands alike.
 */
#include "services/snmp/agent.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "services/snmp/agent_socket.h"
#include "services/snmp/change_notices.h"
#include "services/snmp/communities.h"
#include "services/snmp/context.h"
#include "services/snmp/client_jobs.h"
#include "services/snmp/snmp_client.h"
#include "services/snmp/traps.h"

namespace {

const unsigned kInfoTopics[] = {20, 0};
const unsigned kDebugTopics[] = {20, 5, 0};
const unsigned kWarningTopics[] = {20, 2, 0};

// These numbers are the keys of the stored record as well as of the bus messages, so renumbering
// one makes its saved value unreadable.
const zl::bool_id F_ENABLED(1);
const zl::string_id F_TEXT2(2);
const zl::string_id F_TEXT3(3);
const zl::string_id F_TEXT4(4);
const zl::string_id F_ENGINE_TEXT(10);
const zl::string_id F_ENGINE_HEX(30);
const zl::u32_id F_BOOTS(13);
const zl::u32_id F_TRAP_COMMUNITY(17);
const zl::u32_id F_TRAP_VERSION(18);
const zl::u32_array_id F_TRAP_GENERATORS(19);
const zl::message_array_id F_TRAP_INTERFACES(24);
const zl::u32_id F_TRAP_IFACE_ID(25);
const zl::message_array_id F_TRAP_TARGETS(26);
const zl::be32_id F_SOURCE4(27);
const zl::addr6_id F_SOURCE6(28);
const zl::u32_id F_VRF(29);
const zl::raw_id F_PDU(20);
// Passwords of v3 users that come with a new engine ID ({5 name, 11, 12}).
const zl::message_array_id F_USER_PASSWORDS(31);

const uint32_t kAllowBusTraps = 0xABC0002;
// Policy bits of the bus-carried PDU: reading needs the read-like bit, a set
// the write-like one as well.
const unsigned kPolicyRead = 0x40;
const unsigned kPolicyWrite = 0x80;

}  // namespace

const char* const SnmpLooper::kStorePath = "/zelu/store/snmpd";

namespace {
// Request log lines wait at most this long (ticks of 10 ms) for their batch.
const unsigned kInfoFlushTicks = 10;
}  // namespace

SnmpLooper::SnmpLooper()
    : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
      cache_(this),
      text4_("quimbo"),
      info_(kInfoTopics, &cout),
      debug_(kDebugTopics),
      warning_(kWarningTopics, &cerr) {
  // With an empty store loadSettings() does not run in start(), so a first start gets this
  // generator from here.
  trapGenerators_.push_back(kAllowBusTraps);
  // Command 3 asks just for the read bit here, because only busPdu() can see whether the PDU is a
  // set and then wants the write bit too.
  set_policy(3, kPolicyRead);
  add_policy(1, kPolicyWrite);
  set_policy(2, 0x200);
}

SnmpLooper::~SnmpLooper() {
  // The timer's callback uses this object, so it goes before anything else; the flush below then
  // sends the lines it would have sent.
  if (infoFlushTimer_) runner().removeTimer(infoFlushTimer_);
  info_ << flush;
  // Each handler is unregistered before its object is deleted, so the looper holds no dangling
  // pointer. start() creates both job handlers together, so one check covers the pair, and they go
  // before the client they were built on.
  if (getJobs_) {
    removeHandler(4);
    removeHandler(5);
    delete getJobs_;
    delete walkJobs_;
  }
  if (notices_) {
    removeHandler(6);
    delete notices_;
  }
  delete client_;
  delete socket_;
  delete traps_;
  if (trapList_) {
    removeHandler(2);
    delete trapList_;
  }
  if (communities_) {
    removeHandler(1);
    delete communities_;
  }
}

// Enterprise 50613 with the top bit set, format 4 (text), then the text.
static string engineIdOf(const string& text) {
  static const char head[] = {char(0x80), 0x00, char(0xC5), char(0xB5), 0x04};
  // The length is given because the second byte is 0 and would end a C string. Text "ab" gives 80
  // 00 C5 B5 04 61 62, the middle pair being 50613 in hex.
  string id(head, 5);
  id += text;
  return id;
}

void SnmpLooper::setEngineIdText(const string& text) {
  engineIdText_ = text;
  engineId_ = engineIdOf(text);
}

// A field that is absent from the record keeps its current value, so a set request can carry just
// the fields it changes.
void SnmpLooper::loadSettings(const zl::message& rec, bool atStart) {
  if (const bool* b = rec.find(F_ENABLED)) enabled_ = *b;
  if (const string* s = rec.find(F_TEXT2)) text2_ = *s;
  if (const string* s = rec.find(F_TEXT3)) text3_ = *s;
  if (const string* s = rec.find(F_TEXT4)) text4_ = *s;
  if (const string* s = rec.find(F_ENGINE_TEXT)) setEngineIdText(*s);
  if (const uint32_t* v = rec.find(F_BOOTS)) {
    // Engine boots never go back.
    if (atStart || *v > engineBoots_) engineBoots_ = *v;
  }
  if (const uint32_t* v = rec.find(F_TRAP_COMMUNITY)) trapCommunity_ = *v;
  if (const uint32_t* v = rec.find(F_TRAP_VERSION)) trapVersion_ = *v;
  // A list that is present replaces the old one, with repeats dropped and the first order kept: 7,
  // 9, 7 becomes 7, 9. An empty list clears it.
  if (const vector<uint32_t>* g = rec.find(F_TRAP_GENERATORS)) {
    trapGenerators_.clear();
    for (uint32_t id : *g) {
      bool seen = false;
      for (uint32_t x : trapGenerators_) seen = seen || x == id;
      if (!seen) trapGenerators_.push_back(id);
    }
  }
  // A record without a format counts as format 0 and gains the bus generator once.
  // settingsRecord() writes format 1, so a list saved later without that generator stays without
  // it.
  if (atStart && rec.get(STD_FORMAT, 0u) == 0) {
    bool seen = false;
    for (uint32_t x : trapGenerators_) seen = seen || x == kAllowBusTraps;
    if (!seen) trapGenerators_.push_back(kAllowBusTraps);
  }
  if (const vector<zl::message>* l = rec.find(F_TRAP_INTERFACES)) trapInterfaces_ = *l;
  if (const vector<zl::message>* l = rec.find(F_TRAP_TARGETS)) trapTargets_ = *l;
  // The IPv4 field wins when both are present. Address 0 means no fixed source and is turned into
  // the empty address, which open() tests for.
  if (rec.has(F_SOURCE4)) {
    source_.setIPv4(rec.get(F_SOURCE4, 0u));
    if (rec.get(F_SOURCE4, 0u) == 0) source_ = IPAddr6{};
  } else if (rec.has(F_SOURCE6)) {
    source_ = rec.get(F_SOURCE6, IPAddr6{});
  }
  if (const uint32_t* v = rec.find(F_VRF)) vrf_ = *v;
}

zl::message SnmpLooper::settingsRecord() const {
  zl::message m;
  m.set(STD_FORMAT, 1u);
  m.set(F_ENABLED, enabled_);
  m.set(F_TEXT2, text2_);
  m.set(F_TEXT3, text3_);
  m.set(F_TEXT4, text4_);
  m.set(F_ENGINE_TEXT, engineIdText_);
  // Derived from the text for readers of the record; loadSettings() does not take it back.
  m.set(F_ENGINE_HEX, zl::hexdump(engineId_.data(), engineId_.size(), 0));
  m.set(F_BOOTS, engineBoots_);
  m.set(F_TRAP_COMMUNITY, trapCommunity_);
  m.set(F_TRAP_VERSION, trapVersion_);
  m.set(F_TRAP_GENERATORS, trapGenerators_);
  if (!trapInterfaces_.empty()) m.set(F_TRAP_INTERFACES, trapInterfaces_);
  m.set(F_TRAP_TARGETS, trapTargets_);
  // An empty source is written as IPv4 address 0, which loadSettings() turns back into the empty
  // one. An IPv4 address sits in the last four of the 16 bytes.
  if (source_.empty() || source_.isIPv4()) {
    uint32_t a = 0;
    if (!source_.empty()) memcpy(&a, source_.b + 12, 4);
    m.set(F_SOURCE4, a);
  } else {
    m.set(F_SOURCE6, source_);
  }
  m.set(F_VRF, vrf_);
  return m;
}

void SnmpLooper::saveSettings() {
  if (!store_.set(0, settingsRecord())) warning_ << "cannot store the settings" << endl;
}

void SnmpLooper::start() {
  // The store and the table put their paths under the runtime root.
  store_.open(kStorePath);
  // Gives an agent with no stored text a valid engine ID, the five head bytes alone, before the
  // store may replace it.
  setEngineIdText(string());
  if (store_.has(0)) loadSettings(store_.get(0), true);
  // The count goes up after the load and is saved before the socket opens, so no request is
  // answered under a count that a restart could repeat: a stored 7 runs, and is stored, as 8.
  ++engineBoots_;
  cerr << "engine = " << engineBoots_ << " " << zl::hexdump(engineId_.data(), engineId_.size(), 0) << endl;
  saveSettings();

  // The table needs the loaded default community name and the final engine ID before init(), so it
  // comes after the settings.
  communities_ = new CommunityTable(CommunityTable::kStorePath, text4_);
  communities_->setEngineId(engineId_);
  communities_->init();
  // Engine time starts again from 0 here, which fits the raised boot count.
  startUptime_ = zl::getUptime();
  startJiffies_ = zl::getJiffies();
  trapList_ = new TrapGeneratorList;
  // The destructor removes the handlers by these same numbers, so change both together.
  addHandler(2, trapList_);
  traps_ = new TrapSender(this);
  client_ = new SnmpClient(this);
  getJobs_ = new ClientJobs(client_, false);
  walkJobs_ = new ClientJobs(client_, true);
  addHandler(4, getJobs_);
  addHandler(5, walkJobs_);
  addHandler(1, communities_);
  notices_ = new ChangeNotices;
  addHandler(6, notices_);

  socket_ = new AgentSocket(this);
  if (enabled_) {
    string err;
    // With the start flag set, a failed bind is retried by the socket itself; an error here means
    // that no socket could be created.
    if (!socket_->open(source_, vrf_, true, &err)) warning_ << err << endl;
  } else if (!client_->busy()) {
    // A disabled agent leaves once idle; the bus starts it again when needed.
    setupLeave(1000);
  }
  // The blacklist drops old entries every 10 s.
  struct Tick {
    // A timer fires once, so the callback arms the next one. A lambda cannot name itself, hence
    // the static function.
    static void arm(SnmpLooper* l) {
      l->runner().addTimer(1000, [l] {
        l->cache_.tick(zl::getUptime());
        arm(l);
      });
    }
  };
  Tick::arm(this);
  traps_->start();
  traps_->resubscribe();
}

void SnmpLooper::announce() {
  // Tell the bus root which service this program is.
  zl::message announce;
  announce.set(SYS_TO, vector<uint32_t>{1});
  announce.set(zl::u32_id(5), uint32_t(kService));
  sendCmd(announce, 3);
}

bool SnmpLooper::trapsInterface(uint32_t id) const {
  if (trapInterfaces_.empty()) return true;
  for (const zl::message& m : trapInterfaces_) {
    // An entry without an id must not read as 0, which stands for all interfaces, so the fallback
    // is the highest number.
    uint32_t x = m.get(F_TRAP_IFACE_ID, 0xffffffffu);
    if (x == 0 || x == id) return true;
  }
  return false;
}

uint32_t SnmpLooper::engineTime() const { return zl::getUptime() - startUptime_; }

bool SnmpLooper::hasGenerator(uint32_t id) const {
  for (uint32_t g : trapGenerators_)
    if (g == id) return true;
  return false;
}

zl::message SnmpLooper::getObject(unsigned) { return settingsRecord(); }

zl::message SnmpLooper::cmdGet(const zl::message& req) {
  zl::message m = settingsRecord();
  // A request without flags counts as 5, which lacks this bit, so the defaults are added only when
  // asked for.
  if (req.get(STD_FLAGS, 5u) & 0x20000000u) {
    zl::message d;
    d.set(F_TEXT2, "");
    d.set(F_TEXT3, "");
    d.set(F_ENGINE_TEXT, "");
    d.set(F_TRAP_TARGETS, vector<zl::message>());
    d.set(F_TRAP_VERSION, 0u);
    d.set(F_TRAP_COMMUNITY, 0u);
    d.set(F_TRAP_GENERATORS, vector<uint32_t>{kAllowBusTraps});
    d.set(F_ENABLED, false);
    d.set(F_SOURCE4, 0u);
    d.set(F_SOURCE6, IPAddr6{});
    d.set(F_VRF, 0u);
    m.set(STD_DEFAULTS, d);
  }
  return m;
}

zl::message SnmpLooper::cmdSet(const zl::message& req) {
  if (const vector<uint32_t>* from = req.find(SYS_FROM))
    if (!from->empty()) cerr << "cmd_set from " << (*from)[0] << endl;
  bool wasEnabled = enabled_;
  IPAddr6 oldSource = source_;
  uint32_t oldVrf = vrf_;
  zl::message fields = req;
  zl::cleanSys(fields);
  fields.remove(F_BOOTS);  // engine boots count starts, they are not set
  vector<zl::message> passwords = fields.get(F_USER_PASSWORDS, vector<zl::message>());
  fields.remove(F_USER_PASSWORDS);
  if (const string* text = fields.find(F_ENGINE_TEXT)) {
    string newEngine = engineIdOf(*text);
    // Only localized keys are kept: a new engine ID needs the passwords of
    // every v3 user with keys, or it would lock them out.
    if (newEngine.compare(engineId_) != 0) {
      // This comes before loadSettings(), so a refusal returns with every setting unchanged.
      // Sending the current text again needs no passwords, as the IDs compare equal.
      zl::message err = communities_->changeEngineId(newEngine, passwords);
      if (zl::isError(err)) return err;
    }
  }
  loadSettings(fields, false);
  if (fields.has(F_TRAP_GENERATORS)) traps_->resubscribe();
  if (enabled_ != wasEnabled || source_ != oldSource || vrf_ != oldVrf) {
    // open() returns at once while a descriptor is held, so the old socket has to be closed for a
    // new source or VRF to take effect.
    socket_->close();
    if (!client_->busy()) setupLeave(1000);
    if (enabled_) {
      string err;
      // Without the start flag a failed bind is reported at once instead of retried, which lets
      // the old address be put back and the caller get the reason. Reopening the old one does
      // retry.
      if (!socket_->open(source_, vrf_, false, &err)) {
        enabled_ = wasEnabled;
        source_ = oldSource;
        vrf_ = oldVrf;
        if (enabled_) socket_->open(source_, vrf_, true, nullptr);
        saveSettings();
        return zl::failedMsg(err);
      }
    }
  }
  notifyChange(0xffffffffu);
  saveSettings();
  return zl::message();
}

bool SnmpLooper::process(const unsigned char* data, unsigned len, const IPAddr6& from, const Community* forced,
                         vector<unsigned char>& reply) {
  AgentView view;
  view.mib = &mib_;
  view.communities = communities_;
  // Bus PDUs come with a forced community and leave no request line in the info stream.
  view.info = forced ? nullptr : &info_;
  view.debug = &debug_;
  view.engineId = engineId_;
  view.engineBoots = engineBoots_;
  view.engineTime = engineTime();
  // The counters live in the looper, so they carry on from one request to the next.
  view.usmStats = usmStats_;
  bool answered = processRequest(view, data, len, from, forced, reply);
  // One line per request, sent with those of the next requests within
  // kInfoFlushTicks (the logging service splits a record into its lines)
  // instead of a send and an echo write for each request.
  if (!forced && !infoFlushTimer_)
    infoFlushTimer_ = runner().addTimer(kInfoFlushTicks, [this] {
      // Cleared first so that the next request can arm a new timer. Later requests do not push a
      // running timer back, so a line waits 100 ms at most.
      infoFlushTimer_ = 0;
      info_ << flush;
    });
  return answered;
}

zl::message SnmpLooper::busPdu(const zl::message& req) {
  const vector<unsigned char>* pdu = req.find(F_PDU);
  if (!pdu || pdu->empty()) return zl::errorMsg(ERR_FAILED, "wrong SNMP req");
  // A set needs the write-like policy bit too.
  uint32_t policy = req.get(SYS_POLICY, 0u);
  if ((*pdu)[0] == ber::PDU_SET && !(policy & 0x80000000u) && !(policy & kPolicyWrite))
    return zl::errorMsg(ERR_INUSE, "");
  // The bus carries a bare PDU, so it is wrapped as a version 2c message (version number 1) to
  // take the same path as a datagram. The forced community grants both rights because the policy
  // check above has already decided about sets.
  OutStream m;
  m.enterSeq();
  m.writeInt(1);
  m.writeString(string("fake"));
  m.bytes.insert(m.bytes.end(), pdu->begin(), pdu->end());
  m.exitSeq();
  Community c;
  c.read = true;
  c.write = true;
  vector<unsigned char> reply;
  if (!process(m.bytes.data(), m.size(), IPAddr6{}, &c, reply)) return zl::errorMsg(ERR_FAILED, "wrong SNMP req");
  InStream in(reply);
  string community;
  if (in.getVersion() < 0 || !in.readString(community)) return zl::errorMsg(ERR_FAILED, "internal err");
  // Version and community are read past, and entering and leaving the next element finds its end.
  // The bytes between the two positions are the reply PDU with its own header.
  unsigned start = in.pos();
  if (in.enterSeq() < 0) return zl::errorMsg(ERR_FAILED, "internal err");
  in.exitSeq();
  zl::message out;
  out.set(F_PDU, vector<unsigned char>(reply.begin() + start, reply.begin() + in.pos()));
  return out;
}

zl::message SnmpLooper::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == 3) return busPdu(req);
  if (cmd == 1 || cmd == CMD_NOTIFY || cmd == 0x10004) {
    traps_->send(req);
    return zl::message();
  }
  if (cmd == 2) {
    zl::message params = req;
    zl::cleanSys(params);
    // The result arrives later, so the handler returns noReply() and the callback answers. It
    // keeps its own copy of the whole request, since params has lost the system fields.
    client_->request(params, [this, req](const zl::message& result) { replyMessage(req, result); });
    return noReply();
  }
  return zl::Looper::cmdUnknown(req, cmd);
}

zl::message SnmpLooper::exchangeMessage(zl::message msg, unsigned timeoutMs) {
  // Anything but a read may change what the service answers: its kept
  // replies go, so a read right after a SET sees the new value.
  unsigned cmd = msg.get(SYS_CMD, 0u);
  if (cmd != CMD_GET && cmd != CMD_GETALL && cmd != CMD_GETCOUNT && cmd != CMD_GETOBJ) {
    const vector<uint32_t>* to = msg.find(SYS_TO);
    // Done before the exchange; only the first number of the address, the service, selects the
    // replies to drop.
    if (to && !to->empty()) cache_.forget((*to)[0]);
  }
  return cache_.guardedExchange(msg);
}
