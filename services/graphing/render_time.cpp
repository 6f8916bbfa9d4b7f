// The time axis: calendar lines and labels under the plot, for each ring
// its own calendar unit (hours, days, weeks and months, months).
#include <stdio.h>

#include "services/graphing/render.h"

namespace graphing {

namespace {

const int kBlack = 1, kRed = 2;
// The x range of plot columns 1..384. The right edge stands for the last update, and the axes
// below count back from it.
const int kPlotLeft = 106, kPlotRight = 489, kLabelRow = 154;
const int64_t kDay = 86400;

const char* const kDayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Must hold the same spans as the table used for the curves, or the calendar lines would no longer
// match the points.
int64_t spanOf(unsigned ring) {
  static const int64_t spans[4] = {115200, 691200, 2764800, 33177600};
  return spans[ring - 1];
}

// Pixels that `seconds` take on the ring's axis, rounded.
int64_t pixels(int64_t seconds, int64_t span) { return (seconds * 384 + span / 2) / span; }

void dotted(PaletteImage& img, int x, int top, int bottom) {
  for (int y = top; y <= bottom; y += 3) img.setPixel(x, y, kBlack);
}
void solidRed(PaletteImage& img, int x) {
  for (int y = 11; y <= 149; ++y) img.setPixel(x, y, kRed);
}
bool inPlot(int64_t x) { return x >= kPlotLeft && x <= kPlotRight; }

string number(unsigned v, const char* format) {
  char buf[24];
  snprintf(buf, sizeof buf, format, v);
  return string(buf);
}

// One hour takes 12 columns. Midnight is placed first, sod seconds back from the right edge: at
// 10:00 that is 120 columns, so x 369. The hours are then stepped off from it in both directions
// until they leave the plot.
void daily(PaletteImage& img, int64_t sod, int64_t span) {
  int64_t offset = pixels(sod, span);
  if (offset >= 384) return;
  int64_t midnight = 489 - offset;
  solidRed(img, int(midnight));
  img.drawText(int(midnight - 2), kLabelRow, "0", kBlack);
  for (int dir = -1; dir <= 1; dir += 2) {
    for (int i = 1;; ++i) {
      int64_t x = midnight + dir * 12 * i;
      if (x < kPlotLeft || x > kPlotRight) break;
      // The modulo folds steps before midnight into the previous day, so one step back is hour 23
      // and 24 steps back is again a midnight with a red line.
      int hour = ((dir * i) % 24 + 24) % 24;
      if (hour == 0)
        solidRed(img, int(x));
      else
        dotted(img, int(x), 10, 148);
      // Only even hours are labelled, as there is no room for all; two digits start further left
      // to stay centred on the line.
      if (hour % 2 == 0) img.drawText(int(x - (hour >= 10 ? 6 : 2)), kLabelRow, number(unsigned(hour), "%u"), kBlack);
    }
  }
}

// One day takes 48 columns. At 18:00 shown is 36, so today's line is at x 454 and its label at
// 463, centred in the part of the day shown so far.
void weekly(PaletteImage& img, int64_t sod, const CalendarDay& today, int64_t span) {
  int64_t shown = pixels(sod, span) % 384;
  int64_t todayLine = 490 - shown;
  for (int i = 0; i < 8; ++i) {
    int64_t line = todayLine - 48 * i;
    int weekday = ((today.weekday - i) % 7 + 7) % 7;  // the day that starts at this line
    if (inPlot(line)) {
      if (weekday == 0)
        solidRed(img, int(line));
      else
        dotted(img, int(line), 11, 149);
    }
    // The label belongs to the day that ends at this line, hence the weekday before. It is centred
    // 24 columns back, less 9 for half of three letters, and left out when it would start too far
    // left.
    if (line >= 129) img.drawText(int(line - 24 - 9), kLabelRow, kDayNames[(weekday + 6) % 7], kBlack);
  }
  // Today is named only once half the day, 24 columns, is there to hold the text.
  if (shown >= 24) img.drawText(int(todayLine + (shown - 18) / 2), kLabelRow, kDayNames[today.weekday], kBlack);
}

// The leading zero keeps the label at seven characters, which the fixed offset of 21 pixels for
// half its width relies on.
string weekLabel(int week) { return number(unsigned(week), week < 10 ? "Week 0%u" : "Week %u"); }

// One day takes 12 columns and one week 84. Week lines are counted back from this week's Monday,
// and red month starts are then drawn over them from the first of the current month.
void monthly(PaletteImage& img, int64_t last, int64_t sod, const CalendarDay& today, int64_t span) {
  int64_t shown = pixels(sod + today.weekday * kDay, span);
  int64_t monday = 489 - shown;
  int64_t mondaySeconds = last - sod - today.weekday * kDay;  // wall time of this week's Monday
  int week = weekNumber(today);
  // The label starts 21 columns after Monday and is 42 wide, so it needs 63 columns.
  if (shown > 62) img.drawText(int(monday + 21), kLabelRow, weekLabel(week), kBlack);
  for (int i = 0; i < 6; ++i) {
    int64_t line = monday - 84 * i;
    if (inPlot(line)) dotted(img, int(line), 11, 149);
    // The week before this line: its number counts back from the current
    // one; below week 0 it is the last weeks of the year before.
    int64_t prevMonday = mondaySeconds - (i + 1) * 7 * kDay;
    week = week == 0 ? weekNumber(calendarOf(prevMonday)) : week - 1;
    if (line - 42 - 21 >= 85) img.drawText(int(line - 42 - 21), kLabelRow, weekLabel(week), kBlack);
  }
  // Month starts, going back.
  int64_t start = 489 - pixels(sod + (today.mday - 1) * kDay, span);
  int year = today.year, month = today.month;
  while (start >= kPlotLeft) {
    if (inPlot(start)) solidRed(img, int(start));
    // The distance to the previous start is the length of the previous month, so month and year
    // step back before the length is taken.
    month = month == 1 ? 12 : month - 1;
    if (month == 12) --year;
    start -= pixels(daysInMonth(year, month) * kDay, span);
  }
}

// One day takes one column, so month lines are as far apart as the months have days. At 0:00 on
// the 20th p is 19, which puts the month's line at x 470 and its name at 476.
void yearly(PaletteImage& img, int64_t sod, const CalendarDay& today, int64_t span) {
  int64_t p = pixels(sod + (today.mday - 1) * kDay, span);
  int64_t start = 489 - p;
  // A month name is 18 pixels wide, so the current month is named only from 19 columns on.
  if (p >= 19) img.drawText(int(495 - p), kLabelRow, kMonthNames[today.month - 1], kBlack);
  int year = today.year, month = today.month;
  for (;;) {
    if (inPlot(start)) {
      if (month == 1)
        solidRed(img, int(start));
      else
        dotted(img, int(start), 11, 149);
    }
    month = month == 1 ? 12 : month - 1;
    if (month == 12) --year;
    start -= pixels(daysInMonth(year, month) * kDay, span);
    // This month began left of the plot: it gets no line, and its name only if the text does not
    // start too far left. It ends the walk.
    if (start < kPlotLeft) {
      if (start > 89) img.drawText(int(start + 6), kLabelRow, kMonthNames[month - 1], kBlack);
      break;
    }
    img.drawText(int(start + 6), kLabelRow, kMonthNames[month - 1], kBlack);
  }
}

}  // namespace

// The ring check must come before spanOf, which indexes its table with it.
void drawTimeAxis(PaletteImage& img, unsigned ring, int64_t last) {
  if (ring < 1 || ring > 4) return;
  int64_t span = spanOf(ring);
  // Seconds since midnight, kept in 0..86399 for negative times too: -1 gives 86399, in step with
  // calendarOf, which rounds days down.
  int64_t sod = ((last % kDay) + kDay) % kDay;
  CalendarDay today = calendarOf(last);
  switch (ring) {
    case 1: daily(img, sod, span); break;
    case 2: weekly(img, sod, today, span); break;
    case 3: monthly(img, last, sod, today, span); break;
    case 4: yearly(img, sod, today, span); break;
  }
}

}  // namespace graphing
