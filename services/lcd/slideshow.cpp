/*
 * Runs a timed show of six information slides, where slide n is drawn from tables_[n - 1]. Three
 * timers drive it: one repaints, one sends requests to other services, and one moves to the next
 * enabled slide. Replies and interface samples fill the table rows, and painting only reads them.
 * A "Loading..." text stands in until data for the first slide arrives; endLoading() then starts
 * that slide's time. stopAll() ends the timers, requests and listener, and serves both leave() and
 * the destructor.
 */
#include "services/lcd/slideshow.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/runner.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"
#include "services/lcd/interface_info.h"
#include "services/lcd/slide_table.h"

namespace lcd {

namespace {

const FontInfo& font(int id) {
  static FontInfo f2(2), f3(3), f7(7), f8(8);
  return id == 2 ? f2 : id == 3 ? f3 : id == 7 ? f7 : f8;
}

string printed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
string printed(const char* fmt, ...) {
  // Longer text is cut to 63 characters by vsnprintf.
  char b[64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(b, sizeof(b), fmt, ap);
  va_end(ap);
  return string(b);
}

string bytesText(uint64_t v) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (v < 1024) return printed("%llu B", static_cast<unsigned long long>(v));
  double d = double(v) / 1024;
  int u = 0;
  // Divides until the value is below 1024 or the units run out: 1536 gives "1.5 KiB", and anything
  // beyond TiB stays in TiB.
  while (d >= 1024 && u < 3) {
    d /= 1024;
    ++u;
  }
  return printed("%.1f %s", d, units[u]);
}

string durationText(uint32_t s) {
  string out;
  uint32_t parts[4] = {s / 86400, s / 3600 % 24, s / 60 % 60, s % 60};
  const char* units[4] = {"d", "h", "m", "s"};
  for (int i = 0; i < 4; ++i) {
    // Zero parts are left out, except that a duration of 0 still prints "0s". 90061 gives "1d 1h
    // 1m 1s" and 3600 gives just "1h".
    if (!parts[i] && !(i == 3 && out.empty())) continue;
    if (!out.empty()) out += " ";
    out += printed("%u%s", parts[i], units[i]);
  }
  return out;
}

// The value counts tenths of the unit: 123 with "V" gives "12.3 V".
string tenths(uint32_t v, const char* unit) { return printed("%u.%1u %s", v / 10, v % 10, unit); }

constexpr unsigned kNoPost = 0xffffffffu;

}  // namespace

Slideshow::Slideshow(SlideTable* slides, InterfaceInfo* interfaces)
    : ButtonScreen(5, 100), slides_(slides), ifaces_(interfaces) {
  font_ = &sharedFont(1);
}

Slideshow::~Slideshow() {
  stopAll();
  for (InfoTable* t : tables_) delete t;
}

void Slideshow::build() {
  makeCanvas(color(kMenuBackground));
  addBackButton();
  relayout();
  // The whole screen is the "Back" button: a tap anywhere closes the show.
  if (Button* b = button(0xFFFFFFFFu)) {
    b->x = 0;
    b->y = 0;
    b->width = 160;
    b->height = 128;
    // The old view was made for the button's former rectangle, so it is replaced by one over the
    // whole canvas.
    delete b->canvas;
    b->canvas = new CanvasView(canvas_, 0, 0, 160, 128);
  }
  for (int i = 0; i < 6; ++i)
    tables_[i] = i < 2 ? new InfoTable(&font(3), &font(8), 53) : new InfoTable(&font(2), &font(7), 80);
}

Slide* Slideshow::slide(uint32_t id) const { return static_cast<Slide*>(slides_->find(id)); }

// While loading, the search starts at the first entry itself, so the show waits on the first
// enabled slide. Later it starts after the current one: with slide 2 disabled, 1 is followed by 3.
// An empty table gives 0.
uint32_t Slideshow::nextEnabled() const {
  const vector<Object*>& all = slides_->objects();
  if (all.empty()) return 0;
  size_t start = 0;
  bool takeStart = loading_;
  if (!loading_) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i]->id() == current_) start = i;
  }
  // One round over the table; a table without an enabled slide keeps the
  // slide shown.
  for (size_t n = takeStart ? 0 : 1; n <= all.size(); ++n) {
    const Slide* s = static_cast<const Slide*>(all[(start + n) % all.size()]);
    if (!s->disabled) return s->id();
  }
  return current_;
}

void Slideshow::advance() {
  uint32_t next = nextEnabled();
  // Scrolling values restart only on a real change of slide; a lone enabled slide keeps scrolling
  // without a jump.
  if (next != current_ && next >= 1 && next <= 6) {
    InfoTable* t = tables_[next - 1];
    if (t) t->restartValueMarquees();
  }
  current_ = next;
  // The next paint() starts the timer for this slide.
  advanceArmed_ = false;
}

void Slideshow::init() {
  cout << "Controller: slideshow init" << endl;
  const vector<Object*>& all = slides_->objects();
  current_ = all.empty() ? 0 : all[0]->id();
  // Has to be set before advance(), which would otherwise skip past the first slide.
  loading_ = true;
  advanceArmed_ = true;
  rates_.clear();
  advance();
  if (!listening_) {
    listener_ = ifaces_->addSampleListener([this](InterfaceEntry*, const zl::message& s) { rateReport(s); });
    listening_ = true;
  }
  requestTick();
  canvas_->setBackground(color(kMenuBackground));
  redrawTick();
}

void Slideshow::stopAll() {
  zl::ThinRunner* r = zl::getRunner();
  r->removeTimer(advanceTimer_);
  r->removeTimer(redrawTimer_);
  r->removeTimer(requestTimer_);
  advanceTimer_ = redrawTimer_ = requestTimer_ = 0;
  // Open requests are cancelled because their callbacks hold `this` and a reference into posts_.
  for (unsigned& p : posts_) {
    if (p != kNoPost && panel_) panel_->cancelPost(p);
    p = kNoPost;
  }
  if (listening_) {
    ifaces_->removeSampleListener(listener_);
    listening_ = false;
  }
}

void Slideshow::leave() { stopAll(); }

void Slideshow::redrawTick() {
  // endLoading() also calls this directly, and without the removal a second chain of redraw timers
  // would run beside the first.
  zl::getRunner()->removeTimer(redrawTimer_);
  paint();
  redrawTimer_ = zl::getRunner()->addTimer(100, [this]() {
    redrawTimer_ = 0;
    redrawTick();
  });
}

void Slideshow::paint() {
  if (!canvas_) return;
  canvas_->clear();
  if (loading_) {
    canvas_->drawText("Loading...", color(kText), &font(8));
  } else if (current_ >= 1 && current_ <= 6) {
    tables_[current_ - 1]->drawTable(*canvas_, 0, 30, 160, 68);
    const Slide* s = slide(current_);
    if (s) {
      int x = 80 - Canvas::textWidth(s->label, font(7));
      canvas_->drawTextAt(s->label, color(kText), &font(7), 30, x > 0 ? x : 8);
    }
  }
  if (!advanceArmed_) {
    const Slide* s = slide(current_);
    // A slide time of 10 gives 1000. A time of 0 falls back to 100 below, and a slide missing from
    // the table counts as 10.
    unsigned period = (s ? s->time : 10) * 100;
    zl::getRunner()->removeTimer(advanceTimer_);
    advanceTimer_ = zl::getRunner()->addTimer(period ? period : 100, [this]() {
      advanceTimer_ = 0;
      advance();
    });
    advanceArmed_ = true;
  }
}

void Slideshow::request(uint32_t table, void (Slideshow::*done)(const zl::message&), unsigned& post) {
  // One request per slot at a time: the tick comes round again before a slow reply, and must not
  // overwrite the id needed to cancel it. The callback frees the slot through the reference, so
  // `post` has to be a member and not a local.
  if (post != kNoPost) return;
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{24, table});
  req.set(SYS_CMD, uint32_t(CMD_GET));
  post = panel_->post(req, 100, [this, done, &post](const zl::message& reply) {
    post = kNoPost;
    (this->*done)(reply);
  });
}

void Slideshow::requestTick() {
  zl::getRunner()->removeTimer(requestTimer_);
  uint32_t next = nextEnabled();
  // Data is fetched for the slide shown and for the one after it, so the next slide already has
  // rows when it appears.
  auto either = [&](uint32_t id) { return current_ == id || next == id; };
  if (either(3) || either(4)) {
    request(1, &Slideshow::identityReply, posts_[0]);
    request(2, &Slideshow::resourcesReply, posts_[1]);
  }
  if (either(5)) request(14, &Slideshow::healthReply, posts_[2]);
  if (either(6)) request(0, &Slideshow::clockReply, posts_[3]);
  requestTimer_ = zl::getRunner()->addTimer(100, [this]() {
    requestTimer_ = 0;
    requestTick();
  });
}

void Slideshow::endLoading() {
  // The timer started while loading is dropped, so the first slide gets its full time from the
  // moment its data is there.
  zl::getRunner()->removeTimer(advanceTimer_);
  advanceTimer_ = 0;
  loading_ = false;
  advanceArmed_ = false;
  redrawTick();
}

void Slideshow::identityReply(const zl::message& r) { identity_ = r.get(zl::string_id(12), string()); }

// Fills slides 3 and 4 from one reply; fields that are absent read as 0 or empty. The identity
// comes from a separate request, so its row shows the one received last.
void Slideshow::resourcesReply(const zl::message& r) {
  uint32_t uptime = r.get(zl::u32_id(1), 0u);
  uint32_t memory = r.get(zl::u32_id(3), 0u);
  uint32_t cpu = r.get(zl::u32_id(9), 0u);
  uint32_t storage = r.get(zl::u32_id(11), 0u);
  InfoTable* res = tables_[2];
  // Widened before multiplying, since 4194304 * 1024 (shown as "4.0 GiB") does not fit in 32 bits.
  res->setRow("Storage", bytesText(uint64_t(storage) * 1024));
  res->setRow("CPU", printed("%u %%", cpu));
  res->setRow("Memory", bytesText(uint64_t(memory) * 1024));
  InfoTable* sys = tables_[3];
  sys->setRow("Uptime", durationText(uptime));
  sys->setRow("Ombrelix", string("v") + r.get(zl::string_id(22), string()));
  sys->setRow("Model", r.get(zl::string_id(25), string()));
  sys->setRow("Identity", identity_);
  if (loading_ && (current_ == 3 || current_ == 4)) endLoading();
}

// Rows depend on the device: some need a bit in `present`, others just need their field in the
// reply. A row that is not set here keeps what it had.
void Slideshow::healthReply(const zl::message& r) {
  InfoTable* t = tables_[4];
  uint32_t present = r.get(zl::u32_id(15), 0u);
  auto tenthsRow = [&](const char* key, unsigned field, const char* unit) {
    if (const uint32_t* v = r.find(zl::u32_id(field))) t->setRow(key, tenths(*v, unit));
  };
  auto degrees = [&](const char* key, unsigned field) {
    // Read as signed, so 0xfffffffb prints as "-5 C".
    if (const uint32_t* v = r.find(zl::u32_id(field))) t->setRow(key, printed("%d C", int32_t(*v)));
  };
  if (present & 0x4) {
    tenthsRow("Voltage", 13, "V");
    tenthsRow("Voltage1", 7201, "V");
    tenthsRow("Voltage2", 7202, "V");
  }
  if (present & 0x80)
    if (const uint32_t* v = r.find(zl::u32_id(18))) t->setRow("Current", printed("%u mA", *v));
  tenthsRow("Current1", 7301, "A");
  tenthsRow("Current2", 7302, "A");
  if (present & 0x2) {
    t->setRow("Fan", printed("%u RPM", r.get(zl::u32_id(7001), 0u)));
    if (const uint32_t* v = r.find(zl::u32_id(7002))) t->setRow("Fan2", printed("%u RPM", *v));
  }
  if (present & 0x8) degrees("Temp", 14);
  if (present & 0x10) degrees("CPU Temp", 17);
  degrees("Temp1", 7101);
  degrees("Temp2", 7102);
  if (present & 0x20) t->setRow("Power", tenths(r.get(zl::u32_id(16), 0u), "W"));
  if (loading_ && current_ == 5) endLoading();
}

void Slideshow::clockReply(const zl::message& r) {
  uint32_t tod = r.get(zl::u32_id(30), 0u);
  time_t date = time_t(r.get(zl::u32_id(31), 0u));
  InfoTable* t = tables_[5];
  // The time of day is in seconds: 3661 gives "01:01:01".
  t->setRow("Time", printed("%02u:%02u:%02u", tod / 3600 % 24, tod / 60 % 60, tod % 60));
  struct tm tm;
  // The date is split as UTC, so no local time zone shifts the day; 0 gives 01/01/1970.
  gmtime_r(&date, &tm);
  char b[32];
  strftime(b, sizeof(b), "%d/%m/%Y", &tm);
  t->setRow("Date", string(b));
  if (loading_ && current_ == 6) endLoading();
}

unsigned Slideshow::interfaceCount() const { return ifaces_->sampledCount(); }

void Slideshow::rateReport(const zl::message& report) {
  // The tables exist only after build().
  if (!tables_[0]) return;
  bool updated = rates_.add(report, interfaceCount(), loading_);
  tables_[0]->setRow("Rx", formatBitRate(rates_.rxBps()));
  tables_[0]->setRow("Tx", formatBitRate(rates_.txBps()));
  tables_[1]->setRow("Rx", formatPacketRate(rates_.rxPps()));
  tables_[1]->setRow("Tx", formatPacketRate(rates_.txPps()));
  // Loading ends for the two rate slides only when add() returns true, so a sample alone may not
  // be enough.
  if (updated && loading_ && (current_ == 1 || current_ == 2)) endLoading();
}

}  // namespace lcd
