// Two quorrel routers (a connects to b) exchanging objects: REQUEST answered
// by b's rule table, APPLY of a's remote objects, parameter and data changes,
// UNREQUEST and REVOKE, all seen at b's stand-in script service [48]; and
// the private keys in no bus reply, log or install request.
#include <sys/stat.h>

#include <algorithm>

#include "platform/qcrypt/keys.h"
#include "services/quorrel/tests/quorrel_env.h"

namespace {

using qtest::field;
using qtest::readText;
using qtest::waitFor;

std::string keyHex(unsigned char fill) { return qtest::toHex(std::string(32, char(fill))); }

std::string pubHex(unsigned char fill) {
  unsigned char priv[32];
  memset(priv, fill, sizeof priv);
  vector<unsigned char> pub = qcrypt::eddsa::get_public_key(priv, sizeof priv);
  return qtest::toHex(std::string(pub.begin(), pub.end()));
}

// The lines of `text` that contain `what`.
std::vector<std::string> linesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (line.find(what) != std::string::npos) out.push_back(line);
    at = nl + 1;
  }
  return out;
}

// The bundle name of an "install <bundle> ..." line.
std::string bundleOf(const std::string& line) { return line.substr(8, line.find(' ', 8) - 8); }

// Entries of the last install of `bundlePrefix` ("app-"): name=value lines.
std::vector<std::string> lastEntries(const std::string& log, const std::string& bundlePrefix) {
  std::vector<std::string> installs = linesWith(log, "install " + bundlePrefix);
  if (installs.empty()) return {};
  std::string bundle = bundleOf(installs.back());
  std::vector<std::string> out;
  for (const std::string& l : linesWith(log, "entry " + bundle + " ")) out.push_back(l.substr(7 + bundle.size()));
  return out;
}

class QuorrelObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.setUp()) << env.why;
    aPub = pubHex(0x11);
    bPub = pubHex(0x22);
  }
  // b listens with its own key; a connects to it asking for `requests`.
  void link(const std::string& requests) {
    std::string out = env.b.zcon({"163,2", "add", "msg:0x1101={u32:1=1,ip:3=10.53.0.0,u32:2=24}",
                                  "u32:0x1106=" + env.b.certId, "raw:0x1108=" + keyHex(0x22)});
    ASSERT_FALSE(field(out, "STD_ID u32").empty()) << out;
    std::vector<std::string> args = {"163,2", "add", "msg:0x1102={u32:1=1,ip:3=10.53.0.2,u32:2=32}",
                                     "raw:0x1107=" + bPub, "raw:0x1108=" + keyHex(0x11)};
    if (!requests.empty()) args.push_back("str[]:0x1103=" + requests);
    out = env.a.zcon(args);
    aConn = firstWord(field(out, "STD_ID u32"));
    ASSERT_FALSE(aConn.empty()) << out;
  }
  static std::string firstWord(const std::string& s) { return s.substr(0, s.find(' ')); }
  // The id of the side's peer item once its session is connected.
  std::string connectedPeer(qtest::Side& s) {
    std::string id;
    waitFor(
        [&] {
          std::string out = s.zcon({"163,3", "getall"});
          if (out.find("0x1205 bool = true") == std::string::npos) return false;
          id = firstWord(field(out, "STD_ID u32"));
          return true;
        },
        20000);
    return id;
  }
  std::string table(qtest::Side& s, const char* path) { return s.zcon({path, "getall"}); }
  // b trusts a (an enabled peer item for a's key), has a store with `text`
  // and a rule for every name naming it.
  void provider(const std::string& text) {
    env.b.zcon({"163,3", "add", "msg:0x1201={raw:1=" + aPub + ",raw:2=" + bPub + "}", "raw:0x1202=0a0b0c0d"});
    bStore = firstWord(field(env.b.zcon({"163,1", "add", "str:0x1002=" + text}), "STD_ID u32"));
    env.b.zcon({"163,6", "add", "u32:0x1502=" + bStore});
  }
  // A remote object of a for its session with b, from a new store.
  std::string applyFromA(const std::string& aPeer, const std::string& name, const std::string& text,
                         const std::vector<std::string>& extra = {}) {
    std::string st = firstWord(field(env.a.zcon({"163,1", "add", "str:0x1002=" + text}), "STD_ID u32"));
    std::vector<std::string> args = {"163,5", "add", "u32:0x1401=" + aPeer, "u32:0x1404=" + st, "str:STD_NAME=" + name};
    args.insert(args.end(), extra.begin(), extra.end());
    return firstWord(field(env.a.zcon(args), "STD_ID u32"));
  }
  size_t installsOf(qtest::Side& s, const std::string& name) {
    return linesWith(s.fake48Log(), "install " + name + "-").size();
  }

  qtest::Env env;
  std::string aPub, bPub, aConn, bStore;
};

TEST_F(QuorrelObjects, RequestApplyUnrequestRevokeReachTheScriptService) {
  // b: its session with a trusted up front, a store and the rules [a
  // disabled rule for cfg naming no store, cfg from the store].
  ASSERT_FALSE(field(env.b.zcon({"163,3", "add", "msg:0x1201={raw:1=" + aPub + ",raw:2=" + bPub + "}", "raw:0x1202=0a0b0c0d"}),
                     "STD_ID u32").empty());
  std::string bStore = firstWord(field(env.b.zcon({"163,1", "add", "str:0x1002=echo provided"}), "STD_ID u32"));
  ASSERT_FALSE(bStore.empty());
  env.b.zcon({"163,6", "add", "str:0x1501=cfg", "u32:0x1502=99", "bool:STD_DISABLED=true"});
  env.b.zcon({"163,6", "add", "str:0x1501=cfg", "u32:0x1502=" + bStore});

  // Notices of both conn tables while the link comes up.
  qtest::Proc watchA, watchB;
  watchA.start(0, {qtest::bin("zcon"), "163,2", "watch", "notify"}, {"OMBRELIX_ROOT=" + env.a.root},
               env.a.file("notices.log"));
  watchB.start(0, {qtest::bin("zcon"), "163,2", "watch", "notify"}, {"OMBRELIX_ROOT=" + env.b.root},
               env.b.file("notices.log"));
  usleep(300000);
  link("cfg,other");
  std::string aPeer = connectedPeer(env.a);
  ASSERT_FALSE(aPeer.empty()) << env.a.quorrelLog() << env.b.quorrelLog();

  // REQUEST: cfg is granted and installed at b; other cannot be provided.
  ASSERT_TRUE(waitFor([&] { return table(env.a, "163,3").find("0x1204 str[] = [\"cfg\"]") != std::string::npos; },
                      20000))
      << table(env.a, "163,3") << env.a.quorrelLog();
  EXPECT_TRUE(waitFor([&] {
    return env.a.quorrelLog().find("request resp for other err can not provide") != std::string::npos;
  })) << env.a.quorrelLog();
  ASSERT_TRUE(waitFor([&] { return table(env.b, "163,4").find("installed successfully") != std::string::npos; },
                      10000))
      << table(env.b, "163,4");
  std::string local = table(env.b, "163,4");
  EXPECT_NE(local.find("0x1308 bool = true"), std::string::npos) << local;          // from-peer
  EXPECT_NE(local.find("0x1304 u32 = " + bStore), std::string::npos) << local;      // the rule's store
  std::vector<std::string> installs = linesWith(env.b.fake48Log(), "install cfg-");
  ASSERT_EQ(installs.size(), 1u) << env.b.fake48Log();
  EXPECT_NE(installs[0].find(" 13 LOCAL_BUNDLE,LOCAL_NAME,LOCAL_PEER,LOCAL_ID,REMOTE_ID,LOCAL_COOKIE,"
                             "REMOTE_COOKIE,REMOTE_ADDR,LOCAL_STORE_ID"),
            std::string::npos)
      << installs[0];
  EXPECT_EQ(linesWith(env.b.fake48Log(), "text cfg-")[0].substr(0, 4), "text");
  std::vector<std::string> e = lastEntries(env.b.fake48Log(), "cfg-");
  EXPECT_NE(std::find(e.begin(), e.end(), "LOCAL_ID=" + bPub), e.end());
  EXPECT_NE(std::find(e.begin(), e.end(), "REMOTE_ID=" + aPub), e.end());
  EXPECT_NE(std::find(e.begin(), e.end(), "REMOTE_ADDR=10.53.0.1"), e.end());

  // APPLY: three remote objects of a; two ask for the same name, one for the
  // name b's REQUEST-made object holds. The peer's LOCAL_ and REMOTE_
  // parameters are dropped, its others follow the service's own.
  std::string aStore = firstWord(field(env.a.zcon({"163,1", "add", "str:0x1002=applied v1"}), "STD_ID u32"));
  const std::string params =
      "msg:0x1408={msg[]:5={str:1=LOCAL_ID,u32:2=1,str:4=forged},{str:1=REMOTE_ADDR,u32:2=1,str:4=x},"
      "{str:1=COLOR,u32:2=1,str:4=blue}}";
  std::string r1 = firstWord(field(env.a.zcon({"163,5", "add", "u32:0x1401=" + aPeer, "u32:0x1404=" + aStore,
                                               "str:STD_NAME=app", params}),
                                   "STD_ID u32"));
  std::string r2 = firstWord(field(
      env.a.zcon({"163,5", "add", "u32:0x1401=" + aPeer, "u32:0x1404=" + aStore, "str:STD_NAME=app"}),
      "STD_ID u32"));
  env.a.zcon({"163,5", "add", "u32:0x1401=" + aPeer, "u32:0x1404=" + aStore, "str:STD_NAME=cfg"});
  ASSERT_FALSE(r1.empty());
  ASSERT_FALSE(r2.empty());
  ASSERT_TRUE(waitFor([&] { return linesWith(env.b.fake48Log(), "install app1-").size() == 1; }, 20000))
      << env.b.fake48Log() << env.a.quorrelLog();
  ASSERT_TRUE(waitFor([&] { return linesWith(env.b.fake48Log(), "install app-").size() == 1; }, 5000));
  EXPECT_NE(table(env.a, "163,5").find("STD_NAME str = \"app1\""), std::string::npos) << table(env.a, "163,5");
  ASSERT_TRUE(waitFor([&] { return env.a.quorrelLog().find("apply resp for cfg err name in use by request") !=
                                   std::string::npos; }));
  e = lastEntries(env.b.fake48Log(), "app-");
  std::vector<std::string> names;
  for (const std::string& x : e) names.push_back(x.substr(0, x.find('=')));
  EXPECT_EQ(names, (std::vector<std::string>{"LOCAL_BUNDLE", "LOCAL_NAME", "LOCAL_PEER", "LOCAL_ID", "REMOTE_ID",
                                             "LOCAL_COOKIE", "REMOTE_COOKIE", "REMOTE_ADDR", "COLOR"}));
  EXPECT_NE(std::find(e.begin(), e.end(), "LOCAL_ID=" + bPub), e.end());
  EXPECT_NE(std::find(e.begin(), e.end(), "COLOR=blue"), e.end());
  EXPECT_NE(linesWith(env.b.fake48Log(), "text app-").back().find(" applied v1"), std::string::npos);

  // A change of the parameters reinstalls under a new bundle; so does a
  // change of the store's data, for both objects that use it.
  std::string oldApp = bundleOf(linesWith(env.b.fake48Log(), "install app-")[0]);
  env.a.zcon({"163,5", "setobj", "STD_ID=" + r1, "msg:0x1408={msg[]:5={str:1=COLOR,u32:2=1,str:4=red}}"});
  ASSERT_TRUE(waitFor([&] { return linesWith(env.b.fake48Log(), "install app-").size() == 2; }, 10000))
      << env.b.fake48Log();
  EXPECT_NE(env.b.fake48Log().find("removed " + oldApp), std::string::npos) << env.b.fake48Log();
  e = lastEntries(env.b.fake48Log(), "app-");
  EXPECT_NE(std::find(e.begin(), e.end(), "COLOR=red"), e.end());
  env.a.zcon({"163,1", "setobj", "STD_ID=" + aStore, "str:0x1002=applied v2"});
  ASSERT_TRUE(waitFor([&] { return linesWith(env.b.fake48Log(), "install app1-").size() == 2 &&
                                   linesWith(env.b.fake48Log(), "install app-").size() == 3; },
                      10000))
      << env.b.fake48Log();
  EXPECT_NE(linesWith(env.b.fake48Log(), "text app1-").back().find(" applied v2"), std::string::npos);

  // UNREQUEST and REVOKE remove the bundles at b.
  std::string cfgBundle = bundleOf(installs[0]);
  std::string app1Bundle = bundleOf(linesWith(env.b.fake48Log(), "install app1-").back());
  env.a.zcon({"163,2", "setobj", "STD_ID=" + aConn, "u32[]:SYS_DROP=0xa0001103"});
  env.a.zcon({"163,5", "removeobj", "STD_ID=" + r2});
  ASSERT_TRUE(waitFor([&] { return env.b.fake48Log().find("removed " + cfgBundle) != std::string::npos &&
                                   env.b.fake48Log().find("removed " + app1Bundle) != std::string::npos; },
                      10000))
      << env.b.fake48Log() << env.a.quorrelLog();
  EXPECT_EQ(table(env.b, "163,4").find("\"cfg\""), std::string::npos) << table(env.b, "163,4");
  EXPECT_TRUE(waitFor([&] { return table(env.a, "163,5").find("\"app1\"") == std::string::npos; }));
  EXPECT_TRUE(waitFor([&] { return table(env.a, "163,3").find("0x1204 str[] = [\"cfg\"]") == std::string::npos; }));

  // No private key in any reply, notice, log or install request, and no
  // store file with a mode other than 0600: bytes and hex of both keys.
  watchA.kill9();
  watchB.kill9();
  EXPECT_NE(readText(env.a.file("notices.log")).find("0x1102"), std::string::npos);  // the watch saw a's item
  EXPECT_NE(readText(env.b.file("notices.log")).find("0x1101"), std::string::npos);
  std::vector<std::string> secrets = {keyHex(0x11), keyHex(0x22), std::string(32, char(0x11)),
                                      std::string(32, char(0x22))};
  for (qtest::Side* s : {&env.a, &env.b}) {
    std::vector<std::pair<std::string, std::string>> seen = {{"log", s->quorrelLog()},
                                                             {"notices", readText(s->file("notices.log"))}};
    for (const char* h : {"163,1", "163,2", "163,3", "163,4", "163,5", "163,6"})
      seen.push_back({h, table(*s, h) + s->zcon({"--json", h, "getall"})});
    std::string conn = s->zcon({"163,2", "getobj", "STD_ID=1"});
    seen.push_back({"getobj", conn});
    std::vector<std::string> reqs = s->installRequests();
    for (size_t i = 0; i < reqs.size(); ++i) seen.push_back({"install " + std::to_string(i), reqs[i]});
    for (const auto& kv : seen)
      for (const std::string& k : secrets) EXPECT_EQ(kv.second.find(k), std::string::npos) << s->name << " " << kv.first;
    for (const char* f : {"quorrel/conn", "quorrel/peer", "quorrel/store", "quorrel/local", "quorrel/remote",
                          "quorrel-rule"}) {
      struct stat st;
      std::string p = s->path(std::string("/zelu/store/") + f);
      if (stat(p.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
      }
    }
    struct stat st;
    ASSERT_EQ(stat(s->path("/zelu/store/quorrel/conn").c_str(), &st), 0);
  }
}

// b has no peer item for a: the session comes up with a disabled item, and
// a's REQUEST and APPLY are refused until a user enables it.
TEST_F(QuorrelObjects, AnUntrustedPeerIsAnsweredPeerNotTrusted) {
  bStore = firstWord(field(env.b.zcon({"163,1", "add", "str:0x1002=x"}), "STD_ID u32"));
  env.b.zcon({"163,6", "add", "u32:0x1502=" + bStore});
  link("cfg");
  std::string aPeer = connectedPeer(env.a);
  ASSERT_FALSE(aPeer.empty()) << env.a.quorrelLog();
  applyFromA(aPeer, "app", "y");
  ASSERT_TRUE(waitFor([&] {
    std::string log = env.a.quorrelLog();
    return log.find("request resp for cfg err peer not trusted") != std::string::npos &&
           log.find("apply resp for app err peer not trusted") != std::string::npos;
  }, 20000)) << env.a.quorrelLog();
  std::string bPeers = table(env.b, "163,3");
  EXPECT_NE(bPeers.find("STD_DISABLED bool = true"), std::string::npos) << bPeers;
  EXPECT_EQ(table(env.b, "163,4").find("STD_ID"), std::string::npos);
  EXPECT_EQ(env.b.fake48Log(), "");
}

// A failed install shows in the item's notes and is not tried again by
// itself; the object's next change tries again, and so does a reconnect.
TEST_F(QuorrelObjects, AFailedInstallIsRetriedOnChangeAndReconnectOnly) {
  provider("p");
  env.b.fake48Mode("fail");
  link("");
  std::string aPeer = connectedPeer(env.a);
  ASSERT_FALSE(aPeer.empty());
  std::string r = applyFromA(aPeer, "app", "v1");
  ASSERT_TRUE(waitFor([&] { return table(env.b, "163,4").find("error while installing: refused by test (") !=
                                   std::string::npos; }, 20000))
      << table(env.b, "163,4") << env.b.quorrelLog();
  usleep(1500000);
  EXPECT_EQ(installsOf(env.b, "app"), 1u) << env.b.fake48Log();

  // The next change of the object installs again.
  env.b.fake48Mode("ok");
  std::string st = firstWord(field(table(env.a, "163,5"), "0x1404 u32"));
  env.a.zcon({"163,1", "setobj", "STD_ID=" + st, "str:0x1002=v2"});
  ASSERT_TRUE(waitFor([&] { return table(env.b, "163,4").find("installed successfully") != std::string::npos; },
                      10000))
      << table(env.b, "163,4") << env.b.fake48Log();
  EXPECT_EQ(installsOf(env.b, "app"), 2u);

  // Failed again, then a new connection: tried once more.
  env.b.fake48Mode("fail");
  env.a.zcon({"163,1", "setobj", "STD_ID=" + st, "str:0x1002=v3"});
  ASSERT_TRUE(waitFor([&] { return installsOf(env.b, "app") == 3; }, 10000));
  ASSERT_TRUE(waitFor([&] { return table(env.b, "163,4").find("error while installing") != std::string::npos; }));
  env.b.fake48Mode("ok");
  env.a.zcon({"163,2", "setobj", "STD_ID=" + aConn, "bool:STD_DISABLED=true"});
  ASSERT_TRUE(waitFor([&] { return table(env.a, "163,3").find("0x1205 bool = true") == std::string::npos; }, 10000));
  env.a.zcon({"163,2", "setobj", "STD_ID=" + aConn, "bool:STD_DISABLED=false"});
  ASSERT_TRUE(waitFor([&] { return installsOf(env.b, "app") == 4; }, 20000)) << env.b.fake48Log() << env.b.quorrelLog();
  EXPECT_TRUE(waitFor([&] { return table(env.b, "163,4").find("installed successfully") != std::string::npos; }));
}

// b loses everything (its stores wiped while it is down): a's cookies no
// longer match, so its transient object is dropped and the other is handed
// over again.
TEST_F(QuorrelObjects, TransientObjectsAreDroppedWhenThePeerRestarts) {
  provider("p");
  link("");
  std::string aPeer = connectedPeer(env.a);
  ASSERT_FALSE(aPeer.empty());
  applyFromA(aPeer, "keep", "k");
  std::string t = applyFromA(aPeer, "gone", "g", {"bool:0x1406=true"});
  ASSERT_TRUE(waitFor([&] { return installsOf(env.b, "keep") == 1 && installsOf(env.b, "gone") == 1; }, 20000))
      << env.b.fake48Log();

  env.b.killQuorrel();
  ASSERT_EQ(system(("rm -rf '" + env.b.path("/zelu/store/quorrel") + "'").c_str()), 0);
  ASSERT_TRUE(env.b.startQuorrel());
  // b starts over: its listener, and trust for a.
  provider("p");
  env.b.zcon({"163,2", "add", "msg:0x1101={u32:1=1,ip:3=10.53.0.0,u32:2=24}", "u32:0x1106=" + env.b.certId,
              "raw:0x1108=" + keyHex(0x22)});
  ASSERT_TRUE(waitFor([&] { return installsOf(env.b, "keep") == 2; }, 30000)) << env.b.fake48Log() << env.a.quorrelLog();
  std::string remotes = table(env.a, "163,5");
  EXPECT_NE(remotes.find("0x1407 bool = true"), std::string::npos) << remotes;  // dropped
  EXPECT_EQ(installsOf(env.b, "gone"), 1u) << env.b.fake48Log();
  std::string one = env.a.zcon({"163,5", "getobj", "STD_ID=" + t});
  EXPECT_NE(one.find("STD_INVALID bool = true"), std::string::npos) << one;
}

// b keeps local objects over restarts: one a user made and those a handed
// over, also when it is killed while a is still handing objects over. Each
// start restores them, installs them again and the link comes back.
TEST_F(QuorrelObjects, LocalObjectsOutliveRestartsAndKills) {
  provider("p");
  link("");
  std::string aPeer = connectedPeer(env.a);
  ASSERT_FALSE(aPeer.empty());
  std::string out = env.b.zcon({"163,4", "add", "str:0x1307=userobj", "str:0x130a=echo hi"});
  ASSERT_FALSE(field(out, "STD_ID u32").empty()) << out;
  applyFromA(aPeer, "app", "echo app");
  ASSERT_TRUE(waitFor([&] { return installsOf(env.b, "userobj") == 1 && installsOf(env.b, "app") == 1; }, 20000))
      << env.b.fake48Log() << env.b.quorrelLog();
  auto linked = [&] {
    return table(env.a, "163,3").find("0x1205 bool = true") != std::string::npos &&
           table(env.b, "163,3").find("0x1205 bool = true") != std::string::npos;
  };
  auto hasLocal = [&](const std::string& name) {
    return table(env.b, "163,4").find("0x1307 str = \"" + name + "\"") != std::string::npos;
  };
  const int kBulk = 40;
  // The objects are made one by one while the hand-over runs.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    size_t users = installsOf(env.b, "userobj");
    if (round == 1) {
      // Killed in the middle of a's hand-over of many objects.
      for (int i = 0; i < kBulk; ++i) applyFromA(aPeer, "bulk" + std::to_string(i), "echo " + std::to_string(i));
      ASSERT_TRUE(waitFor([&] { return !linesWith(env.b.fake48Log(), "install bulk").empty(); }, 20000))
          << env.b.fake48Log();
    } else {
      // Cookies and objects are stored by scheduled updates: let them land.
      ASSERT_TRUE(waitFor([&] { return hasLocal("app"); }, 5000));
    }
    env.b.killQuorrel();
    ASSERT_TRUE(env.b.startQuorrel()) << env.b.why;
    // Restored: reinstalled at start, and the link comes back.
    EXPECT_TRUE(waitFor([&] { return installsOf(env.b, "userobj") > users; }, 20000))
        << env.b.fake48Log() << env.b.quorrelLog();
    ASSERT_TRUE(waitFor(linked, 30000)) << env.a.quorrelLog() << env.b.quorrelLog();
    EXPECT_TRUE(env.b.quorrel.running());
    if (round >= 1) {
      for (int i = 0; i < kBulk; ++i)
        EXPECT_TRUE(waitFor([&] { return hasLocal("bulk" + std::to_string(i)); }, 30000)) << i;
    }
    EXPECT_TRUE(hasLocal("userobj"));
    EXPECT_TRUE(waitFor([&] { return hasLocal("app"); }, 20000)) << table(env.b, "163,4");
  }
  EXPECT_TRUE(env.b.quorrel.running());
}

// Removing b's peer item ends the session: the connection closes with
// "configuration changed" and the objects a handed over are uninstalled.
TEST_F(QuorrelObjects, RemovingThePeerItemUninstallsWhatThePeerGave) {
  provider("p");
  link("cfg");
  std::string aPeer = connectedPeer(env.a);
  ASSERT_FALSE(aPeer.empty());
  applyFromA(aPeer, "app", "a");
  ASSERT_TRUE(waitFor([&] { return installsOf(env.b, "app") == 1 && installsOf(env.b, "cfg") == 1; }, 20000))
      << env.b.fake48Log();
  std::string bPeer = firstWord(field(table(env.b, "163,3"), "STD_ID u32"));
  env.b.zcon({"163,3", "removeobj", "STD_ID=" + bPeer});
  ASSERT_TRUE(waitFor([&] { return linesWith(env.b.fake48Log(), "removed ").size() == 2; }, 10000))
      << env.b.fake48Log();
  EXPECT_TRUE(waitFor([&] { return env.a.quorrelLog().find("configuration changed") != std::string::npos; }))
      << env.a.quorrelLog();
  EXPECT_EQ(table(env.b, "163,4").find("STD_ID"), std::string::npos) << table(env.b, "163,4");
}

// An object whose frame body would pass 65535 bytes is never sent.
TEST_F(QuorrelObjects, AnObjectTooLargeForOneFrameIsNotSent) {
  provider("p");
  link("");
  std::string aPeer = connectedPeer(env.a);
  ASSERT_FALSE(aPeer.empty());
  std::string big = applyFromA(aPeer, "big", std::string(65530, 'x'));
  applyFromA(aPeer, "small", "s");
  ASSERT_TRUE(waitFor([&] { return installsOf(env.b, "small") == 1; }, 20000)) << env.a.quorrelLog();
  EXPECT_EQ(installsOf(env.b, "big"), 0u);
  std::string one = env.a.zcon({"163,5", "getobj", "STD_ID=" + big});
  EXPECT_NE(one.find("object too large"), std::string::npos) << one;
  EXPECT_TRUE(env.a.quorrel.running());
}

// No key is compiled in: the built-in link takes its peer and object name
// from /zelu/etc/quorrel-builtin, and without a usable file cannot start.
TEST_F(QuorrelObjects, TheBuiltInLinkComesFromItsFileOnly) {
  struct Case {
    const char* what;
    std::string file;  // empty = no file
    bool starts;
  } cases[] = {
      {"no file", "", false},
      {"short key", "peer-id 0011\nname org.maker.svc\n", false},
      {"no name", "peer-id " + bPub + "\n", false},
      {"good", "# built-in\npeer-id " + bPub + "\nname org.maker.svc\n", true},
  };
  for (const Case& c : cases) {
    std::string path = env.a.path("/zelu/etc/quorrel-builtin");
    unlink(path.c_str());
    if (!c.file.empty()) qtest::writeText(path, c.file);
    std::string id = firstWord(field(env.a.zcon({"163,2", "add", "u32:0x1109=1"}), "STD_ID u32"));
    ASSERT_FALSE(id.empty()) << c.what;
    std::string item;
    waitFor([&] {
      item = env.a.zcon({"163,2", "getobj", "STD_ID=" + id});
      return item.find("can not start") != std::string::npos || item.find("0x1107 raw") != std::string::npos;
    });
    EXPECT_EQ(item.find("can not start") == std::string::npos, c.starts) << c.what << "\n" << item;
    if (c.starts) {
      EXPECT_NE(item.find("0x1107 raw = " + bPub), std::string::npos) << item;
      EXPECT_NE(item.find("org.maker.svc"), std::string::npos) << item;
      EXPECT_NE(item.find("127.0.0.100"), std::string::npos) << item;
    }
    env.a.zcon({"163,2", "removeobj", "STD_ID=" + id});
  }
}

}  // namespace
