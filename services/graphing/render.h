// The graph image renderer: one ring-data reply of a data table turned
// into a 500 by 170 GIF: a framed plot of 384 columns, a value axis with
// five labels and a dotted grid, a turned axis title, a calendar time axis
// and one area or line per series.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/qmsg/message.h"
#include "platform/qweb/response.h"
#include "services/graphing/palette_image.h"

namespace graphing {

// What is drawn (the graph pages' source kinds).
enum SourceKind : unsigned {
  SRC_QUEUE = 1,
  SRC_IFACE = 2,
  SRC_CPU = 3,
  SRC_MEMORY = 4,
  SRC_DISK = 5,
  SRC_VOLT = 6,
  SRC_TEMP = 7,
};

enum { kGraphWidth = 500, kGraphHeight = 170 };

// The graph of ring 1..4 (day, week, month, year) from the reply, or the
// small error image that says why it cannot be drawn.
PaletteImage drawGraph(const zl::message& reply, unsigned ring, unsigned kind);

// drawGraph written as GIF into the response, Content-Type "image/gif".
void renderGraph(const zl::message& reply, unsigned ring, unsigned kind, web::Response& resp);

// The error image: "ERROR: " and the text, black on white.
PaletteImage errorImage(const string& text);

// Calendar fields of a wall-clock time (seconds, read as local time).
struct CalendarDay {
  int year;     // e.g. 2026
  int month;    // 1..12
  int mday;     // 1..31
  int yday;     // 0..365
  int weekday;  // 0 Monday .. 6 Sunday
};
CalendarDay calendarOf(int64_t seconds);
bool isLeapYear(int year);
int daysInMonth(int year, int month);
// Week number: (days of the year from 0 + weekday of 1 January) / 7.
int weekNumber(const CalendarDay& d);

// Draws the time axis of ring 1..4 for a last update at wall time `last`.
void drawTimeAxis(PaletteImage& img, unsigned ring, int64_t last);

}  // namespace graphing
