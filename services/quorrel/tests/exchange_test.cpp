// The object exchange against a scripted session in this process: the rule
// table's choice and the answers of the four commands, one outstanding
// request with the pending queue and its response timer, and the install
// post's time-out. The tables are the service's own, on a runtime root of
// the test; the script service is this process's looper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/quorrel/exchange.h"
#include "services/quorrel/frame.h"
#include "services/quorrel/local.h"
#include "services/quorrel/remote.h"
#include "services/quorrel/session_objects.h"
#include "services/quorrel/setup.h"
#include "services/quorrel/store.h"
#include "services/quorrel/tables.h"
#include "services/quorrel/users.h"

namespace {

const unsigned kCid = 7;

// The process's looper, standing in for the script service too.
class ScriptLoop : public zl::Looper {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == 1) {
      installs.push_back(req);
      if (stall) return noReply();
      return zl::message();
    }
    if (cmd == 0xfe001a) {
      removed.push_back(std::string(req.get(STD_NAME).c_str()));
      return noReply();
    }
    return zl::Looper::cmdUnknown(req, cmd);
  }
  std::vector<zl::message> installs;
  std::vector<std::string> removed;
  bool stall = false;
};

class FakeSession : public Session {
 public:
  FakeSession() {
    memset(ids, 0x31, 32);
    memset(ids + 32, 0x42, 32);
  }
  unsigned itemId() const override { return 0xffffffffu; }
  bool trusted() const override { return trust; }
  bool connected() const override { return up; }
  void sendObjFrame(const ObjFrame& f, bool) override { out.push_back(f); }
  void messageTimeout() override {
    ++timeouts;
    up = false;
    exchangeDisconnected(this);
  }
  void fakeOurCookie() override { ++fakes; }
  bool remoteAddr(Prfx& p) const override {
    p = Prfx::ip4(htonl(0x0a000001), 32);
    return true;
  }
  bool privateKey(unsigned char o[32]) const override {
    memset(o, 0x5a, 32);
    return true;
  }
  void queueRemote(Remote* r, unsigned bits) override { exchangeQueue(this, r, bits); }
  void unqueueRemote(Remote* r) override { exchangeUnqueue(this, r); }
  void revokeRemote(Remote* r) override { exchangeRevoke(this, r); }

  bool up = true, trust = true;
  unsigned fakes = 0, timeouts = 0;
  std::vector<ObjFrame> out;
};

void noCallback(CfgMan*, CfgItem*, const vector<unsigned>&, zl::message&) {}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorrel_exchange.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_SERVICE", "4163", 1);
    setenv("ZL_NOLEAVE", "1", 1);
    loop = new ScriptLoop();
    scriptService = 4163;
    qt::createTables(noCallback, noCallback);
    usersBind(&s, kCid);
  }
  void TearDown() override {
    // The objects go with their items, so no record outlives the tables.
    s.up = false;
    exchangeDisconnected(&s);
    for (CfgMan* m : {qt::remoteMan, qt::localMan, qt::storeMan}) {
      vector<unsigned> ids;
      for (CfgItem* i : m->items()) ids.push_back(i->id());
      for (unsigned id : ids) {
        zl::message rm;
        rm.set(STD_ID, id);
        m->cmdRemoveObj(rm);
      }
      pump(50);
    }
    usersUnbind(&s);
    EXPECT_EQ(usersCount(), 0u);
    pump(50);
    for (unsigned h = 1; h <= 6; ++h) loop->removeHandler(h);
    delete qt::connMan;
    delete qt::rules;
    delete qt::remoteMan;
    delete qt::localMan;
    delete qt::storeMan;
    delete qt::peerMan;
    delete loop;
    responseTicks = 6000;
    installTimeoutMs = 60000;
    scriptService = 48;
    ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
  }
  void pump(int ms = 100) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) loop->runner().runOnce(5);
  }
  template <class P>
  bool pumpUntil(P done, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop->runner().runOnce(5);
    }
    return true;
  }
  unsigned add(CfgMan* m, zl::message fields) {
    zl::message r = m->cmdAddObj(fields);
    EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    pump(30);
    return r.get(STD_ID, 0u);
  }
  unsigned addStore(const char* text) {
    zl::message m;
    m.set(qf::STORE_TEXT, text);
    return add(qt::storeMan, m);
  }
  void addRule(const char* name, unsigned store, bool disabled) {
    zl::message m;
    if (name) m.set(qf::RULE_NAME, name);
    m.set(qf::RULE_STORE, store);
    if (disabled) m.set(STD_DISABLED, true);
    EXPECT_FALSE(zl::isError(qt::rules->cmdAddObj(m)));
  }
  unsigned addRemote(const char* name, unsigned store) {
    zl::message m;
    m.set(qf::REMOTE_PEER, kCid);
    m.set(qf::REMOTE_STORE, store);
    m.set(STD_NAME, name);
    return add(qt::remoteMan, m);
  }
  // Hands a frame to the exchange; the answer it sent, if any.
  ObjFrame receive(unsigned cmd, const char* name, const char* blob = nullptr) {
    ObjFrame f;
    f.cmd = cmd;
    f.reqId = ++reqId;
    f.hasName = name != nullptr;
    if (name) f.name = name;
    if (blob) {
      f.hasBlob = true;
      f.blob.push_back(qf::BLOB_TEXT);
      f.blob.insert(f.blob.end(), (const unsigned char*)blob, (const unsigned char*)blob + strlen(blob));
    }
    size_t before = s.out.size();
    exchangeRecv(&s, f);
    pump(30);
    if (s.out.size() == before) return ObjFrame();
    return s.out[before];
  }
  // The local objects of the session's record, by name.
  LocalObj* local(const char* name) {
    PeerUsers* u = usersFind(kCid);
    if (!u) return nullptr;
    for (LocalObj* o : u->locals)
      if (o->name == name) return o;
    return nullptr;
  }
  // Answers the outstanding request (or one with another id).
  void answer(const char* error = nullptr, uint64_t otherId = 0) {
    ObjFrame a;
    a.cmd = s.sent.cmd | quorrel::CMD_RESPONSE;
    a.reqId = otherId ? otherId : s.sent.reqId;
    if (error) {
      a.hasError = true;
      a.error = error;
    }
    exchangeRecv(&s, a);
    pump(30);
  }

  std::string root;
  ScriptLoop* loop = nullptr;
  FakeSession s;
  uint64_t reqId = 100;
};

// Rules [x disabled -> one; gone -> a store that does not exist; any name ->
// two], and the answers of every command.
TEST_F(Exchange, RulesChooseTheStoreAndEveryCommandGetsItsAnswer) {
  unsigned one = addStore("one"), two = addStore("two");
  addRule("x", one, true);
  addRule("gone", 99, false);
  addRule(nullptr, two, false);

  struct Case {
    const char* what;
    unsigned cmd;
    const char* name;
    const char* blob;
    bool trusted;
    const char* error;  // "" = an empty answer
  } cases[] = {
      {"disabled rule skipped", quorrel::CMD_REQUEST, "x", nullptr, true, ""},
      {"rule without its store", quorrel::CMD_REQUEST, "gone", nullptr, true, "can not provide"},
      {"no name", quorrel::CMD_REQUEST, "", nullptr, true, "missing name"},
      {"untrusted request", quorrel::CMD_REQUEST, "y", nullptr, false, "peer not trusted"},
      {"untrusted apply", quorrel::CMD_APPLY, "z", "d", false, "peer not trusted"},
      {"apply over a requested name", quorrel::CMD_APPLY, "x", "d", true, "name in use by request"},
      {"apply without data", quorrel::CMD_APPLY, "z", nullptr, true, "missing data"},
      {"apply", quorrel::CMD_APPLY, "z", "data", true, ""},
      {"revoke of a requested name", quorrel::CMD_REVOKE, "x", nullptr, true, "name in use by request"},
      {"revoke of nothing", quorrel::CMD_REVOKE, "nothing", nullptr, true, ""},
      {"unrequest without name", quorrel::CMD_UNREQUEST, "", nullptr, true, "missing name"},
  };
  for (const Case& c : cases) {
    s.trust = c.trusted;
    ObjFrame a = receive(c.cmd, c.name, c.blob);
    EXPECT_EQ(a.cmd, c.cmd | quorrel::CMD_RESPONSE) << c.what;
    EXPECT_EQ(a.reqId, reqId) << c.what;
    EXPECT_EQ(a.error, string(c.error)) << c.what;
    EXPECT_EQ(a.hasError, *c.error != 0) << c.what;
  }
  s.trust = true;
  ASSERT_NE(local("x"), nullptr);
  ASSERT_NE(local("x")->store, nullptr);
  EXPECT_EQ(local("x")->store->itemId(), two);
  EXPECT_EQ(local("gone"), nullptr);
  ASSERT_NE(local("z"), nullptr);
  EXPECT_EQ(local("z")->store, nullptr);

  // Both made objects were installed; REVOKE and UNREQUEST remove them.
  ASSERT_TRUE(pumpUntil([&] { return loop->installs.size() == 2; })) << loop->installs.size();
  EXPECT_EQ(receive(quorrel::CMD_REVOKE, "z").error, string(""));
  EXPECT_EQ(receive(quorrel::CMD_UNREQUEST, "x").error, string(""));
  EXPECT_EQ(local("z"), nullptr);
  EXPECT_EQ(local("x"), nullptr);
  EXPECT_EQ(loop->removed.size(), 2u);

  // A frame of no object command gets no answer.
  EXPECT_EQ(receive(0x4010, "q").cmd, 0u);
}

// One request at a time: the queue waits for each response; a parameter
// change while an APPLY is out goes after it, alone; a response with another
// id is ignored and the request times out.
TEST_F(Exchange, OneRequestAtATimeAndTheQueueFollowsTheResponses) {
  unsigned st = addStore("data");
  unsigned r1 = addRemote("a", st);
  unsigned r2 = addRemote("b", st);
  ASSERT_TRUE(pumpUntil([&] { return !s.out.empty(); }));
  pump(50);
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_EQ(s.out[0].cmd, unsigned(quorrel::CMD_APPLY));
  EXPECT_EQ(s.out[0].name, string("a"));
  EXPECT_TRUE(s.out[0].hasBlob);
  EXPECT_TRUE(s.out[0].hasParams);

  zl::message set;
  set.set(STD_ID, r1);
  zl::message pm;
  pm.set(zl::string_id(1), "p");
  set.set(qf::REMOTE_PARAMS_MSG, pm);
  EXPECT_FALSE(zl::isError(qt::remoteMan->cmdSetObj(set)));
  pump(50);
  EXPECT_EQ(s.out.size(), 1u);  // still waiting

  answer();
  ASSERT_TRUE(pumpUntil([&] { return s.out.size() == 2; }));
  EXPECT_EQ(s.out[1].name, string("b"));
  answer();
  ASSERT_TRUE(pumpUntil([&] { return s.out.size() == 3; }));
  EXPECT_EQ(s.out[2].name, string("a"));
  EXPECT_FALSE(s.out[2].hasBlob);
  EXPECT_TRUE(s.out[2].hasParams);
  ASSERT_FALSE(s.out[2].params.empty());
  EXPECT_EQ(s.out[2].params[0], qf::BLOB_MESSAGE);

  // Removing a remote item sends REVOKE; the object goes with the response.
  answer();
  zl::message rm;
  rm.set(STD_ID, r2);
  EXPECT_FALSE(zl::isError(qt::remoteMan->cmdRemoveObj(rm)));
  ASSERT_TRUE(pumpUntil([&] { return s.out.size() == 4; }));
  EXPECT_EQ(s.out[3].cmd, unsigned(quorrel::CMD_REVOKE));
  EXPECT_EQ(s.out[3].name, string("b"));
  EXPECT_EQ(usersFind(kCid)->remotes.size(), 2u);
  answer();
  EXPECT_EQ(usersFind(kCid)->remotes.size(), 1u);

  // A response with another id changes nothing; the timer ends it.
  responseTicks = 30;
  zl::message again;
  again.set(STD_ID, r1);
  zl::message pm2;
  pm2.set(zl::string_id(1), "q");
  again.set(qf::REMOTE_PARAMS_MSG, pm2);
  EXPECT_FALSE(zl::isError(qt::remoteMan->cmdSetObj(again)));
  ASSERT_TRUE(pumpUntil([&] { return s.out.size() == 5; }));
  answer(nullptr, s.sent.reqId + 1000);
  EXPECT_TRUE(s.sent.active);
  ASSERT_TRUE(pumpUntil([&] { return s.timeouts == 1; }, 3000));
  EXPECT_FALSE(s.sent.active);
  EXPECT_TRUE(s.pending.empty());
}

// An install that gets no answer ends as "timeout" and is tried again only
// when the session connects again.
TEST_F(Exchange, AStalledInstallTimesOutAndIsRetriedOnReconnectOnly) {
  loop->stall = true;
  installTimeoutMs = 200;
  EXPECT_EQ(receive(quorrel::CMD_APPLY, "app", "script").error, string(""));
  ASSERT_TRUE(pumpUntil([&] { return loop->installs.size() == 1; }));
  LocalObj* o = local("app");
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(pumpUntil([&] {
    return o->item && o->item->get(STD_NOTES).size() == 1 &&
           o->item->get(STD_NOTES)[0] == string("error while installing: timeout");
  })) << (o->item && !o->item->get(STD_NOTES).empty() ? o->item->get(STD_NOTES)[0].c_str() : "");
  pump(600);
  EXPECT_EQ(loop->installs.size(), 1u);

  loop->stall = false;
  exchangeConnected(&s);
  ASSERT_TRUE(pumpUntil([&] { return loop->installs.size() == 2; }));
  ASSERT_TRUE(pumpUntil([&] {
    return !o->item->get(STD_NOTES).empty() && o->item->get(STD_NOTES)[0] == string("installed successfully");
  }));
  // The first bundle was announced removed before the new one.
  ASSERT_EQ(loop->removed.size(), 1u);
  EXPECT_EQ(loop->removed[0], std::string(loop->installs[0].get(SYS_BUNDLE).c_str()));
  pump(300);
  EXPECT_EQ(loop->installs.size(), 2u);
}

// Installs wait for a free slot while [48] is slow: a burst of APPLYs posts
// no more than the slots, the rest follow in order as posts answer or time
// out; a queued object that is removed is never installed, and one whose
// text changes while queued is installed once, with its newest text.
TEST_F(Exchange, InstallsBeyondTheSlotsWaitInOrder) {
  loop->stall = true;
  installTimeoutMs = 2000;
  const unsigned n = 20;
  for (unsigned i = 0; i < n; ++i) {
    std::string name = "a" + std::to_string(i);
    EXPECT_EQ(receive(quorrel::CMD_APPLY, name.c_str(), ("text " + name).c_str()).error, string(""));
  }
  pump(100);
  ASSERT_EQ(loop->installs.size(), size_t(installSlots));
  for (unsigned i = 0; i < installSlots; ++i)
    EXPECT_EQ(std::string(loop->installs[i].get(zl::string_id(0x65)).c_str()), "text a" + std::to_string(i));

  // While queued: a new text for a15, and a12 removed.
  EXPECT_EQ(receive(quorrel::CMD_APPLY, "a15", "newest").error, string(""));
  LocalObj* gone = local("a12");
  ASSERT_NE(gone, nullptr);
  ASSERT_NE(gone->item, nullptr);
  zl::message rm;
  rm.set(STD_ID, gone->item->id());
  EXPECT_FALSE(zl::isError(qt::localMan->cmdRemoveObj(rm)));
  pump(50);
  EXPECT_EQ(loop->installs.size(), size_t(installSlots));

  // The stalled posts time out; the rest are answered.
  loop->stall = false;
  const size_t all = n - 1;
  ASSERT_TRUE(pumpUntil([&] { return loop->installs.size() == all; }, 10000)) << loop->installs.size();
  pump(300);
  ASSERT_EQ(loop->installs.size(), all);
  std::vector<std::string> order;
  for (const zl::message& m : loop->installs) order.push_back(std::string(m.get(SYS_BUNDLE).c_str()));
  for (size_t i = 0; i < all; ++i) {
    std::string want = "a" + std::to_string(i < 12 ? i : i + 1) + "-";
    if (i + 1 == all) want = "a15-";  // the changed text went to the end
    else if (i >= 14) want = "a" + std::to_string(i + 2) + "-";
    EXPECT_EQ(order[i].compare(0, want.size(), want), 0) << i << " " << order[i];
  }
  EXPECT_EQ(std::string(loop->installs[all - 1].get(zl::string_id(0x65)).c_str()), "newest");
  for (unsigned i = 0; i < n; ++i) {
    LocalObj* o = local(("a" + std::to_string(i)).c_str());
    if (i == 12) {
      EXPECT_EQ(o, nullptr);
      continue;
    }
    ASSERT_NE(o, nullptr) << i;
    const char* want = i < installSlots ? "error while installing: timeout" : "installed successfully";
    ASSERT_TRUE(pumpUntil([&] {
      return o->item && !o->item->get(STD_NOTES).empty() && o->item->get(STD_NOTES)[0] == string(want);
    })) << i;
  }
  // Nothing removed was ever installed, so no removal notice went out for it.
  for (const std::string& r : loop->removed) EXPECT_NE(r.compare(0, 4, "a12-"), 0) << r;
}

// The two forms of a store's data, the checks of stores and local items,
// and names of remote objects made unique per peer.
TEST_F(Exchange, DataFormsChecksAndUniqueNames) {
  struct Form {
    const char* what;
    bool asText;
    std::vector<unsigned char> in;  // blob, or the text's bytes
    bool hasBlob, hasText;
    std::vector<unsigned char> blob;
    const char* text;
  } forms[] = {
      {"text", true, {'a', 'b', 'c'}, true, true, {1, 'a', 'b', 'c'}, "abc"},
      {"text blob", false, {1, 'a', 'b', 'c'}, true, true, {1, 'a', 'b', 'c'}, "abc"},
      {"message blob", false, {2, 'a'}, true, false, {2, 'a'}, ""},
      {"empty blob", false, {}, true, false, {}, ""},
  };
  for (const Form& f : forms) {
    zl::message m;
    if (f.asText)
      m.set(qf::STORE_TEXT, string((const char*)f.in.data(), unsigned(f.in.size())));
    else
      m.set(qf::STORE_BLOB, vector<unsigned char>(f.in.begin(), f.in.end()));
    unsigned id = add(qt::storeMan, m);
    CfgItem* item = qt::storeMan->find(id);
    ASSERT_NE(item, nullptr) << f.what;
    EXPECT_EQ(item->has(qf::STORE_BLOB), f.hasBlob) << f.what;
    vector<unsigned char> blob = item->get(qf::STORE_BLOB);
    EXPECT_EQ(std::vector<unsigned char>(blob.begin(), blob.end()), f.blob) << f.what;
    EXPECT_EQ(item->has(qf::STORE_TEXT), f.hasText) << f.what;
    EXPECT_EQ(item->get(qf::STORE_TEXT), string(f.text)) << f.what;
  }

  // Local items need exactly one of store and data, and an existing store.
  unsigned st = addStore("s");
  struct Check {
    const char* what;
    bool store, text;
    unsigned storeId;
    const char* error;
  } checks[] = {
      {"both", true, true, st, "must specify store or blob"},
      {"neither", false, false, 0, "must specify store or blob"},
      {"no such store", true, false, 77, "need existing store"},
      {"store", true, false, st, ""},
  };
  for (const Check& c : checks) {
    zl::message m;
    m.set(qf::LOCAL_PEER, kCid);
    if (c.store) m.set(qf::LOCAL_STORE, c.storeId);
    if (c.text) m.set(qf::LOCAL_TEXT, "t");
    zl::message r = qt::localMan->cmdAddObj(m);
    EXPECT_EQ(zl::getError(r), string(c.error)) << c.what;
  }
  pump(50);
  // A store in use stays.
  zl::message off;
  off.set(STD_ID, st);
  off.set(STD_DISABLED, true);
  EXPECT_EQ(zl::getError(qt::storeMan->cmdSetObj(off)), string("store in use"));
  ASSERT_TRUE(pumpUntil([&] { return loop->installs.size() == 1; }));
  EXPECT_EQ(std::string(loop->installs[0].get(zl::string_id(0x65)).c_str()), "s");
  // New data in the store installs its local objects again.
  zl::message newText;
  newText.set(STD_ID, st);
  newText.set(qf::STORE_TEXT, "s2");
  EXPECT_FALSE(zl::isError(qt::storeMan->cmdSetObj(newText)));
  ASSERT_TRUE(pumpUntil([&] { return loop->installs.size() == 2; }));
  EXPECT_EQ(std::string(loop->installs[1].get(zl::string_id(0x65)).c_str()), "s2");
  EXPECT_EQ(loop->removed.size(), 1u);
  loop->removed.clear();

  // A local object with an empty text is never installed, nor removed.
  zl::message empty;
  empty.set(qf::LOCAL_PEER, kCid);
  empty.set(qf::LOCAL_TEXT, "");
  unsigned e = add(qt::localMan, empty);
  pump(50);
  zl::message rm;
  rm.set(STD_ID, e);
  EXPECT_FALSE(zl::isError(qt::localMan->cmdRemoveObj(rm)));
  pump(50);
  EXPECT_EQ(loop->installs.size(), 2u);
  EXPECT_TRUE(loop->removed.empty());

  struct Name {
    const char* want;
    const char* got;
  } names[] = {{"cfg", "cfg"}, {"cfg", "cfg1"}, {"cfg", "cfg2"}, {"", "1"}, {"", "2"}, {"cfg1", "cfg11"}};
  for (const Name& n : names) {
    unsigned id = addRemote(n.want, st);
    pump(30);
    EXPECT_EQ(qt::remoteMan->find(id)->get(STD_NAME), string(n.got)) << n.want;
  }
}

}  // namespace
