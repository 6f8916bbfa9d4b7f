// Shared fixture of the table tests: a temporary runtime root, a looper,
// the table under test registered as handler 1 and a subscriber (handler 2)
// that records the change notices it receives.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace tabletest {

const zl::string_id kName(1);
const zl::u32_id kValue(2);

inline zl::message fields(const char* name, unsigned value) {
  zl::message m;
  m.set(kName, name);
  m.set(kValue, value);
  return m;
}

inline zl::message withId(zl::message m, unsigned id) {
  m.set(STD_ID, id);
  return m;
}

class Sink : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == CMD_NOTIFY) notices.push_back(req);
    return zl::message();
  }
  std::vector<zl::message> notices;
};

class TableFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qbox_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_SERVICE", "4001", 1);
    setenv("ZL_NOLEAVE", "1", 1);
    looper_ = new zl::Looper();
    looper_->addHandler(2, &sink_);
  }
  void TearDown() override {
    looper_->removeHandler(2);
    delete looper_;
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Registers the table as handler 1 and subscribes the sink to it.
  void attach(zl::Handler* table) {
    looper_->addHandler(1, table);
    sink_.subscribe(vector<unsigned>{looper_->service(), 1}, CMD_NOTIFY);
    pump();
    sink_.notices.clear();
  }
  void detach() { looper_->removeHandler(1); }
  void pump() {
    for (int i = 0; i < 20; ++i) looper_->runner().runOnce(5);
  }
  // The notices received since the last call, each its STD_LIST.
  std::vector<std::vector<zl::message>> takeNotices() {
    pump();
    std::vector<std::vector<zl::message>> out;
    for (const zl::message& n : sink_.notices) {
      std::vector<zl::message> list;
      if (const vector<zl::message>* l = n.find(STD_LIST))
        for (const zl::message& m : *l) list.push_back(m);
      out.push_back(list);
    }
    sink_.notices.clear();
    return out;
  }

  std::string root_;
  zl::Looper* looper_ = nullptr;
  Sink sink_;
};

}  // namespace tabletest
