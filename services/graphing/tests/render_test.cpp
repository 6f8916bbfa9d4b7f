// The graph renderer on fixtures where the calendar matters: the calendar
// lines and labels of the four rings at month and year boundaries, week
// numbers, the value axis in bits, bytes, percent, volts and degrees with
// their step tables, curves and gaps, two-slot values, empty rings and the
// error images.
// keys.h first: its R_OK would meet the macro of <unistd.h>.
#include "services/graphing/keys.h"
#include "services/graphing/render.h"
#include "services/graphing/render_units.h"

#include <gtest/gtest.h>
#include <time.h>

#include <set>
#include <utility>
#include <vector>

#include "services/graphing/tests/gif_check.h"

using namespace graphing;

namespace {

// Builds ring replies by hand, draws them with drawGraph and reads the pixels back against
// positions worked out on paper. The column and row helpers reduce an image to sets that a failure
// can print, while text is checked by drawing the expected string on a blank image and comparing.
// In the plot, row 149 is the value 0 and row 11 the axis top, 138 rows higher; step n of the
// daily ring sits in column 105 + n. These constants are palette indexes, so a comparison image
// must allocate white first and black second.
const int kWhite = 0, kBlack = 1, kRed = 2, kGreen = 3, kBlue = 4, kYellow = 6;

// Columns of the plot holding a solid red line, and those holding a
// dotted black line starting at row `top`.
std::set<int> redColumns(const PaletteImage& img) {
  std::set<int> s;
  for (int x = 106; x <= 489; ++x) {
    bool all = true;
    for (int y = 11; y <= 149 && all; ++y) all = img.pixel(x, y) == kRed;
    if (all) s.insert(x);
  }
  return s;
}
std::set<int> dottedColumns(const PaletteImage& img, int top) {
  std::set<int> s;
  for (int x = 106; x <= 489; ++x) {
    bool ok = true;
    for (int y = top; y <= 149 && ok; ++y) {
      // Each third row from `top` must be black and the rest white, so neither a solid line nor an
      // empty column passes. A grid row is tested only where a dot falls on it: with top 10, row
      // 115 is a dot (105 % 3 == 0) while row 45 is skipped.
      bool dot = (y - top) % 3 == 0;
      bool gridRow = y == 10 || y == 45 || y == 80 || y == 115;
      if (dot)
        ok = img.pixel(x, y) == kBlack;
      else if (!gridRow)
        ok = img.pixel(x, y) == kWhite;
    }
    if (ok) s.insert(x);
  }
  return s;
}

typedef std::vector<std::pair<int, const char*>> Labels;

// Rows y0 .. y0 + 12 of the image equal the labels drawn on white.
void expectTextRow(const PaletteImage& img, int y0, const Labels& labels, int x0 = 0, int x1 = 499) {
  PaletteImage want(500, 170);
  want.allocateColour(255, 255, 255);
  want.allocateColour(0, 0, 0);
  for (auto& l : labels) want.drawText(l.first, y0, l.second, kBlack);
  for (int y = y0; y < y0 + 13; ++y) {
    std::string got, exp;
    for (int x = x0; x <= x1; ++x) {
      // Whatever is not black becomes '.', so red or grid pixels do not disturb the match, and a
      // failing row prints as a readable picture.
      got += img.pixel(x, y) == kBlack ? '#' : '.';
      exp += want.pixel(x, y) == kBlack ? '#' : '.';
    }
    EXPECT_EQ(exp, got) << "row " << y;
  }
}

zl::message emptyRing(uint32_t unitType, uint32_t series, int64_t last) {
  zl::message m;
  m.set(K_RING_COUNT, 0);
  m.set(K_RING_SERIES, series);
  m.set(K_RING_TYPE, unitType);
  m.set(K_RING_WALL, uint32_t(last));
  return m;
}

TEST(RenderCalendar, FieldsAgreeWithTheCLibraryOverTwoCenturies) {
  // The days run from January 1960 into 2169, which covers negative times and the common year
  // 2100.
  for (int64_t day = -3650; day < 365 * 200; day += 1) {
    int64_t t = day * 86400 + 43210;
    time_t tt = time_t(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    CalendarDay d = calendarOf(t);
    ASSERT_EQ(tm.tm_year + 1900, d.year) << t;
    ASSERT_EQ(tm.tm_mon + 1, d.month) << t;
    ASSERT_EQ(tm.tm_mday, d.mday) << t;
    ASSERT_EQ(tm.tm_yday, d.yday) << t;
    // tm_wday counts from Sunday, CalendarDay from Monday: Sunday gives (0 + 6) % 7 = 6 and Monday
    // gives 0.
    ASSERT_EQ((tm.tm_wday + 6) % 7, d.weekday) << t;
    ASSERT_EQ(d.month == 2 ? (isLeapYear(d.year) ? 29 : 28) : daysInMonth(d.year, d.month),
              daysInMonth(d.year, d.month));
  }
  const struct {
    int year;
    bool leap;
  } leaps[] = {{1900, false}, {2000, true}, {2024, true}, {2026, false}, {2100, false}, {2400, true}};
  for (auto& l : leaps) EXPECT_EQ(l.leap, isLeapYear(l.year)) << l.year;
}

TEST(RenderCalendar, WeekNumbersStartAtZeroWithTheWeekOfFirstJanuary) {
  // The expected weeks equal (yday + weekday of 1 January) / 7, with Monday as weekday 0. For
  // 2026-12-31 that is (364 + 3) / 7 = 52; for 2012-12-24 it is (358 + 6) / 7 = 52, a Monday that
  // just opens its week.
  const struct {
    int64_t t;
    int week;
  } table[] = {
      {1798891200, 0},   // Sat 2027-01-02: 1 January was a Friday
      {1798675200, 52},  // Thu 2026-12-31
      {1798070400, 51},  // Thu 2026-12-24
      {1772496000, 9},   // Tue 2026-03-03
      {1357214400, 0},   // Thu 2013-01-03
      {1356307200, 52},  // Mon 2012-12-24 (leap year, 1 January a Sunday)
      {1704067200, 0},   // Mon 2024-01-01
      {1704672000, 1},   // Mon 2024-01-08
  };
  for (auto& r : table) EXPECT_EQ(r.week, weekNumber(calendarOf(r.t))) << r.t;
}

// Labels give the first column of a text, not its centre: "Tue" at 421 is 18 pixels wide and so
// centred on 430, midway between the day lines at 406 and 454.
struct AxisCase {
  const char* name;
  unsigned ring;
  int64_t last;
  std::set<int> red;
  std::set<int> dotted;
  Labels labels;
};

TEST(RenderTimeAxis, CalendarLinesAndLabels) {
  std::set<int> hours;
  // At 300 s a column an hour takes 12 columns. Midnight sits at 333, so 13:00 is 333 + 12 * 13 =
  // 489, and k = -19 would land on 105, left of the columns searched. Midnight is left out because
  // its line is red.
  for (int k = -18; k <= 13; ++k)
    if (k != 0) hours.insert(333 + 12 * k);
  // The other rings take 1800, 7200 and 86400 s a column. Red marks the larger boundary: Monday
  // for weekly, the first of a month for monthly, 1 January for yearly. In the yearly case 1
  // January lies 31 + 29 = 60 days before 1 March, hence 489 - 60 = 429.
  const AxisCase cases[] = {
      {"daily, Sun 2026-12-27 13:00", 1, 1798376400, {333}, hours,
       {{115, "6"}, {139, "8"}, {159, "10"}, {183, "12"}, {207, "14"}, {231, "16"}, {255, "18"}, {279, "20"},
        {303, "22"}, {331, "0"}, {355, "2"}, {379, "4"}, {403, "6"}, {427, "8"}, {447, "10"}, {471, "12"}}},
      {"weekly, Wed 2026-12-30 18:00", 2, 1798653600, {358}, {454, 406, 310, 262, 214, 166, 118},
       {{421, "Tue"}, {373, "Mon"}, {325, "Sun"}, {277, "Sat"}, {229, "Fri"}, {181, "Thu"}, {133, "Wed"},
        {463, "Wed"}}},
      {"monthly across the new year, Sat 2027-01-02 12:00", 3, 1798891200, {471}, {423, 339, 255, 171},
       {{444, "Week 00"}, {360, "Week 51"}, {276, "Week 50"}, {192, "Week 49"}, {108, "Week 48"}}},
      {"monthly, leap year before, Thu 2013-01-03 12:00", 3, 1357214400, {459}, {447, 363, 279, 195, 111},
       {{384, "Week 52"}, {300, "Week 51"}, {216, "Week 50"}, {132, "Week 49"}}},
      {"monthly with two month starts, Tue 2026-03-03 00:00", 3, 1772496000, {465, 129},
       {477, 393, 309, 225, 141}, {{414, "Week 08"}, {330, "Week 07"}, {246, "Week 06"}, {162, "Week 05"}}},
      {"yearly after 29 February, Wed 2028-03-01 00:00", 4, 1835481600, {429},
       {489, 460, 398, 368, 337, 307, 276, 245, 215, 184, 154, 123},
       {{466, "Feb"}, {435, "Jan"}, {404, "Dec"}, {374, "Nov"}, {343, "Oct"}, {313, "Sep"}, {282, "Aug"},
        {251, "Jul"}, {221, "Jun"}, {190, "May"}, {160, "Apr"}, {129, "Mar"}, {101, "Feb"}}},
  };
  for (const AxisCase& c : cases) {
    SCOPED_TRACE(c.name);
    PaletteImage img = drawGraph(emptyRing(U_BITS, 2, c.last), c.ring, SRC_IFACE);
    EXPECT_EQ(c.red, redColumns(img));
    std::set<int> dots = dottedColumns(img, c.ring == 1 ? 10 : 11);
    EXPECT_EQ(c.dotted, dots);
    // The comparison starts at column 80 because the lowest value label, drawn from column 30 at
    // row 144, is 13 rows high and reaches into rows 154 to 156.
    expectTextRow(img, 154, c.labels, 80);
  }
}

struct ScaleCase {
  const char* name;
  unsigned kind;
  uint32_t unit;
  uint32_t series;
  std::vector<uint32_t> values;  // one record per value group
  int64_t total;                 // -1: none
  const char* labels[5];
  const char* title;
};

TEST(RenderValueAxis, UnitRowsAndSteps) {
  // The labels are the axis top, three quarters, half, a quarter and zero of it. Byte sources
  // count in KiB, so a total of 3000000 reads 3000000 / 1048576 = 2.86 GiB; volts and degrees
  // count in thousandths. A sample equal to a step keeps that step, while 1001 moves on from 1000
  // to 1200.
  const ScaleCase cases[] = {
      {"empty traffic ring: first decimal step", SRC_IFACE, U_BITS, 2, {}, -1,
       {"   4b", "   3b", "   2b", "   1b", "   0b"}, "Bits per second"},
      {"empty CPU ring: 100 percent", SRC_CPU, U_PERCENT, 1, {}, -1,
       {" 100%", "  75%", "  50%", "  25%", "   0%"}, "Percent"},
      {"bit rate of exactly 1000: no decimals", SRC_QUEUE, U_BITS, 2, {1000, 10}, -1,
       {"1000b", " 750b", " 500b", " 250b", "   0b"}, "Bits per second"},
      {"bit rate of 1001: decimals, next step", SRC_QUEUE, U_BITS, 2, {1001, 10}, -1,
       {"1200.00b", " 900.00b", " 600.00b", " 300.00b", "   0.00b"}, "Bits per second"},
      {"250 Mbit/s: decimal step 250 in Mb", SRC_IFACE, U_BITS, 2, {250000000, 5}, -1,
       {" 250.00Mb", " 187.50Mb", " 125.00Mb", "  62.50Mb", "   0.00Mb"}, "Bits per second"},
      {"memory keeps its total as the top, in GiB", SRC_MEMORY, U_BYTES, 1, {1000000}, 3000000,
       {"   2.86GiB", "   2.14GiB", "   1.43GiB", "   0.71GiB", "   0.00GiB"}, ""},
      {"disk without a total: binary step above the largest sample", SRC_DISK, U_BYTES, 1, {70}, -1,
       {"  70.00KiB", "  52.50KiB", "  35.00KiB", "  17.50KiB", "   0.00KiB"}, ""},
      {"disk above its total is raised to the sample", SRC_DISK, U_BYTES, 1, {5000}, 4096,
       {"   4.88MiB", "   3.66MiB", "   2.44MiB", "   1.22MiB", "   0.00MiB"}, ""},
      {"twelve volts", SRC_VOLT, U_VOLTS, 4, {1200, 3300, 5000, 12000}, -1,
       {"  12.00V", "   9.00V", "   6.00V", "   3.00V", "   0.00V"}, "Volts"},
      {"degrees with the degree sign", SRC_TEMP, U_DEGREES, 3, {45000, 30000, 20000}, -1,
       {"  50.00\xb0" "C", "  37.50\xb0" "C", "  25.00\xb0" "C", "  12.50\xb0" "C", "   0.00\xb0" "C"}, "\xb0" "C"},
  };
  const int64_t last = 1798376400;
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    zl::message m = emptyRing(c.unit, c.series, last);
    for (size_t i = 0; i < c.values.size(); i += c.series) {
      m.append(K_RING_DATA, uint32_t(last - 3600));
      for (uint32_t j = 0; j < c.series; ++j) m.append(K_RING_DATA, c.values[i + j]);
    }
    m.set(K_RING_COUNT, uint32_t(c.values.size() / c.series));
    if (c.total >= 0) m.set(K_TOTAL, uint32_t(c.total));
    PaletteImage img = drawGraph(m, 1, c.kind);
    ASSERT_EQ(500, img.width());
    // Label tops lie 6 rows above the grid lines they name, from 4 + 6 = 10 in strides of 35 to
    // 144 + 6 = 150.
    const int rows[5] = {4, 39, 74, 109, 144};
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(rows[i]);
      expectTextRow(img, rows[i], {{30, c.labels[i]}}, 25, 103);
    }
    // The axis title reads upward in columns 7 to 19, centred on row 80.
    PaletteImage title(500, 170);
    title.allocateColour(255, 255, 255);
    title.allocateColour(0, 0, 0);
    // At 6 pixels a letter, half the title is strlen * 3: "Percent" starts at row 80 + 21 - 1 =
    // 100 and climbs 42 rows to 59. An empty title makes the loop below demand blank columns.
    title.drawTextUp(7, 80 + int(strlen(c.title)) * 3 - 1, c.title, kBlack);
    for (int y = 0; y < 170; ++y)
      for (int x = 0; x < 25; ++x) ASSERT_EQ(title.pixel(x, y), img.pixel(x, y)) << x << "," << y;
  }
}

// Each inner vector is one whole record, time first. The count is in records, so a value spread
// over two slots adds 2 to it.
zl::message ringOf(uint32_t unit, uint32_t series, int64_t last, const std::vector<std::vector<uint32_t>>& recs) {
  zl::message m = emptyRing(unit, series, last);
  for (auto& r : recs)
    for (uint32_t w : r) m.append(K_RING_DATA, w);
  m.set(K_RING_COUNT, uint32_t(recs.size()));
  return m;
}

// Rows of column x in the colour.
std::set<int> rowsOf(const PaletteImage& img, int x, int colour) {
  std::set<int> s;
  for (int y = 11; y <= 149; ++y)
    if (img.pixel(x, y) == colour) s.insert(y);
  return s;
}
std::set<int> range(int a, int b) {
  std::set<int> s;
  for (int i = a; i <= b; ++i) s.insert(i);
  return s;
}

TEST(RenderCurves, AreasLinesGapsAndTheWindowStart) {
  const int64_t last = 1798376400, span = 115200;
  // CPU (area) at 50 percent: height 69, row 80. Columns by 300 s steps.
  auto at = [&](int col) { return uint32_t(last - span + 300 * col); };
  // Steps 10 to 12 adjoin, 20 and 384 stand alone, and 30 and 32 leave one step between them. Step
  // 384 is the last, 115200 / 300, and lands in column 489.
  zl::message cpu = ringOf(U_PERCENT, 1, last,
                           {{at(0), 50}, {at(10), 50}, {at(11), 50}, {at(12), 50}, {at(20), 50}, {at(30), 50},
                            {at(32), 100}, {at(384), 50}});
  PaletteImage a = drawGraph(cpu, 1, SRC_CPU);
  EXPECT_TRUE(rowsOf(a, 105 + 0, kGreen).empty()) << "x-time 0 is not drawn";
  for (int c : {10, 11, 12, 20, 30, 384}) EXPECT_EQ(range(80, 149), rowsOf(a, 105 + c, kGreen)) << c;
  for (int c : {13, 15, 19, 21, 29, 33, 383}) EXPECT_TRUE(rowsOf(a, 105 + c, kGreen).empty()) << c;
  EXPECT_EQ(range(11, 149), rowsOf(a, 105 + 32, kGreen));
  // Two columns apart: the column between gets the mean of 69 and 138.
  EXPECT_EQ(range(149 - 103, 149), rowsOf(a, 105 + 31, kGreen));

  // Voltage lines: joined while at most 3 columns apart, a gap otherwise.
  zl::message volt = ringOf(U_VOLTS, 4, last,
                            {{at(10), 4000, 0, 0, 0}, {at(11), 4000, 0, 0, 0}, {at(13), 8000, 0, 0, 0},
                             {at(20), 8000, 0, 0, 0}, {at(21), 8000, 0, 0, 0}});
  PaletteImage v = drawGraph(volt, 1, SRC_VOLT);
  // Top 8000 (step 8): 4000 is height 69 (row 80), 8000 height 138 (row 11).
  EXPECT_EQ(std::set<int>{80}, rowsOf(v, 115, kGreen));
  // The steep line from (116, 80) to (118, 11) in three columns.
  std::set<int> steep;
  // Collecting the three columns in one set proves the line has no missing row without fixing
  // which column holds which; the two checks after it pin its ends.
  for (int x = 116; x <= 118; ++x)
    for (int y : rowsOf(v, x, kGreen)) steep.insert(y);
  EXPECT_EQ(range(11, 80), steep);
  EXPECT_EQ(80, *rowsOf(v, 116, kGreen).rbegin());
  EXPECT_EQ(11, *rowsOf(v, 118, kGreen).begin());
  for (int c = 14; c <= 19; ++c) EXPECT_TRUE(rowsOf(v, 105 + c, kGreen).empty()) << c;
  EXPECT_EQ(std::set<int>{11}, rowsOf(v, 125, kGreen));
  EXPECT_EQ(std::set<int>{11}, rowsOf(v, 126, kGreen));
  // The other series lie on the base line; the last one drawn shows.
  EXPECT_EQ(std::set<int>{149}, rowsOf(v, 116, kYellow));
}

TEST(RenderCurves, TwoSlotValuesAreJoinedBeforeScaling) {
  const int64_t last = 1798376400, span = 115200;
  const uint64_t in = 5000000000ull;  // 5 Gbit/s needs two records
  const uint32_t out = 1000000000u;   // 1 Gbit/s fits in one
  std::vector<std::vector<uint32_t>> recs;
  for (int c = 100; c <= 110; ++c) {
    uint32_t t = uint32_t(last - span + 300 * c);
    // The first record carries the upper bits, with bit 31 set as the mark, and the second the
    // lower 31 bits, both under the same time. Here 5000000000 >> 31 is 2 and the remainder
    // 705032704, and 2 * 2147483648 + 705032704 gives the value back. `out` has no mark, so its
    // second slot is 0.
    recs.push_back({t, 0x80000000u | uint32_t(in >> 31), out});
    recs.push_back({t, uint32_t(in & 0x7fffffff), 0});
  }
  PaletteImage img = drawGraph(ringOf(U_BITS, 2, last, recs), 1, SRC_QUEUE);
  expectTextRow(img, 4, {{30, "   6.00Gb"}}, 25, 103);
  // In (area, green): height (5e9 * 138 + 3e9) / 6e9 = 115. Out (line,
  // blue) height 23, drawn over the area.
  for (int c = 100; c <= 110; ++c) {
    // The blue line cuts the green area at row 126, so the topmost green row, 149 - 115 = 34, is
    // compared instead of a full range.
    std::set<int> green = rowsOf(img, 105 + c, kGreen);
    ASSERT_FALSE(green.empty()) << c;
    EXPECT_EQ(149 - 115, *green.begin()) << c;
    EXPECT_EQ(std::set<int>{149 - 23}, rowsOf(img, 105 + c, kBlue)) << c;
  }
  EXPECT_TRUE(rowsOf(img, 105 + 111, kGreen).empty());
}

TEST(RenderErrors, ErrorImagesSayWhy) {
  // Error codes travel in K_RING_COUNT, in place of a number of records. In the last case the two
  // slots join to 2^62 - 1, about 4.6e18.
  const struct {
    const char* name;
    zl::message reply;
    unsigned ring, kind;
    const char* text;
  } cases[] = {
      {"no access", [] { zl::message m; m.set(K_RING_COUNT, R_NO_ACCESS); return m; }(), 1, SRC_IFACE, "- No access"},
      {"no such object", [] { zl::message m; m.set(K_RING_COUNT, R_NO_OBJECT); return m; }(), 1, SRC_QUEUE, "- Invalid id"},
      {"bad ring", [] { zl::message m; m.set(K_RING_COUNT, R_BAD_RING); return m; }(), 1, SRC_CPU, "- Invalid time limit"},
      {"empty reply", zl::message(), 2, SRC_IFACE, "- Data type error"},
      {"unknown unit type", emptyRing(7, 1, 0), 1, SRC_CPU, "- incorrect data source type"},
      {"too many series", emptyRing(U_VOLTS, 9, 0), 1, SRC_VOLT, "- Data type error"},
      {"a rate beyond every unit", [] {
         zl::message m = emptyRing(U_BITS, 2, 1000);
         for (uint32_t w : {500u, 0xffffffffu, 0u, 500u, 0x7fffffffu, 0u}) m.append(K_RING_DATA, w);
         return m;
       }(), 1, SRC_IFACE, "- incorrect data source type"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaletteImage img = drawGraph(c.reply, c.ring, c.kind);
    std::string all = std::string("ERROR: ") + c.text;
    // Letters are 6 wide and 13 high with a margin of 2 all round: "ERROR: - No access" has 18 of
    // them, so 18 * 6 + 4 = 112 by 17.
    ASSERT_EQ(int(all.size()) * 6 + 4, img.width());
    ASSERT_EQ(17, img.height());
    PaletteImage want(img.width(), 17);
    want.allocateColour(255, 255, 255);
    want.allocateColour(0, 0, 0);
    want.drawText(2, 2, all.c_str(), kBlack);
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < img.width(); ++x) ASSERT_EQ(want.pixel(x, y), img.pixel(x, y)) << x << "," << y;
    web::Response resp;
    renderGraph(c.reply, c.ring, c.kind, resp);
    EXPECT_EQ("image/gif", gifcheck::toStd(resp.headers().getHeader("Content-Type")));
    gifcheck::Decoded d = gifcheck::decode(gifcheck::toStd(resp.body()));
    EXPECT_EQ("", d.error);
    EXPECT_EQ(gifcheck::rgbOf(img), d.rgb);
  }
}

TEST(RenderUnits, TemperatureUnitIsTheDegreeSignInBothEncodings) {
  const UnitRow* r = unitRow(U_DEGREES);
  ASSERT_TRUE(r);
  // The literal is split because C is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_STREQ("\xb0" "C", r->names[0]);
  EXPECT_EQ("\xc2\xb0" "C", gifcheck::toStd(latin1ToUtf8(r->names[0])));
  EXPECT_EQ(nullptr, unitRow(5));
  // 1000 to the 7th is 10^21, beyond the 1.8 * 10^19 of 64 bits, and is reported as 0; the 6th
  // power, 10^18, still fits.
  EXPECT_EQ(0u, unitPower(1000, 7));
  EXPECT_EQ(1000000000000000000ull, unitPower(1000, 6));
}

}  // namespace
