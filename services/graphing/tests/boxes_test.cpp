// The box tables: a ConfBox record makes the DataBox records it lists, adds
// that repeat another record's u32 1 and 2 are refused, removals too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"
#include "services/graphing/boxes.h"

using namespace graphing;

namespace {

const zl::u32_id F1(1), F2(2);
const zl::u32_array_id BOXES(4);

// An empty `ids` leaves key 4 out of the message altogether instead of sending an empty list.
zl::message box(uint32_t f1, uint32_t f2, vector<uint32_t> ids = {}) {
  zl::message m;
  m.set(F1, f1);
  m.set(F2, f2);
  if (!ids.empty()) m.set(BOXES, ids);
  return m;
}

class Boxes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/graphing-boxes-XXXXXX";
    // mkdtemp writes the chosen name back into its argument, so `tmpl` has to be a writable array.
    // The root is set here, before a test body builds its tables, so each test starts with a fresh
    // directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0); }
  std::string root_;
};

// The cases share one table and run in order, so each verdict depends on the records added before
// it. -1 with f2 2 is refused because {5, 2} is there, while -1 with f2 3 goes in because no
// record has f2 3.
TEST_F(Boxes, AddsAreCheckedAndDataBoxesMade) {
  const uint32_t ANY1 = 0xffffffffu;
  struct Case {
    const char* what;
    uint32_t f1, f2;
    uint32_t err;  // 0 = added
  } cases[] = {
      {"first", 5, 1, 0},
      {"same f1 and f2", 5, 1, ERR_EXISTS},
      {"other f2", 5, 2, 0},
      {"other f1", 6, 1, 0},
      {"f2 of 4 matches any f2", 5, 4, ERR_EXISTS},
      {"f1 of -1 matches any f1", ANY1, 2, ERR_EXISTS},
      {"f1 of -1 with an unused f2", ANY1, 3, 0},
  };
  // `conf` is given `data` and so is declared after it, to be destroyed first.
  DataBox data;
  data.init();
  ConfBox conf(data);
  conf.init();
  for (const Case& c : cases) {
    zl::message r = conf.cmdAddObj(box(c.f1, c.f2));
    EXPECT_EQ(zl::getErrno(r), c.err) << c.what;
    if (c.err) {
      // A refusal carries only the error number, with no text.
      EXPECT_EQ(zl::getError(r), "") << c.what;
    }
  }
  zl::message rm;
  rm.set(STD_ID, 1u);
  EXPECT_EQ(zl::getErrno(conf.cmdRemoveObj(rm)), ERR_NOTIMP);

  // Listed data boxes: -1 gets a new id, an unknown id is made under it.
  zl::message r = conf.cmdAddObj(box(9, 9, {0xffffffffu, 40}));
  unsigned id = r.get(STD_ID, 0u);
  ASSERT_NE(id, 0u);
  zl::message got;
  got.set(STD_ID, id);
  std::vector<uint32_t> ids;
  for (uint32_t x : conf.cmdGetObj(got).get(BOXES, vector<uint32_t>())) ids.push_back(x);
  // No earlier case listed data boxes, so -1 becomes id 1, while 40 stays as given.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 40}));
  EXPECT_TRUE(data.find(1) && data.find(40));
}

TEST_F(Boxes, StoredRecordWithoutNameOrDataBoxes) {
  {
    // The record is flushed before either table exists, so conf.init() finds it under id 3.
    zl::Store s("/zelu/store/graphing/conf/boxes");
    s.set(3, box(1, 1, {7}));
    s.flush();
  }
  DataBox data;
  data.init();
  ConfBox conf(data);
  conf.init();
  zl::message q;
  q.set(STD_ID, 3u);
  EXPECT_EQ(conf.cmdGetObj(q).get(STD_NAME, string()), "uncnown");
  // Box 7 was only listed, never stored itself, so loading the ConfBox record must have made it.
  EXPECT_NE(data.find(7), nullptr);
}

}  // namespace
