// The address entry and its prefix step, driven key by key on a panel that
// records what the entry asks of the controller.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "services/lcd/keypad.h"

namespace {

// Stands in for the controller: pushes and pops move borrowed pointers on a plain stack, whose top
// tells the tests which entry is showing. The panel deletes no screen. A pop does not run init on
// the screen it uncovers, and post returns 0 without running its callback.
class RecordingPanel : public lcd::Panel {
 public:
  void pushScreen(lcd::ScreenObject* page, int transition) override {
    page->setPanel(this);
    // Building happens once per screen object, while init runs on every push.
    if (!page->built()) {
      page->build();
      page->setBuilt();
    }
    stack.push_back(page);
    log.push_back("push " + std::to_string(transition));
    page->init();
  }
  void popScreen(int transition) override {
    if (!stack.empty()) stack.pop_back();
    log.push_back("pop " + std::to_string(transition));
  }
  void setRefresh(unsigned) override {}
  void enableTouch() override {}
  void disableTouch(bool) override {}
  int redraw() override { return 0; }
  lcd::TouchScreen& touch() override { return touch_; }
  bool readOnly() const override { return false; }
  void startTransition(lcd::Canvas*, lcd::Canvas*, int) override {}
  void dropPinScreen() override {}
  unsigned post(zl::message, unsigned, function<void(const zl::message&)>) override { return 0; }
  void cancelPost(unsigned) override {}
  void setFrameBackground(lcd::Color) override {}

  std::vector<lcd::ScreenObject*> stack;
  std::vector<std::string> log;

 private:
  lcd::TouchScreen touch_{nullptr};
};

// Key ids of the keypad: digits by label, OK 3, back 11.
uint32_t keyOf(char c) {
  // Ids run in rows of four with OK, 0 and back as the last column, so 4 to 6 keep their number, 1
  // to 3 sit one below and 7 to 9 one above: '7' is 8.
  switch (c) {
    case '1': return 0;
    case '2': return 1;
    case '3': return 2;
    case '4': return 4;
    case '5': return 5;
    case '6': return 6;
    case '0': return 7;
    case '7': return 8;
    case '8': return 9;
    case '9': return 10;
    case 'V': return 3;
    default: return 11;  // '<'
  }
}

// Runs the callbacks on the screen passed in, whichever one is on top of the stack. A missing
// button ends only this helper, because ASSERT returns from the function it stands in, and the
// calling test goes on.
void press(lcd::KeypadScreen& k, const std::string& keys) {
  for (char c : keys) {
    lcd::Button* b = k.button(keyOf(c));
    ASSERT_NE(b, nullptr);
    b->callback(*b);
  }
}

// ip is declared last, so panel and ended are ready before it and outlive it. Its callback
// captures this, so an Entry must not be copied or moved.
struct Entry {
  RecordingPanel panel;
  int ended = 0;
  lcd::EnterIP ip;
  explicit Entry(const char* initial)
      : ip([this](lcd::EnterIP&) { ++ended; }, 7, initial) {
    panel.pushScreen(&ip, 1);
  }
  lcd::EnterNumber* prefix() { return ip.prefixEntry(); }
};

TEST(EnterIP, DotsThenAddressThenPrefix) {
  Entry e("");
  EXPECT_EQ(std::string(e.ip.button(3)->label.c_str()), ".");
  // Key 3 types a dot until the text has three and confirms after that, so each V here is a dot
  // and the V of the next press is OK.
  press(e.ip, "10V0V0V1");
  EXPECT_EQ(std::string(e.ip.text().c_str()), "10.0.0.1");
  EXPECT_EQ(e.ip.dots(), 3u);
  EXPECT_EQ(std::string(e.ip.button(3)->label.c_str()), "V");
  press(e.ip, "V");
  ASSERT_NE(e.prefix(), nullptr);
  ASSERT_EQ(e.panel.stack.back(), e.prefix());
  // The address is compared in host order, 10 << 24 | 1, while mask() is in network order and
  // needs ntohl.
  EXPECT_EQ(e.ip.address(), 0x0A000001u);
  press(*e.prefix(), "24V");
  EXPECT_EQ(e.ended, 1);
  EXPECT_TRUE(e.ip.accepted());
  EXPECT_EQ(ntohl(e.ip.mask()), 0xFFFFFF00u);
  EXPECT_EQ(e.panel.stack.back(), &e.ip);
}

TEST(EnterIP, EditingStartsWithTheAddressAndItsPrefix) {
  Entry e("192.0.2.7/24");
  EXPECT_EQ(std::string(e.ip.text().c_str()), "192.0.2.7");
  press(e.ip, "V");
  ASSERT_NE(e.prefix(), nullptr);
  EXPECT_EQ(e.prefix()->value(), 24u);
  EXPECT_EQ(std::string(e.prefix()->text().c_str()), "24");
  press(*e.prefix(), "V");
  EXPECT_EQ(ntohl(e.ip.mask()), 0xFFFFFF00u);
}

TEST(EnterIP, PrefixLengths) {
  // The masks are in host order, and the 0 of a refused length is not checked.
  struct Case {
    const char* typed;
    bool accepted;
    uint32_t mask;
  } cases[] = {
      {"0V", true, 0},           {"1V", true, 0x80000000u},  {"31V", true, 0xFFFFFFFEu},
      {"32V", true, 0xFFFFFFFFu}, {"33V", false, 0},         {"99V", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Entry e("");
    press(e.ip, "10V0V0V1V");
    ASSERT_NE(e.prefix(), nullptr);
    press(*e.prefix(), c.typed);
    if (c.accepted) {
      EXPECT_EQ(e.ended, 1);
      EXPECT_TRUE(e.ip.accepted());
      EXPECT_EQ(ntohl(e.ip.mask()), c.mask);
      EXPECT_EQ(e.panel.stack.back(), &e.ip);
    } else {
      // A length above 32 ends nothing: the prefix entry stays on top with
      // its title saying why, and a valid length typed next is taken.
      EXPECT_EQ(e.ended, 0);
      EXPECT_FALSE(e.ip.accepted());
      EXPECT_EQ(e.panel.stack.back(), e.prefix());
      EXPECT_EQ(std::string(e.prefix()->title().c_str()), "invalid prefix");
      // The refused digits are gone, so the 16 typed next is not read as the tail of 3316.
      EXPECT_EQ(e.prefix()->count(), 0u);
      press(*e.prefix(), "16V");
      EXPECT_EQ(e.ended, 1);
      EXPECT_EQ(ntohl(e.ip.mask()), 0xFFFF0000u);
    }
  }
}

TEST(EnterIP, InvalidAddressAndCancels) {
  Entry e("");
  press(e.ip, "300V0V0V1V");
  EXPECT_EQ(e.prefix(), nullptr);
  EXPECT_EQ(std::string(e.ip.title().c_str()), "INVALID IP, TRY AGAIN");
  EXPECT_TRUE(e.ip.text().empty());
  // The count has to fall with the text: left at 3, it would make the first V of the next address
  // confirm instead of typing a dot.
  EXPECT_EQ(e.ip.dots(), 0u);
  press(e.ip, "1V2V3V4V");
  ASSERT_NE(e.prefix(), nullptr);
  // Back on the empty prefix entry returns to the address entry.
  press(*e.prefix(), "<");
  EXPECT_EQ(e.panel.stack.back(), &e.ip);
  EXPECT_EQ(e.ended, 0);
  // Back removes a dot too; on empty text it cancels.
  press(e.ip, "<<");
  EXPECT_EQ(e.ip.dots(), 2u);
  // The two presses before left "1.2.3"; five more empty it, and the sixth cancels.
  press(e.ip, "<<<<<<");
  EXPECT_EQ(e.ended, 1);
  EXPECT_FALSE(e.ip.accepted());
}

}  // namespace
