/*
 * Runs a job in the system service and shows its progress as text. init posts the start request,
 * started arms a timer, and poll and polled then alternate until a reply carries STD_FINAL. The
 * next timer is armed only after a reply, so at most one of timer_ and post_ is pending. finish
 * ends the chain and turns the whole screen into a back button.
 */
#include "services/lcd/support_file.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/runner.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"

namespace lcd {

namespace {

const char* const kCreating = "Creating diagout.dqv...";
constexpr unsigned kPollTicks = 1000;

zl::message jobRequest(uint32_t cmd) {
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>{24, 25});
  m.set(SYS_CMD, cmd);
  return m;
}

}  // namespace

SupportFile::SupportFile() : ButtonScreen(0, 0) { font_ = &sharedFont(1); }

SupportFile::~SupportFile() { stop(); }

// The pending callbacks capture this, so both must be withdrawn before the object goes away or
// init starts a new chain.
void SupportFile::stop() {
  zl::getRunner()->removeTimer(timer_);
  timer_ = 0;
  if (post_ != 0xffffffffu && panel_) panel_->cancelPost(post_);
  post_ = 0xffffffffu;
}

void SupportFile::build() { makeCanvas(color(kMenuBackground)); }

void SupportFile::show(const string& text) {
  canvas_->clear();
  canvas_->drawText(text, color(kText), font_);
}

void SupportFile::init() {
  cout << "Controller: Diagout init" << endl;
  stop();
  removeButtons();
  // removeButtons has just taken the buttons away, so a remembered one must not be used.
  hovered_ = nullptr;
  show(kCreating);
  post_ = panel_->post(jobRequest(CMD_START), 6000, [this](const zl::message& r) { started(r); });
}

void SupportFile::finish(const string& text) {
  show(text);
  // The screen has no redraw period: the answer is drawn at once.
  panel_->redraw();
  // The whole screen is the way back.
  addButton(0xFFFFFFFFu, "", [this](Button&) { panel_->popScreen(3); }, 0, 160, false, false);
  if (Button* b = button(0xFFFFFFFFu)) {
    b->y = 0;
    b->height = 128;
    delete b->canvas;
    b->canvas = nullptr;
  }
}

void SupportFile::started(const zl::message& reply) {
  // The post has been answered; forgetting it keeps stop from cancelling it later.
  post_ = 0xffffffffu;
  if (zl::isError(reply)) {
    finish(string(kCreating) + "\n" + reply.get(SYS_ERRSTR, string()) + "\nTap to go back!");
    return;
  }
  timer_ = zl::getRunner()->addTimer(kPollTicks, [this]() {
    timer_ = 0;
    poll();
  });
}

void SupportFile::poll() {
  post_ = panel_->post(jobRequest(CMD_POLL), 6000, [this](const zl::message& r) { polled(r); });
}

void SupportFile::polled(const zl::message& reply) {
  post_ = 0xffffffffu;
  // Unlike a failed start, an error here does not end the screen: it counts as not done yet and
  // the poll is repeated.
  if (!zl::isError(reply) && reply.get(STD_FINAL, false)) {
    finish(string(kCreating) + " Done!\nTap to go back!");
    return;
  }
  timer_ = zl::getRunner()->addTimer(kPollTicks, [this]() {
    timer_ = 0;
    poll();
  });
}

}  // namespace lcd
