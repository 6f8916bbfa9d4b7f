// The table and single-object mirrors against a table stand-in: each case
// of the table below runs on a table of its own ([20, case number]) of one
// stand-in, with a mirror in this process's loop that follows it.
#include <fcntl.h>
#include <stdio.h>

#include <chrono>
#include <functional>

#include "services/brisconf/mirror/objmap.h"
#include "services/brisconf/tests/brisconf_env.h"

namespace {

using bristest::Env;
using brisconf::ObjHolder;
using brisconf::ObjMap;
using brisconf::RequestIdentity;

// Field 3 is in no table row of the fixture, so finding it on an object or in the write log shows
// that a set put it there.
const zl::u32_id F1(1), F3(3);
const zl::string_id F2(2);
const uint32_t NO_ID = 0xffffffffu;

// Builds tables 1 to 12 with the same two rows each, plus the single record [20,20]. EdgeCases
// takes one table per case by its position, and the tests for unbound mirrors and masked dumps use
// 11 and 12, so a new case needs a table in this range.
std::string fixture() {
  std::string t;
  for (unsigned h = 1; h <= 12; ++h)
    t += std::string(h > 1 ? ", " : "") + "{\"handler\": " + std::to_string(h) +
         ", \"objects\": [{\"id\": 1, \"u32:1\": 10, \"str:2\": \"a\"}, {\"id\": 2, \"u32:1\": 20}]}";
  t += ", {\"handler\": 20, \"record\": {\"u32:1\": 5, \"str:7\": \"secretpw\"}}";
  return "{\"tables\": [" + t + "]}";
}

// A listener is the pair of cb and the object's address. The same address is what tests pass as
// the writer, so that a mirror can tell which listener made a change.
struct Counter {
  int calls = 0;
  static void cb(void* self) { static_cast<Counter*>(self)->calls++; }
};

class Mirror : public ::testing::Test {
 protected:
  void SetUp() override {
    env.startFake(20, fixture());
  }
  // Serves this process's loop until `pred` holds (at most `ms`).
  bool pump(std::function<bool()> pred, int ms = 10000) {
    return bristest::waitFor([&] {
      // The mirror lives on this thread's loop, so replies and notices reach it only while the
      // loop is run between two checks.
      loop.runner().runOnce(5);
      return pred();
    }, ms);
  }
  // Serves the loop for a while (to see that nothing more happens).
  void settle(int ms) {
    bristest::waitFor([&] {
      loop.runner().runOnce(5);
      return false;
    }, ms);
  }
  // Goes to the service itself, path {20} with no table number, so rules written for a path [20,
  // h] do not name these commands.
  zl::message control(uint32_t cmd, zl::message m = zl::message()) {
    m.set(SYS_TO, vector<uint32_t>{20});
    m.set(SYS_CMD, cmd);
    return via.exchangeMessage(m, 10000);
  }
  void rule(const std::string& json) {
    zl::message m;
    m.set(zl::string_id(1), json.c_str());
    // A fatal assertion in a helper leaves only the helper; the calling test goes on after it.
    ASSERT_FALSE(zl::isError(control(faketable::CMD_FT_RULES, m)));
  }
  // A notice sent by the stand-in to the subscribers of table `h`.
  void notice(unsigned h, const zl::message& n) {
    zl::message m;
    m.set(zl::u32_id(1), h);
    m.set(zl::message_id(2), n);
    ASSERT_FALSE(zl::isError(control(faketable::CMD_FT_NOTIFY, m)));
  }
  static zl::message listed(std::vector<zl::message> objs) {
    zl::message n;
    n.set(STD_LIST, vector<zl::message>(objs.begin(), objs.end()));
    return n;
  }
  static zl::message obj(uint32_t id, uint32_t f1) {
    zl::message o;
    o.set(STD_ID, id);
    o.set(F1, f1);
    return o;
  }
  // The stand-in's write log entries for table `h`: "cmd id f1 f3" each.
  std::vector<std::string> writes(unsigned h) {
    std::vector<std::string> out;
    zl::message r = control(faketable::CMD_FT_WRITES);
    if (const vector<zl::message>* log = r.find(zl::message_array_id(1)))
      for (const zl::message& e : *log) {
        const vector<uint32_t>* path = e.find(zl::u32_array_id(1));
        if (!path || path->size() < 2 || (*path)[1] != h) continue;
        zl::message req = e.get(zl::message_id(4), zl::message());
        char line[128];
        // A field missing from the request falls back to 0xffffffff and prints as -1. A set of F3
        // to 7 on object 2 thus ends in "2 -1 7", which tells "not sent" from "sent as 0".
        snprintf(line, sizeof line, "%x %u %d %d", e.get(zl::u32_id(2), 0u), e.get(zl::u32_id(3), 0u),
                 int(req.get(F1, 0xffffffffu)), int(req.get(F3, 0xffffffffu)));
        out.push_back(line);
      }
    return out;
  }
  // The owner's object `id` of table `h` (empty when absent).
  zl::message owner(unsigned h, uint32_t id) {
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>{20, h});
    m.set(SYS_CMD, CMD_GETOBJ);
    m.set(STD_ID, id);
    zl::message r = via.exchangeMessage(m, 10000);
    if (zl::isError(r)) return zl::message();
    zl::cleanSys(r);
    return r;
  }

  // Declared first and so destroyed last: the loop and the handler below go before the environment
  // they work in.
  Env env;
  // The runtime root before the loop: its bus socket lives there.
  bool rooted_ = (env.setUp(), true);
  zl::Looper loop;
  zl::Handler via;
  RequestIdentity alice = [] {
    RequestIdentity id;
    id.policy = 0x40;
    id.user = "alice";
    return id;
  }();

  // control() and owner() send through this handler, so each test puts it on the loop before using
  // them.
  void startVia() { loop.addHandler(1, &via); }
};

// The line writes() gives for a set; pass -1 for a field the request must not carry.
std::string setobj(uint32_t id, int f1, int f3) {
  char line[64];
  snprintf(line, sizeof line, "%x %u %d %d", CMD_SETOBJ, id, f1, f3);
  return line;
}

// Each case gets a fresh mirror, a fresh counter and a table of its own, so leftover rules or
// changed rows of one case do not touch the next.
TEST_F(Mirror, EdgeCases) {
  startVia();
  struct Case {
    const char* what;
    std::function<void(ObjMap&, Counter&, unsigned h)> run;
  };
  const Case cases[] = {
      {"two queued sets of one id leave as one request, later values winning",
       [&](ObjMap& m, Counter&, unsigned h) {
         zl::message a, b;
         a.set(F1, 11u);
         b.set(F1, 12u);
         b.set(F3, 5u);
         // The last argument false queues the write instead of waiting for the answer. The loop is
         // not run between the two calls, so both are still queued when it is: F1 11 then 12, with
         // F3 5, leaves as the single line "1 12 5".
         EXPECT_EQ(m.setObject(alice, 1, a, nullptr, false), 1u);
         EXPECT_EQ(m.setObject(alice, 1, b, nullptr, false), 1u);
         EXPECT_EQ(m.find(1)->get(F1, 0u), 12u);  // shown at once
         ASSERT_TRUE(pump([&] { return owner(h, 1).get(F3, 0u) == 5u; }));
         EXPECT_EQ(writes(h), std::vector<std::string>{setobj(1, 12, 5)});
       }},
      {"a set queued after a remove of the same id replaces the remove",
       [&](ObjMap& m, Counter&, unsigned h) {
         m.removeObject(alice, 2, nullptr);
         EXPECT_EQ(m.find(2), nullptr);
         zl::message a;
         a.set(F3, 7u);
         EXPECT_EQ(m.setObject(alice, 2, a, nullptr, false), 2u);
         ASSERT_NE(m.find(2), nullptr);
         ASSERT_TRUE(pump([&] { return owner(h, 2).get(F3, 0u) == 7u; }));
         // One line means the remove never left. F1 is -1 because the request carries just the
         // field that was set, not the whole object.
         EXPECT_EQ(writes(h), std::vector<std::string>{setobj(2, -1, 7)});
       }},
      {"a stale notice does not undo an unconfirmed set or remove",
       [&](ObjMap& m, Counter& c, unsigned h) {
         // The delay keeps the set and the remove unconfirmed long enough for a notice with old
         // values to arrive in between.
         rule("{\"name\": \"slow" + std::to_string(h) + "\", \"path\": [20, " + std::to_string(h) +
              "], \"delay_ms\": 3000}");
         zl::message a;
         a.set(F1, 99u);
         m.setObject(alice, 1, a, nullptr, false);
         m.removeObject(alice, 2, nullptr);
         settle(100);  // the flush has gone out; the owner holds the answers
         int before = c.calls;
         notice(h, listed({obj(1, 10), obj(2, 20)}));
         // The listener's call proves that the notice was handled; without this wait the checks
         // below would pass simply because nothing had arrived yet.
         ASSERT_TRUE(pump([&] { return c.calls > before; }));
         EXPECT_EQ(m.find(1)->get(F1, 0u), 99u);
         EXPECT_EQ(m.find(2), nullptr);
         // Once confirmed, notices count again.
         ASSERT_TRUE(pump([&] { return owner(h, 1).get(F1, 0u) == 99u && owner(h, 2).empty(); }));
         // The owner having the new values does not mean the mirror has seen its answers; this
         // gives them time to arrive before the next notice.
         settle(200);
         before = c.calls;
         notice(h, listed({obj(1, 42)}));
         ASSERT_TRUE(pump([&] { return c.calls > before; }));
         EXPECT_EQ(m.find(1)->get(F1, 0u), 42u);
       }},
      {"a refused queued set brings the old object back and tells every listener",
       [&](ObjMap& m, Counter& c, unsigned h) {
         rule("{\"name\": \"no" + std::to_string(h) + "\", \"path\": [20, " + std::to_string(h) +
              "], \"cmd\": \"setobj\", \"refuse\": \"read-only\"}");
         zl::message a, b;
         a.set(F1, 11u);
         b.set(F3, 4u);
         m.setObject(alice, 1, a, &c, false);
         m.setObject(alice, 1, b, &c, false);
         EXPECT_EQ(c.calls, 0);  // the writer is skipped
         // The two sets left as one request, so there is one refusal and one call. It reaches the
         // writer too, which was skipped when the sets were made but now shows values that no
         // longer hold.
         ASSERT_TRUE(pump([&] { return c.calls == 1; }));
         EXPECT_EQ(m.find(1)->get(F1, 0u), 10u);
         // The roll-back goes to the object as it was before the first queued set, not to the
         // state between the two.
         EXPECT_FALSE(m.find(1)->has(F3));
         vector<string> notes = m.takeFailures();
         ASSERT_EQ(notes.size(), 1u);
         EXPECT_NE(std::string(notes[0].c_str()).find("read-only"), std::string::npos);
         // Taking the failures also clears them, so each is reported once.
         EXPECT_TRUE(m.takeFailures().empty());
       }},
      {"a refused queued remove brings the object back",
       [&](ObjMap& m, Counter& c, unsigned h) {
         rule("{\"name\": \"norm" + std::to_string(h) + "\", \"path\": [20, " + std::to_string(h) +
              "], \"cmd\": \"removeobj\", \"refuse\": \"in use\"}");
         m.removeObject(alice, 1, &c);
         EXPECT_EQ(m.find(1), nullptr);
         ASSERT_TRUE(pump([&] { return c.calls == 1; }));
         ASSERT_NE(m.find(1), nullptr);
         EXPECT_EQ(m.find(1)->get(F2, string()), "a");
       }},
      {"an add first sends every queued change, then waits for its id",
       [&](ObjMap& m, Counter&, unsigned h) {
         zl::message a, n;
         a.set(F1, 13u);
         n.set(F1, 30u);
         m.setObject(alice, 2, a, nullptr, false);
         // NO_ID asks for an add. The id is the owner's to give, so the call returns with it even
         // though the last argument is false, and the loop need not be run first.
         uint32_t id = m.setObject(alice, NO_ID, n, nullptr, false);
         ASSERT_NE(id, NO_ID);
         ASSERT_NE(m.find(id), nullptr);
         EXPECT_EQ(m.find(id)->get(F1, 0u), 30u);
         ASSERT_TRUE(pump([&] { return writes(h).size() == 2; }));
         std::vector<std::string> w = writes(h);
         EXPECT_EQ(w[0], setobj(2, 13, -1));
         // Only the command word is compared, since the id is whatever the owner assigned.
         EXPECT_EQ(w[1].substr(0, w[1].find(' ')), "fe0005");
       }},
      {"a refused waited set returns no id, keeps the object and the owner's text",
       [&](ObjMap& m, Counter& c, unsigned h) {
         rule("{\"name\": \"nw" + std::to_string(h) + "\", \"path\": [20, " + std::to_string(h) +
              "], \"cmd\": \"setobj\", \"refuse\": \"address in use\"}");
         zl::message a;
         a.set(F1, 77u);
         // With true the call waits for the owner. The refusal comes back as NO_ID and
         // lastError(), and the listener is not called because the copy did not change.
         EXPECT_EQ(m.setObject(alice, 1, a, nullptr, true), NO_ID);
         EXPECT_EQ(m.lastError(), "address in use");
         EXPECT_EQ(m.find(1)->get(F1, 0u), 10u);
         EXPECT_EQ(c.calls, 0);
       }},
      {"a notice without a list empties the copy and reloads it",
       [&](ObjMap& m, Counter& c, unsigned h) {
         // Object 77 exists only in the notice, not in the owner's table, so its disappearance
         // below shows that the copy was really loaded again.
         notice(h, listed({obj(77, 1)}));
         ASSERT_TRUE(pump([&] { return m.find(77) != nullptr; }));
         int before = c.calls;
         notice(h, zl::message());
         ASSERT_TRUE(pump([&] { return c.calls > before; }));
         EXPECT_EQ(m.find(77), nullptr);
         EXPECT_EQ(m.objects().size(), 2u);
       }},
      {"a listed object the filter rejects is dropped",
       [&](ObjMap& m, Counter& c, unsigned h) {
         notice(h, listed({obj(1, 13)}));
         ASSERT_TRUE(pump([&] { return c.calls > 0; }));
         EXPECT_EQ(m.find(1), nullptr);
         // The notice did not list object 2: a list updates the objects it names and leaves the
         // others alone.
         EXPECT_NE(m.find(2), nullptr);
       }},
      {"the requester's identity goes with every write",
       [&](ObjMap& m, Counter&, unsigned h) {
         rule("{\"name\": \"who" + std::to_string(h) + "\", \"path\": [20, " + std::to_string(h) +
              "], \"cmd\": \"setobj\", \"record\": true}");
         zl::message a;
         a.set(F1, 1u);
         m.setObject(alice, 1, a, nullptr, false);
         zl::message q;
         q.set(zl::string_id(1), ("who" + std::to_string(h)).c_str());
         zl::message st;
         ASSERT_TRUE(pump([&] {
           st = control(faketable::CMD_FT_STATE, q);
           // The rule's count must be above 0 before the recorded copies are read, as the line
           // below the wait takes the first one unchecked.
           return st.get(zl::u32_id(2), 0u) > 0;
         }));
         zl::message copy = (*st.find(zl::message_array_id(4)))[0];
         EXPECT_EQ(copy.get(SYS_USER, string()), "alice");
         EXPECT_EQ(copy.get(SYS_POLICY, 0u), 0x40u);
       }},
  };
  unsigned h = 0;
  for (const Case& c : cases) {
    ++h;
    SCOPED_TRACE(c.what);
    ObjMap m;
    // The filter belongs to the ninth case, so this number has to move with it when cases are
    // added or reordered before it.
    if (h == 9) m.setFilter([](const zl::message& o) { return o.get(F1, 0u) != 13u; });
    m.bind({20, h});
    Counter counter;
    m.listen(&Counter::cb, &counter);
    // The loop has not run since listen(), so the first load is finished by the time that call
    // returns.
    ASSERT_EQ(m.objects().size(), 2u);
    // A failed ASSERT inside a case leaves only its lambda, so the clean-up below still happens
    // and the remaining cases run.
    c.run(m, counter, h);
    m.unlisten(&Counter::cb, &counter);
    // Losing the last listener empties the copy.
    EXPECT_TRUE(m.objects().empty());
    // The mirror ends with this pass while the loop goes on to the next case, so its handler has
    // to be taken off first.
    loop.removeHandler(m.handlerId());
  }
}

// Secret fields print as "***" in the error dumps (standard output).
TEST_F(Mirror, SecretsAreMaskedInErrorDumps) {
  startVia();
  rule(R"({"name": "noadd", "path": [20, 12], "cmd": "addobj", "refuse": "full"})");
  ObjMap m;
  m.bind({20, 12});
  m.setSecrets({zl::string_id(2).tagged()});
  Counter c;
  m.listen(&Counter::cb, &c);
  std::string out = env.root + "/stdout";
  // Text already buffered must go to the real output before descriptor 1 is pointed at the file;
  // the second flush, before the restore, puts the dump into the file.
  fflush(stdout);
  int saved = dup(1);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  zl::message a;
  a.set(F2, "hunter2hunter2");
  // A failure of this check would print into the file as well, since descriptor 1 is still
  // redirected.
  EXPECT_EQ(m.setObject(alice, NO_ID, a, nullptr, false), NO_ID);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text = bristest::readText(out);
  EXPECT_NE(text.find("ERROR: full"), std::string::npos) << text;
  EXPECT_NE(text.find("***"), std::string::npos) << text;
  // Searches for half of the value, so a partly masked print fails too.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  m.unlisten(&Counter::cb, &c);
}

TEST_F(Mirror, SingleObjectSetAndRefusal) {
  startVia();
  ObjHolder m;
  m.bind({20, 20});
  Counter c;
  m.listen(&Counter::cb, &c);
  EXPECT_EQ(m.object().get(F1, 0u), 5u);
  zl::message a;
  a.set(F1, 6u);
  // The writer is skipped for its own change, so the call counted below comes from the owner's
  // notice.
  m.postSet(alice, a, &c);
  EXPECT_EQ(m.object().get(F1, 0u), 6u);
  // The owner's notice of the change reaches the mirror.
  ASSERT_TRUE(pump([&] { return c.calls > 0; }));
  EXPECT_EQ(m.object().get(F1, 0u), 6u);

  rule(R"({"name": "ro", "path": [20, 20], "cmd": "set", "refuse": "locked"})");
  int before = c.calls;
  a.set(F1, 9u);
  m.postSet(alice, a, &c);
  ASSERT_TRUE(pump([&] { return c.calls > before; }));
  // Back to 6, the last value the owner accepted, not to the 5 of the first load.
  EXPECT_EQ(m.object().get(F1, 0u), 6u);
  EXPECT_EQ(m.takeFailures().size(), 1u);
  m.unlisten(&Counter::cb, &c);
  EXPECT_TRUE(m.object().empty());
}

TEST_F(Mirror, UnboundAndUnknownListeners) {
  startVia();
  ObjMap unbound;
  Counter c;
  unbound.listen(&Counter::cb, &c);
  // Without a bound path there is nothing to subscribe to, so a listener alone does not make the
  // mirror listen.
  EXPECT_FALSE(unbound.listening());
  EXPECT_TRUE(unbound.objects().empty());
  ObjMap m;
  m.bind({20, 11});
  m.unlisten(&Counter::cb, &c);  // never added: ignored
  m.listen(&Counter::cb, &c);
  EXPECT_EQ(m.objects().size(), 2u);
  m.unlisten(&Counter::cb, &c);
  EXPECT_FALSE(m.listening());
}

}  // namespace

namespace {

// An owner that does not answer is waited for once per load of the modes:
// the next mirror of the same service does not wait again, until the next
// load forgets it.
TEST_F(Mirror, SilentOwnerIsWaitedForOncePerLoad) {
  startVia();
  rule(R"({"name": "mute3", "path": [20, 3], "cmd": "getall", "no_reply": true})");
  rule(R"({"name": "mute4", "path": [20, 4], "cmd": "getall", "no_reply": true})");
  // The record of silent services is static and shared by all mirrors of the process, so it is
  // cleared first to make the result independent of earlier tests.
  brisconf::ObjMirror::forgetSilentServices();
  ObjMap a, b;
  a.bind({20, 3});
  b.bind({20, 4});
  Counter c;
  auto t0 = std::chrono::steady_clock::now();
  a.listen(&Counter::cb, &c);
  auto t1 = std::chrono::steady_clock::now();
  b.listen(&Counter::cb, &c);
  auto t2 = std::chrono::steady_clock::now();
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count(), 5900);
  // Table 4 is muted too, so a quick return can only come from remembering the silence of the
  // service, not from an answer.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count(), 3000);
  EXPECT_TRUE(a.objects().empty());
  EXPECT_TRUE(b.objects().empty());
  EXPECT_TRUE(brisconf::ObjMirror::isSilent(20));
  brisconf::ObjMirror::forgetSilentServices();
  EXPECT_FALSE(brisconf::ObjMirror::isSilent(20));
  a.unlisten(&Counter::cb, &c);
  b.unlisten(&Counter::cb, &c);
}

}  // namespace
