// zcon for an administrator: the help text, options anywhere on the line,
// error names, key names and the list of running services; the real zcon
// against real zexample services on a temporary runtime root.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/console/tests/zcon_fixture.h"

namespace {

class ZconAdmin : public ZconE2E {
 protected:
  // Two services give the listing something to order. The 12 given to service 200 is the count
  // that getcount is expected to report below.
  std::string programs() override { return "zexample 200 12\nzexample 201 3\n"; }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Looks for fragments of the help text, then runs the examples taken from it, so the text cannot
// drift away from what zcon accepts.
TEST_F(ZconAdmin, HelpShowsCommandsFieldTypesAndExamplesThatWork) {
  int rc;
  std::string help = zcon("--help", rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(zconErr(), "");
  for (const char* part : {"usage: zcon", " getall", " watch CODE", " list ", "getcount", "shutdown", "bool", "u32",
                           "u64", "ip6", "str", "raw", "msg", "TYPE[]", "STD_NAME", "--json", "--timeout MS",
                           "--limit N", "--count N", "--for S", "--sys", "Examples:"})
    EXPECT_TRUE(has(help, part)) << part << "\n" << help;
  EXPECT_EQ(zcon("-h", rc), help);
  EXPECT_EQ(rc, 0);
  // readOptions returns as soon as it meets --help, so the path and command in front of it are
  // never parsed or sent.
  EXPECT_EQ(zcon("200,1 get --help", rc), help);
  EXPECT_EQ(rc, 0);

  // The examples for the running example service and the list run as shown.
  std::istringstream lines(help.substr(help.find("Examples:")));
  std::string line;
  int ran = 0;
  while (std::getline(lines, line) && !line.empty()) {
    // A blank line ends the examples. Those with watch are passed over because they would sit
    // waiting for notices.
    if (line.rfind("  zcon ", 0) != 0 || has(line, "watch")) continue;
    std::string args = line.substr(7);
    // Of the services in the examples, only 200 is sure to run here. The space put in front lets
    // one search match both "200,1 get" and "--json 200,1 get".
    if (args != "list" && !has(" " + args, " 200,")) continue;
    zcon(args, rc);
    EXPECT_EQ(rc, 0) << args << ": " << zconErr();
    ++ran;
  }
  // Without a minimum, a changed help layout could make the loop match nothing and the test would
  // still pass.
  EXPECT_GE(ran, 3);

  // A command-line error points to the help.
  EXPECT_EQ(zcon("--bogus 200,1 get", rc), "");
  EXPECT_EQ(rc, 2);
  EXPECT_TRUE(has(zconErr(), "unknown option '--bogus'")) << zconErr();
  EXPECT_TRUE(has(zconErr(), "zcon --help")) << zconErr();
}

// Each pair holds the same words with the options in different places, so output and exit code
// must be equal. The routing fields, which include the request id, are hidden without --sys and
// cannot make two runs differ.
TEST_F(ZconAdmin, OptionsAfterThePathOrCommandWorkAsBefore) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"--json 200,1 get", "200,1 get --json"},
      {"--json 200,1 get", "200,1 --json get"},
      {"--limit 5 --json 200,1 getall", "200,1 getall --json --limit 5"},
      {"--timeout 3000 200,1 1 str:3=x", "200,1 1 --timeout 3000 str:3=x"},
      {"--json 200,1 1 str:3=x u32:1=2", "200,1 1 str:3=x --json u32:1=2"},
      {"--json 200,7 get", "200,7 get --json"},
  };
  for (const Case& c : cases) {
    int rcBefore, rcAfter;
    std::string before = zcon(c.before, rcBefore);
    std::string after = zcon(c.after, rcAfter);
    // Two runs that both print nothing would compare equal, so output is required. The 200,7 pair
    // has some too, since zcon prints an error reply on standard output as well.
    EXPECT_FALSE(before.empty()) << c.before;
    EXPECT_EQ(after, before) << c.after;
    EXPECT_EQ(rcAfter, rcBefore) << c.after;
  }
  int rc;
  EXPECT_EQ(zcon("200,1 getall --json --limit 5", rc).substr(0, 2), "[{");
  EXPECT_EQ(rc, 0);
  // A value missing at the end of the line is still an error.
  zcon("200,1 get --timeout", rc);
  EXPECT_EQ(rc, 2);

  // watch with --count after the code leaves after that many notices.
  std::string watchOut = dir_ + "/watch.out", watchErr = dir_ + "/watch.err";
  // Runs in a background subshell so that the test can go on and cause the notice. The exit code
  // is written only after zcon has ended; timeout would report 124 if it had to stop it.
  std::string cmd = "(OMBRELIX_ROOT='" + root_ + "' timeout 20 " + bin_ + "/zcon 200,1 watch notify --count 1 >" +
                    watchOut + " 2>" + watchErr + "; echo $? >" + dir_ + "/watch.rc) &";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // zcon prints this line once its subscribe exchange is over. A set sent earlier could change the
  // name before anyone was subscribed, and the watch would then wait in vain. The limit is 250 *
  // 20 ms = 5 s.
  for (int i = 0; i < 250 && !has(readAll(watchErr), "watching"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(has(readAll(watchErr), "zcon: watching code 0xfe000b")) << readAll(watchErr);
  zcon("200,1 set STD_NAME=once", rc);
  EXPECT_EQ(rc, 0);
  // The shell creates watch.rc before echo fills it, so the loop waits for content and not just
  // for the file, for up to 10 s.
  for (int i = 0; i < 500 && readAll(dir_ + "/watch.rc").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(readAll(dir_ + "/watch.rc"), "0\n");
  EXPECT_TRUE(has(readAll(watchOut), "STD_NAME str = \"once\"")) << readAll(watchOut);
}

TEST_F(ZconAdmin, ErrorRepliesShowTheErrorName) {
  struct Case {
    const char* args;
    const char* err;  // standard error
    const char* out;  // the SYS_ERRNO line of the printed reply
  };
  const Case cases[] = {
      {"200,7 get", "zcon: error 0xfe0002 ERR_NOPATH\n", "SYS_ERRNO u32 = 0xfe0002 ERR_NOPATH\n"},  // no handler
      {"209 get", "zcon: error 0xfe0002 ERR_NOPATH\n", "SYS_ERRNO u32 = 0xfe0002 ERR_NOPATH\n"},    // no service
      {"200,1 getall STD_COOKIE=99", "zcon: error 0xfe0004 ERR_NOTFOUND: no such position\n",
       "SYS_ERRNO u32 = 0xfe0004 ERR_NOTFOUND\n"},
  };
  for (const Case& c : cases) {
    int rc;
    std::string out = zcon(c.args, rc);
    EXPECT_EQ(rc, 1) << c.args;
    // Compared as a whole, so this also pins the form: the error text follows the name after a
    // colon only when the reply carries one, as in the STD_COOKIE case.
    EXPECT_EQ(zconErr(), c.err) << c.args;
    EXPECT_TRUE(has(out, c.out)) << c.args << ": " << out;
  }
  // JSON keeps the plain number.
  int rc;
  std::string out = zcon("--json 200,7 get", rc);
  EXPECT_EQ(rc, 1);
  // 16646146 is 0xfe0002. The comma marks the end of the number, so a longer one with the same
  // first digits or an added error name would not match.
  EXPECT_TRUE(has(out, "\"u32:SYS_ERRNO\":16646146,")) << out;
}

// The single quotes in the arguments keep braces and brackets away from the shell that runs the
// command. STD_FLAGS, sent as 5, must come back as 0x5, while STD_COUNT, sent as 4, stays decimal;
// inside the nested message, key 5 has no name and prints as an indented 0x5.
TEST_F(ZconAdmin, SystemAndStandardKeysAreShownByName) {
  int rc;
  // Given by number, echoed back by the service, printed by name; a nested
  // message and other numbers too.
  std::string out = zcon("--sys 200,1 1 u32:0xfe0019=4 str:0xfe0009=c bool:0xfe000a=true "
                         "'msg:0xfe001b={u32:0xfe0001=2,u32:5=6}' 'str[]:0xfe001c=a,b' u32:0xfe000c=5",
                         rc);
  EXPECT_EQ(rc, 0);
  for (const char* line : {"STD_ID u32 = 2\n", "STD_COMMENT str = \"c\"\n", "STD_DISABLED bool = true\n",
                           "STD_FLAGS u32 = 0x5\n", "STD_COUNT u32 = 4\n", "STD_POSITION msg = {\n",
                           "  0x5 u32 = 6\n", "STD_NOTES str[] = [\"a\", \"b\"]\n", "SYS_FROM u32[] = [200, 1]\n",
                           "SYS_REQID u32 = ", "SYS_POLICY u32 = 0x", "SYS_TO u32[] = ["})
    EXPECT_TRUE(has(out, line)) << line << "\n" << out;
  // A count reply.
  out = zcon("200,1 getcount", rc);
  // Exact equality also shows that the routing fields are left out when --sys is not given.
  EXPECT_EQ(out, "STD_COUNT u32 = 12\n");
}

// Starts zexample as `service` outside procman; its pid.
pid_t startExample(const std::string& bin, const std::string& root, const char* service) {
  pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so the environment of the test process itself does not change.
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_SERVICE", service, 1);
    freopen("/dev/null", "w", stderr);
    execl((bin + "/zexample").c_str(), "zexample", "1", (char*)nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, which must not run or be flushed twice.
    _exit(127);
  }
  return pid;
}

TEST_F(ZconAdmin, ListShowsTheRunningServicesOnly) {
  // procman names the pids it started.
  std::set<std::string> pids;
  // SetUp has already waited for both sockets, so the start lines are expected in the log by now.
  // The pid is what follows the last space of such a line.
  std::istringstream log(readAll(dir_ + "/procman.err"));
  std::string line;
  while (std::getline(log, line))
    if (has(line, "zexample: started, pid ")) pids.insert(line.substr(line.rfind(' ') + 1));
  ASSERT_EQ(pids.size(), 2u) << readAll(dir_ + "/procman.err");

  // A service that dies without removing its socket.
  pid_t dead = startExample(bin_, root_, "202");
  ASSERT_TRUE(waitForSocket("202"));
  int rc;
  // The leading newline ties the match to the start of a row. This also proves that 202 was listed
  // while alive, so its absence later comes from its death.
  EXPECT_TRUE(has(zcon("list", rc), "\n202      zexample          " + std::to_string(dead) + "\n"));
  // SIGKILL cannot be caught, so the program gets no chance to remove its socket file.
  kill(dead, SIGKILL);
  // Waits until the process is really gone; until then its listening socket could still accept the
  // probe and 202 would count as running.
  waitpid(dead, nullptr, 0);
  struct stat st;
  // If the file were gone, the leftover check below would have nothing to find.
  ASSERT_EQ(stat((root_ + "/ram/zlbus/202").c_str(), &st), 0);

  // A tool's client endpoint (a zcon waiting for notices) is no service.
  std::string watchErr = dir_ + "/watch.err";
  // --for 15 keeps the client alive during the listings and ends it without a signal from the
  // test; timeout is the backstop.
  std::string cmd = "OMBRELIX_ROOT='" + root_ + "' timeout 20 " + bin_ + "/zcon --for 15 200,1 watch notify >/dev/null 2>" +
                    watchErr + " &";
  ASSERT_EQ(system(cmd.c_str()), 0);
  for (int i = 0; i < 250 && !has(readAll(watchErr), "watching"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(has(readAll(watchErr), "watching")) << readAll(watchErr);

  std::string out = zcon("list", rc);
  EXPECT_EQ(rc, 0);
  std::istringstream rows(out);
  std::vector<std::string> services;
  std::getline(rows, line);
  EXPECT_EQ(line, "SERVICE  PROGRAM           PID");
  std::set<std::string> seenPids;
  while (std::getline(rows, line)) {
    std::istringstream row(line);
    std::string service, program, pid;
    row >> service >> program >> pid;
    services.push_back(service);
    EXPECT_EQ(program, "zexample") << line;
    seenPids.insert(pid);
  }
  // An exact list, so it checks the ascending order and also that neither 202 nor the waiting
  // client shows up.
  EXPECT_EQ(services, (std::vector<std::string>{"200", "201"})) << out;
  EXPECT_EQ(seenPids, pids) << out;
  // Must be read before the next zcon call, which overwrites the file behind zconErr().
  EXPECT_EQ(zconErr(), "zcon: 202: leftover socket, nothing listens\n");

  out = zcon("--json list", rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out.rfind("[{\"service\":200,\"program\":\"zexample\",\"pid\":", 0), 0u) << out;
  EXPECT_TRUE(has(out, "},{\"service\":201,\"program\":\"zexample\",\"pid\":")) << out;

  zcon("list 200", rc);
  EXPECT_EQ(rc, 2);
}

}  // namespace
