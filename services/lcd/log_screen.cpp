/*
 * Shows recent log lines as small tables stacked on one canvas, highest id first. Lines from the
 * posted request and lines notified later both pass through addEntry, then fit sizes the canvas
 * and paint redraws it. The running height in total_ must follow each table added or recycled,
 * since fit relies on it. Entries own their tables, and a self-renewing timer repaints until the
 * page is left.
 */
#include "services/lcd/log_screen.h"

#include <stdio.h>
#include <time.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/runner.h"
#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"

namespace lcd {

namespace {

const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};

// Bytes outside printable ASCII become a backslash and two hex digits, so a newline shows as \0a.
string printable(const string& text) {
  string out;
  for (unsigned i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      char b[8];
      snprintf(b, sizeof(b), "\\%02x", unsigned(c));
      out += b;
    }
  }
  return out;
}

}  // namespace

LogScreen::LogScreen() : ButtonScreen(6, 100) { font_ = &sharedFont(1); }

LogScreen::~LogScreen() {
  // The reply callback and the timer both capture this object, so neither may outlive it.
  if (post_ != 0xffffffffu && panel_) panel_->cancelPost(post_);
  zl::getRunner()->removeTimer(timer_);
  for (Entry& e : entries_) delete e.table;
}

void LogScreen::build() {
  makeCanvas(color(kMenuBackground));
  addBackButton();
  relayout();
  keyColumn_ = Canvas::textWidth("Topic: ", sharedFont(6));
  // The height count starts where paint places its first table.
  total_ = cursor_;
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{3, 4});
  req.set(SYS_CMD, uint32_t(2));
  post_ = panel_->post(req, 6000, [this](const zl::message& reply) {
    // Cleared first, so the destructor does not cancel a post already answered.
    post_ = 0xffffffffu;
    replied(reply);
  });
}

void LogScreen::replied(const zl::message& reply) {
  if (zl::isError(reply)) return;
  vector<uint32_t> seq = reply.get(zl::u32_array_id(1));
  vector<string> text = reply.get(zl::string_array_id(2));
  vector<uint32_t> times = reply.get(zl::u32_array_id(3));
  // Arrays of unequal length: only the places all of them hold are read.
  size_t n = seq.size() < text.size() ? seq.size() : text.size();
  if (times.size() < n) n = times.size();
  for (size_t i = 0; i < n; ++i)
    if (!text[i].empty()) addEntry(seq[i], times[i], text[i]);
  fit();
  paint();
}

void LogScreen::fit() {
  // The canvas is resized only once the content passes 128 rows. Both callers paint afterwards,
  // which replaces the loading text.
  if (total_ > 128 && total_ != canvas_->height()) {
    canvas_->setHeight(total_);
    relayout();
    canvas_->drawText("loading...", color(kText), font_);
  }
}

void LogScreen::addLogLine(uint32_t time, const string& text) {
  if (text.empty()) return;
  // Notified lines carry no id; one above the highest seen puts them on top.
  ++highest_;
  addEntry(highest_, time, text);
  fit();
  paint();
}

void LogScreen::addEntry(uint32_t id, uint32_t when, const string& raw) {
  time_t t = time_t(when);
  struct tm tm;
  // The time is already local, so no zone is applied.
  gmtime_r(&t, &tm);
  char date[32], clock[32];
  snprintf(date, sizeof(date), "%s/%02d/%d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_year + 1900);
  snprintf(clock, sizeof(clock), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  string text = printable(raw);
  InfoTable* table = nullptr;
  if (entries_.size() >= 5) {
    // The lowest id gives its place (and its table) to the new entry.
    Entry low = entries_.back();
    entries_.pop_back();
    // Subtracted before the rows are cleared, while the table still has the height that was
    // counted.
    total_ -= low.table->tableHeight();
    table = low.table;
    table->clearRows();
  } else {
    table = new InfoTable(&sharedFont(1), &sharedFont(6), keyColumn_);
  }
  table->setRow("Date", date);
  table->setRow("Time", clock);
  // The text before the first space becomes the topic; the rest keeps its leading space. Without a
  // space there is no Topic row.
  for (unsigned i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      table->setRow("Topic", text.substr(0, i));
      text = text.substr(i);
      break;
    }
  }
  const FontInfo& f = sharedFont(1);
  int room = 160 - keyColumn_;
  unsigned line = 0;
  while (!text.empty()) {
    string part = text;
    if (Canvas::textWidth(part, f) > room) {
      // As many words as fit; a word wider than the room alone is cut.
      unsigned cut = 0;
      // Starting at 1 passes over a leading space, which would otherwise give an empty cut.
      for (unsigned i = 1; i <= text.size(); ++i) {
        if (Canvas::textWidth(text.substr(0, i), f) > room) break;
        if (i == text.size() || text[i] == ' ') cut = i;
      }
      if (cut == 0) {
        // At least one character is taken, so the outer loop ends even if none fits.
        cut = 1;
        while (cut < text.size() && Canvas::textWidth(text.substr(0, cut + 1), f) <= room) ++cut;
      }
      part = text.substr(0, cut);
    }
    text = text.substr(part.size());
    char key[16];
    // The line number gives each continuation row a key of its own.
    snprintf(key, sizeof(key), line ? "\x01%u" : "Entry", line);
    table->setRow(key, part, line == 0);
    ++line;
  }
  cout << "LogScreen: entry " << id << ": " << raw << endl;
  total_ += table->tableHeight();
  // The scan stops at an equal id, so the newcomer stands above it.
  size_t at = 0;
  while (at < entries_.size() && entries_[at].id > id) ++at;
  entries_.insert(entries_.begin() + at, Entry{id, table});
  if (id > highest_) highest_ = id;
}

void LogScreen::paint() {
  if (!canvas_) return;
  canvas_->clear();
  for (Button* b : buttons_) drawButton(*b);
  int y = cursor_;
  Color sep = color(kButtonOutlineDimmed);
  if (entries_.empty()) {
    canvas_->drawLine(0, y, 159, y, sep);
    canvas_->drawText("no logs", color(kText), font_, 0, y, 160, 128 - y);
    return;
  }
  for (Entry& e : entries_) {
    canvas_->drawLine(0, y - 1, 159, y - 1, sep);
    int h = e.table->tableHeight();
    e.table->drawTable(*canvas_, 0, y, 160, h);
    y += h;
  }
}

void LogScreen::init() {
  cout << "Controller: Log init" << endl;
  repaintTick();
}

void LogScreen::repaintTick() {
  paint();
  // Removing the old timer first keeps a repeated init from running two repaint chains.
  zl::getRunner()->removeTimer(timer_);
  timer_ = zl::getRunner()->addTimer(100, [this]() {
    // This timer has fired, so its id is dropped before the tick sets up the next.
    timer_ = 0;
    repaintTick();
  });
}

void LogScreen::leave() {
  zl::getRunner()->removeTimer(timer_);
  timer_ = 0;
}

}  // namespace lcd
