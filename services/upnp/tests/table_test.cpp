// The settings record of the interface table in this process: every
// CMD_SET sends its undo record (with the old values), even when nothing
// changes, and only a real change reaches the program.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/upnp/tables.h"
#include "tests/support/netns.h"

namespace {

// Runs an interface table on a message loop inside the test process and feeds it set requests
// directly through cmdSet. The undo path names this service's own number and handler 9, so the
// records the table sends arrive at the Undos handler once pump() runs the loop. The onSettings
// callback collects each reported change, which lets the test compare undo records and real
// changes step by step.
const unsigned kSelf = 218;

class Undos : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == CMD_UNDO_RECORD) got.push_back(req);
    return zl::message();
  }
  std::vector<zl::message> got;
};

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/upnp-table-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    setenv("ZL_SERVICE", std::to_string(kSelf).c_str(), 1);
    loop_ = new zl::Looper;
    table_ = new upnp::InterfaceTable;
    loop_->addHandler(0, table_);
    loop_->addHandler(9, &undos_);
    TableBase::setUndoPath(vector<unsigned>{kSelf, 9});
    table_->init();
    // Besides noting the change, the callback hands the settings to the table, whose settings()
    // the test reads after each step.
    table_->onSettings = [this](const upnp::UpnpSettings& s) {
      changes_.push_back(s);
      table_->setSettings(s);
    };
  }
  void TearDown() override {
    // The undo path is static in TableBase, so it would otherwise outlast this fixture and carry
    // over to later tests in the process.
    TableBase::setUndoPath(vector<unsigned>());
    delete table_;
    delete loop_;
    netns::runWait({"/bin/rm", "-rf", root_});
  }
  // `undos` is the total since the start, as `got` is never cleared. After three seconds this
  // returns without failing, so the caller must check the count itself.
  void pump(size_t undos) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (undos_.got.size() < undos && std::chrono::steady_clock::now() < end) loop_->runner().runOnce(10);
  }

  std::string root_;
  zl::Looper* loop_ = nullptr;
  upnp::InterfaceTable* table_ = nullptr;
  Undos undos_;
  std::vector<upnp::UpnpSettings> changes_;
};

TEST_F(TableTest, EverySetSendsItsUndo) {
  const zl::bool_id enabled(1), dummy(3);
  struct Step {
    const char* name;
    int enabledValue;  // -1: absent
    int dummyValue;
    bool changes;
  };
  // The second step repeats the starting values, off and true. Only the third and fifth steps
  // alter one, so changes_ ends at 2 after five undo records.
  const Step steps[] = {
      {"nothing given", -1, -1, false},
      {"the same values", 0, 1, false},
      {"switched on", 1, -1, true},
      {"on again", 1, -1, false},
      {"placeholder off", -1, 0, true},
  };
  size_t changes = 0;
  bool wasEnabled = false, wasDummy = true;
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.name);
    zl::message req;
    if (s.enabledValue >= 0) req.set(enabled, s.enabledValue == 1);
    if (s.dummyValue >= 0) req.set(dummy, s.dummyValue == 1);
    zl::message reply = table_->cmdSet(req);
    EXPECT_TRUE(reply.empty());
    pump(i + 1);
    ASSERT_EQ(undos_.got.size(), i + 1);
    const zl::message& rec = undos_.got.back();
    EXPECT_EQ(std::string(rec.get(UNDO_TEXT, string()).c_str()), "upnp config changed");
    zl::message inverse = rec.get(UNDO_COMMAND, zl::message());
    EXPECT_EQ(inverse.get(SYS_CMD, 0u), uint32_t(CMD_SET));
    // The fallback is the opposite of the expected value, so a field missing from the undo record
    // fails the check.
    EXPECT_EQ(inverse.get(enabled, !wasEnabled), wasEnabled) << "the old values";
    EXPECT_EQ(inverse.get(dummy, !wasDummy), wasDummy);
    if (s.changes) ++changes;
    EXPECT_EQ(changes_.size(), changes);
    wasEnabled = table_->settings().enabled;
    wasDummy = table_->settings().showDummyMapping;
  }
  EXPECT_TRUE(table_->settings().enabled);
  EXPECT_FALSE(table_->settings().showDummyMapping);
}

}  // namespace
