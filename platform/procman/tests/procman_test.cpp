// procman end to end: the real program supervising small shell-script
// programs under a temporary runtime root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

bool waitFor(const std::function<bool()>& cond, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

class Procman : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/procman_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    bin_ = dir_ + "/bin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    // Records "pid service noleave root args..." of every start, then waits.
    script("sleeper",
           "echo \"$$ $ZL_SERVICE $ZL_NOLEAVE $OMBRELIX_ROOT $*\" >> \"$OMBRELIX_ROOT/starts-$(basename $0)\"\n"
           "exec sleep 1000\n");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (pid_t p : extraPids_) kill(p, SIGKILL);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  void script(const std::string& name, const std::string& body) {
    std::string path = bin_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
  }

  void start(const std::string& list, std::vector<std::string> extra = {}) {
    std::string listPath = dir_ + "/system.list";
    std::ofstream(listPath) << list;
    std::string exe = std::string(getenv("OMB_BUILD_DIR")) + "/bin/procman";
    std::vector<std::string> args = {exe, "--root", root_, "--bin", bin_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(listPath);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/procman.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  std::string log() { return readAll(dir_ + "/procman.err"); }
  std::vector<std::string> starts(const std::string& prog) { return lines(readAll(root_ + "/starts-" + prog)); }
  pid_t startPid(const std::string& prog, size_t i) {
    auto s = starts(prog);
    return i < s.size() ? pid_t(atoi(s[i].c_str())) : 0;
  }
  // Waits for procman to end; its exit status or -1.
  int waitExit(int ms) {
    int status = 0;
    bool done = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
    if (!done) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string dir_, root_, bin_;
  pid_t pid_ = 0;
  std::vector<pid_t> extraPids_;
};

TEST_F(Procman, StartsWithRootServiceAndArgumentsAndRestartsWithBackoff) {
  start("# comment\n\n  sleeper 200 one \"two words\" \n");
  ASSERT_TRUE(waitFor([&] { return starts("sleeper").size() == 1; }, 5000)) << log();
  // Idle leaving is off: nothing would start the program again on demand.
  EXPECT_EQ(starts("sleeper")[0], std::to_string(startPid("sleeper", 0)) + " 200 1 " + root_ + " one two words");

  // Killed: started again after the first delay, 1 s.
  pid_t first = startPid("sleeper", 0);
  auto killedAt = Clock::now();
  kill(first, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return starts("sleeper").size() == 2; }, 5000)) << log();
  auto gap = Clock::now() - killedAt;
  EXPECT_GE(gap, std::chrono::milliseconds(900));
  EXPECT_NE(log().find("procman: sleeper: killed by signal 9, restarting in 1 s\n"), std::string::npos) << log();
  extraPids_.push_back(first);

  // Killed again at once: the delay doubles.
  pid_t second = startPid("sleeper", 1);
  killedAt = Clock::now();
  kill(second, SIGTERM);
  ASSERT_TRUE(waitFor([&] { return starts("sleeper").size() == 3; }, 6000)) << log();
  EXPECT_GE(Clock::now() - killedAt, std::chrono::milliseconds(1900));
  EXPECT_NE(log().find("procman: sleeper: killed by signal 15, restarting in 2 s\n"), std::string::npos) << log();
  EXPECT_TRUE(alive(startPid("sleeper", 2)));
}

TEST_F(Procman, BackoffIsCappedAndResetAfterAStableRun) {
  script("quitter", "echo \"$$ [$ZL_SERVICE]\" >> \"$OMBRELIX_ROOT/starts-quitter\"\nexit 3\n");
  setenv("ZL_SERVICE", "99", 1);  // procman's own must not leak into a "-" program
  start("quitter -\nsleeper 7\n", {"--backoff", "100:400:700"});
  // quitter ends at once every time: 100, 200, 400, 400 ms.
  ASSERT_TRUE(waitFor([&] { return starts("quitter").size() >= 5; }, 5000)) << log();
  std::string l = log();
  size_t a = l.find("quitter: exited with status 3, restarting in 100 ms");
  size_t b = l.find("quitter: exited with status 3, restarting in 200 ms");
  size_t c = l.find("quitter: exited with status 3, restarting in 400 ms");
  ASSERT_NE(a, std::string::npos) << l;
  ASSERT_NE(b, std::string::npos) << l;
  ASSERT_NE(c, std::string::npos) << l;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(l.find("restarting in 800 ms"), std::string::npos) << l;

  // sleeper ran longer than 700 ms: its first restart delay is the first one.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  kill(startPid("sleeper", 0), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return starts("sleeper").size() == 2; }, 3000)) << log();
  EXPECT_NE(log().find("sleeper: killed by signal 9, restarting in 100 ms"), std::string::npos) << log();
  unsetenv("ZL_SERVICE");
  EXPECT_NE(starts("quitter")[0].find(" []"), std::string::npos) << starts("quitter")[0];
  EXPECT_NE(starts("sleeper")[0].find(" 7 "), std::string::npos) << starts("sleeper")[0];
}

TEST_F(Procman, StopSignalReachesEveryChildAndProcmanWaitsForThem) {
  // polite leaves a moment after SIGTERM; stubborn ignores it and needs SIGKILL.
  script("polite",
         "trap 'sleep 0.3; echo bye > \"$OMBRELIX_ROOT/polite-bye\"; exit 0' TERM\n"
         "echo $$ >> \"$OMBRELIX_ROOT/starts-polite\"\n"
         "while true; do sleep 0.05; done\n");
  script("stubborn",
         "trap '' TERM\n"
         "echo $$ >> \"$OMBRELIX_ROOT/starts-stubborn\"\n"
         "while true; do sleep 0.05; done\n");
  start("polite 201\nstubborn 202\nsleeper -\n", {"--grace", "100:1500"});
  ASSERT_TRUE(waitFor([&] { return starts("polite").size() == 1 && starts("stubborn").size() == 1 &&
                                   starts("sleeper").size() == 1; }, 5000)) << log();
  pid_t polite = startPid("polite", 0), stubborn = startPid("stubborn", 0), sleeper = startPid("sleeper", 0);

  auto t0 = Clock::now();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int rc = waitExit(8000);
  ASSERT_EQ(rc, 0) << log();
  // procman returned only after the slowest child, killed at 1.5 s.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1400));
  EXPECT_FALSE(alive(polite));
  EXPECT_FALSE(alive(stubborn));
  EXPECT_FALSE(alive(sleeper));
  EXPECT_EQ(readAll(root_ + "/polite-bye"), "bye\n");
  std::string l = log();
  EXPECT_NE(l.find("stubborn: still running, sending SIGKILL"), std::string::npos) << l;
  EXPECT_NE(l.find("polite: exited with status 0"), std::string::npos) << l;
  EXPECT_NE(l.find("all programs ended"), std::string::npos) << l;
  // No restarts while stopping.
  EXPECT_EQ(starts("polite").size(), 1u);
  EXPECT_EQ(starts("stubborn").size(), 1u);
}

TEST_F(Procman, BusServicesLeaveThroughTheShutdownCommand) {
  // zexample (service 200) gets the bus command and returns from its loop:
  // status 0, and its bus socket is removed on the way out, which a signal
  // death would leave behind. The sleeper has no bus service: SIGTERM.
  std::string exe = std::string(getenv("OMB_BUILD_DIR")) + "/bin/zexample";
  ASSERT_EQ(symlink(exe.c_str(), (bin_ + "/zexample").c_str()), 0);
  start("zexample 200\nsleeper -\n", {"--grace", "3000:6000"});
  std::string sock = root_ + "/ram/zlbus/200";
  struct stat st;
  ASSERT_TRUE(waitFor([&] { return stat(sock.c_str(), &st) == 0 && starts("sleeper").size() == 1; }, 5000))
      << log();
  pid_t sleeper = startPid("sleeper", 0);

  auto t0 = Clock::now();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_EQ(waitExit(8000), 0) << log();
  // Well before the 3 s after which SIGTERM would follow the bus command.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  std::string l = log();
  EXPECT_NE(l.find("zexample: exited with status 0"), std::string::npos) << l;
  EXPECT_EQ(l.find("zexample: still running"), std::string::npos) << l;
  EXPECT_NE(l.find("sleeper: killed by signal 15"), std::string::npos) << l;
  EXPECT_FALSE(alive(sleeper));
  EXPECT_NE(stat(sock.c_str(), &st), 0) << "zexample left without its exit path";
  // procman's own client endpoint is gone too.
  std::string cmd = "ls -A '" + root_ + "/ram/zlbus' > '" + dir_ + "/left' 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(readAll(dir_ + "/left"), "");
}

TEST_F(Procman, ABusCommandThatReachesNobodyFallsBackToSigterm) {
  // Service 201 has no bus socket (a shell script): it gets SIGTERM at once,
  // not after the 3 s grace.
  script("plain",
         "trap 'echo bye > \"$OMBRELIX_ROOT/plain-bye\"; exit 0' TERM\n"
         "echo $$ >> \"$OMBRELIX_ROOT/starts-plain\"\n"
         "while true; do sleep 0.05; done\n");
  start("plain 201\n", {"--grace", "3000:6000"});
  ASSERT_TRUE(waitFor([&] { return starts("plain").size() == 1; }, 5000)) << log();
  auto t0 = Clock::now();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_EQ(waitExit(8000), 0) << log();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500)) << log();
  EXPECT_EQ(readAll(root_ + "/plain-bye"), "bye\n");
}

TEST_F(Procman, SkipsMissingProgramsReportsBadLinesAndStopsOnSigint) {
  start("absent 5\nsleeper\nsleeper 12x\nsleeper 9 \"open\n../sleeper 3\nsleeper 0x10\n");
  ASSERT_TRUE(waitFor([&] { return starts("sleeper").size() == 1; }, 5000)) << log();
  EXPECT_NE(starts("sleeper")[0].find(" 16 "), std::string::npos);
  std::string l = log();
  EXPECT_NE(l.find("absent: not found in " + bin_ + ", not started"), std::string::npos) << l;
  EXPECT_NE(l.find("line 2: expected: name service [args...]"), std::string::npos) << l;
  EXPECT_NE(l.find("line 3: bad service number"), std::string::npos) << l;
  EXPECT_NE(l.find("line 4: unterminated quote"), std::string::npos) << l;
  EXPECT_NE(l.find("line 5: program name must be a plain file name"), std::string::npos) << l;
  pid_t child = startPid("sleeper", 0);
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  EXPECT_EQ(waitExit(8000), 0) << log();
  EXPECT_FALSE(alive(child));
}

// A "wait" line holds the programs below it until those above it with a
// service number have their bus socket; one that never gets there holds
// them for 10 s at most.
TEST_F(Procman, ProgramsBelowAWaitLineStartOnceThoseAboveAreOnTheBus) {
  // Binds its bus socket (a file will do) half a second after it starts.
  script("late", "sleep 0.5\nmkdir -p \"$OMBRELIX_ROOT/ram/zlbus\"\n: > \"$OMBRELIX_ROOT/ram/zlbus/$ZL_SERVICE\"\n"
                 "exec sleep 1000\n");
  // Records which sockets there were when it started.
  script("after", "ls \"$OMBRELIX_ROOT/ram/zlbus\" 2>/dev/null | tr '\\n' ' ' >> \"$OMBRELIX_ROOT/seen-$1\"\n"
                  "echo >> \"$OMBRELIX_ROOT/seen-$1\"\nexec sleep 1000\n");
  script("never", "exec sleep 1000\n");
  auto began = Clock::now();
  start("late 150\nsleeper -\nwait\nafter 151 first\nnever 152\n  wait  \nafter - second\n");
  ASSERT_TRUE(waitFor([&] { return !readAll(root_ + "/seen-first").empty(); }, 5000)) << log();
  EXPECT_EQ(readAll(root_ + "/seen-first"), "150 \n");
  // 152 never binds: the last program starts once its 10 s are up.
  ASSERT_TRUE(waitFor([&] { return !readAll(root_ + "/seen-second").empty(); }, 20000)) << log();
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(10000));
  EXPECT_NE(log().find("not every program above wait line 2 is on the bus after 10000 ms"), std::string::npos)
      << log();
  EXPECT_EQ(log().find("line 3"), std::string::npos) << log();
  kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(10000), 0) << log();
}

TEST_F(Procman, WithNothingToStartWaitsForTheStopSignal) {
  start("# nothing yet\n");
  ASSERT_TRUE(waitFor([&] { return log().find("no program to start") != std::string::npos; }, 5000));
  EXPECT_EQ(waitExit(300), -1);
  kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(5000), 0) << log();
}

TEST_F(Procman, BadCommandLineIsAUsageError) {
  std::string exe = std::string(getenv("OMB_BUILD_DIR")) + "/bin/procman";
  std::string cmd = exe + " --root " + root_ + " 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(system(cmd.c_str())), 2);
  cmd = exe + " --root " + root_ + " --bin " + bin_ + " " + dir_ + "/missing.list 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(system(cmd.c_str())), 1);
}

}  // namespace
