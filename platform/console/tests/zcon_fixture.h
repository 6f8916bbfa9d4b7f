// The real zcon against real zexample services started by procman on a
// temporary runtime root.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include "tests/support/shell.h"

// A file that cannot be opened gives an empty string, so tests can poll for one that does not
// exist yet.
inline std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// SetUp makes a fresh directory, starts procman as a child and returns once each listed service
// has its socket; TearDown stops procman and deletes the directory. Tests then talk to the
// services through zcon().
class ZconE2E : public ::testing::Test {
 protected:
  // procman's list: "name service [args]" lines; SetUp waits for each socket.
  virtual std::string programs() { return "zexample 200 12\n"; }

  void SetUp() override {
    char tmpl[] = "/tmp/zcon_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    // OMB_BUILD_DIR has to be set in the environment of the test run.
    bin_ = std::string(getenv("OMB_BUILD_DIR")) + "/bin";
    std::string list = programs();
    // The temporary stream is closed at the end of the statement, so the list is complete before
    // procman starts.
    std::ofstream(dir_ + "/list") << list;
    pid_ = fork();
    if (pid_ == 0) {
      freopen((dir_ + "/procman.err").c_str(), "w", stderr);
      execl((bin_ + "/procman").c_str(), "procman", "--root", root_.c_str(), "--bin", bin_.c_str(),
            (dir_ + "/list").c_str(), (char*)nullptr);
      _exit(127);
    }
    std::istringstream lines(list);
    std::string name, service, rest;
    while (lines >> name >> service) {
      // Drops the arguments: "zexample 200 12" leaves service 200 and skips the 12.
      std::getline(lines, rest);
      ASSERT_TRUE(waitForSocket(service)) << readAll(dir_ + "/procman.err");
    }
  }
  void TearDown() override {
    // Also skips a failed fork: kill with pid -1 would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Allows up to 8 s for an orderly end after SIGTERM.
      for (int i = 0; i < 400 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, WNOHANG);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  bool waitForSocket(const std::string& service) {
    std::string sock = root_ + "/ram/zlbus/" + service;
    struct stat st;
    for (int i = 0; i < 250 && stat(sock.c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Decides after the loop, so a socket that appears during the last sleep still counts.
    return stat(sock.c_str(), &st) == 0;
  }
  // Runs zcon with `args` (shell words); stdout, and the exit code in rc.
  // Its standard error is in zconErr().
  std::string zcon(const std::string& args, int& rc) {
    // args is left unquoted so that the shell splits it and honours quotes inside it. Each run
    // overwrites zcon.err, and timeout ends a zcon that hangs after 20 s.
    std::string cmd = "OMBRELIX_ROOT='" + root_ + "' timeout 20 " + bin_ + "/zcon " + args + " 2>" + dir_ + "/zcon.err";
    return testsupport::shellOutput(cmd, &rc);
  }
  std::string zconErr() { return readAll(dir_ + "/zcon.err"); }

  std::string dir_, root_, bin_;
  pid_t pid_ = 0;
};
