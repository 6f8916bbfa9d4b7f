/*
 * Turns one ring-data reply into a palette image and then into a GIF. drawGraph rejects bad
 * replies with an error image, has readRecords make points of the raw words, and takes the largest
 * value to let chooseScale pick the axis. The pixels then go down in layers: value axis and grid,
 * time axis, curves, and the frame last, so each layer covers the ones before it. Colours are
 * plain palette indexes, so the constants here hold only while drawGraph and errorImage allocate
 * their colours in the present order.
 */
#include "services/graphing/render.h"

#include <stdio.h>

#include "services/graphing/gif_writer.h"
#include "services/graphing/keys.h"
#include "services/graphing/render_units.h"

namespace graphing {

namespace {

const int kWhite = 0, kBlack = 1, kSeries0 = 3;
const int kPlotWidth = 384, kPlotHeight = 138, kBase = 149, kLeft = 105;
const unsigned kMaxSeries = 4;

// Seconds across the 384 plot columns, which makes one column 300, 1800, 7200 or 86400 seconds.
// The table is indexed without a check, so ring must already be known to be 1..4.
int64_t spanOf(unsigned ring) {
  static const int64_t spans[4] = {115200, 691200, 2764800, 33177600};
  return spans[ring - 1];
}

// One record of the reply with its two-slot values joined.
struct Point {
  int64_t xtime;
  // Only the first n slots are filled; the others stay uninitialised and must not be read.
  uint64_t v[kMaxSeries];
};

// Walks the records of 1 + n words: a record holding a word with bit 31
// set is joined with the next one (its second half), which is skipped.
vector<Point> readRecords(const vector<uint32_t>& data, unsigned n, int64_t span, int64_t last) {
  vector<Point> points;
  const size_t rec = 1 + n;
  // A partial record at the end of the data is ignored.
  for (size_t i = 0; i + rec <= data.size(); i += rec) {
    Point p;
    // Time counted from the left edge of the plot: a record at `last` gets span, the right edge,
    // and one a whole span older gets 0. Older records come out negative and are skipped when
    // drawing.
    p.xtime = span + int64_t(int32_t(data[i])) - last;
    bool first = false;
    for (unsigned j = 0; j < n; ++j) first = first || (data[i + 1 + j] & 0x80000000u);
    // The second half must be there in full. If the data ends before it, the words are taken as
    // they stand, bit 31 included.
    bool joined = first && i + 2 * rec <= data.size();
    for (unsigned j = 0; j < n; ++j) {
      uint32_t w = data[i + 1 + j];
      // The first word gives the bits from 31 up, the second the low ones: 0x80000001 followed by
      // 5 gives 2147483653. A word without the bit in a joined record keeps its own value, and its
      // second half is dropped.
      if (joined && (w & 0x80000000u))
        p.v[j] = (uint64_t(w & 0x7fffffffu) << 31) | data[i + rec + 1 + j];
      else
        p.v[j] = w;
    }
    points.push_back(p);
    if (joined) i += rec;
  }
  return points;
}

// The axis: its top value, the unit level of its labels and the label
// format.
struct Scale {
  uint64_t top = 0;
  unsigned level = 0;
  const UnitRow* row = nullptr;
  uint64_t divisor = 1;
  unsigned decimals = 0;
};

// Tries the unit levels from the smallest up, and in each the steps in ascending order, and stops
// at the first product that reaches scale. For bits, 1500 gives a top of 1600 at level 0, while
// 2500 is past the last step of 2000 and gives 4 at level 1, a top of 4000. False means an unknown
// unit type, a scale beyond the last step, or a top of 0, which height could not divide by.
bool chooseScale(unsigned kind, uint32_t unitType, uint64_t scale, Scale& s) {
  s.row = unitRow(unitType);
  if (!s.row) return false;
  const bool thousandths = kind == SRC_VOLT || kind == SRC_TEMP;
  // Volt and temperature values count thousandths of the unit, so a temperature of 45000 gets the
  // step 50 and a top of 50000.
  s.divisor = thousandths ? 1000 : 1;
  if (thousandths)
    s.decimals = 2;
  else if (kind == SRC_CPU)
    s.decimals = 0;
  else if (kind == SRC_QUEUE || kind == SRC_IFACE)
    s.decimals = scale > 1000 ? 2 : 0;
  else
    s.decimals = 2;
  for (unsigned k = 0; k < s.row->nameCount; ++k) {
    uint64_t power = unitPower(s.row->factor, k);
    if (power == 0) return false;
    for (unsigned i = 0; i < s.row->stepCount; ++i) {
      unsigned __int128 candidate = (unsigned __int128)s.divisor * power * s.row->steps[i];
      if (candidate >> 64) return false;
      if (uint64_t(candidate) >= scale) {
        s.level = k;
        // Memory and disk keep the exact scale as top, so the full height stands for the total;
        // the step only decides the unit level.
        s.top = (kind == SRC_MEMORY || kind == SRC_DISK) ? scale : uint64_t(candidate);
        return s.top > 0;
      }
    }
  }
  return false;
}

// v is a fixed-point number with s.decimals digits after the point: with two decimals 1234 prints
// as 12.34. The whole part is padded to four places.
string label(uint64_t v, const Scale& s) {
  char buf[64];
  if (s.decimals == 0) {
    snprintf(buf, sizeof buf, "%4llu", (unsigned long long)v);
  } else {
    uint64_t p = s.decimals == 2 ? 100 : 10;
    snprintf(buf, sizeof buf, "%4llu.%.*llu", (unsigned long long)(v / p), int(s.decimals),
             (unsigned long long)(v % p));
  }
  return string(buf) + s.row->names[s.level];
}

void drawValueAxis(PaletteImage& img, const Scale& s) {
  uint64_t power = unitPower(s.row->factor, s.level);
  uint64_t tens = s.decimals == 2 ? 100 : 1;
  // The top in label units, times 100 when there are two decimals. It is computed in 128 bits
  // because the product may not fit in 64.
  unsigned __int128 scaled = (unsigned __int128)s.top * tens / ((unsigned __int128)power * s.divisor);
  uint64_t v = uint64_t(scaled);
  const uint64_t values[5] = {v, v * 3 / 4, v / 2, v / 4, 0};
  const int rows[5] = {4, 39, 74, 109, 144};
  for (int i = 0; i < 5; ++i) img.drawText(30, rows[i], label(values[i], s), kBlack);
  for (int y : {115, 80, 45, 10})
    for (int x = 104; x <= 491; x += 3) img.setPixel(x, y, kBlack);
  string title = s.row->title;
  // The text runs upwards from its start, so half its length, 3 pixels per character, is added to
  // centre it on row 80.
  img.drawTextUp(7, 80 + int(title.size()) * 3 - 1, title, kBlack);
}

// Plot columns 1..384 fall on x 106..489 and heights 0..138 on rows 149..11, so the frame lies
// just outside them.
void drawFrame(PaletteImage& img) {
  for (int x = 105; x <= 490; ++x) {
    img.setPixel(x, 10, kBlack);
    img.setPixel(x, 150, kBlack);
  }
  for (int y = 11; y <= 149; ++y) {
    img.setPixel(105, y, kBlack);
    img.setPixel(490, y, kBlack);
  }
}

// Rounds to the nearest column: on ring 1, 149 seconds give column 0 and 150 give column 1.
int64_t column(int64_t xtime, int64_t span) { return (xtime * kPlotWidth + span / 2) / span; }
// top must be above 0 and at least v, which keeps the result in 0..138. The 128-bit product lets v
// be any 64-bit value.
int height(uint64_t v, uint64_t top) {
  return int(((unsigned __int128)v * kPlotHeight + top / 2) / top);
}

void drawCurves(PaletteImage& img, const vector<Point>& points, unsigned n, unsigned kind, int64_t span,
                uint64_t top) {
  // Filled areas are used for the first series of a queue or interface and for every series of
  // CPU, memory and disk; the rest are lines.
  bool area[kMaxSeries];
  for (unsigned j = 0; j < n; ++j)
    area[j] = (kind == SRC_QUEUE || kind == SRC_IFACE) ? j == 0 : (kind == SRC_CPU || kind == SRC_MEMORY || kind == SRC_DISK);
  size_t i = 0;
  while (i < points.size() && points[i].xtime < 1) ++i;
  if (i == points.size()) return;
  int64_t prevCol = column(points[i].xtime, span);
  int prevH[kMaxSeries];
  for (unsigned j = 0; j < n; ++j) {
    prevH[j] = height(points[i].v[j], top);
    // The first visible point has no predecessor to join, so it is drawn alone.
    if (prevCol >= 1 && prevCol <= kPlotWidth) {
      if (area[j])
        img.verticalToBase(kLeft + int(prevCol), kBase - prevH[j], kSeries0 + int(j));
      else
        img.setPixel(kLeft + int(prevCol), kBase - prevH[j], kSeries0 + int(j));
    }
  }
  int64_t prevTime = points[i].xtime;
  for (++i; i < points.size(); ++i) {
    const Point& p = points[i];
    int64_t col = column(p.xtime, span);
    if (col > kPlotWidth) col = kPlotWidth;
    int h[kMaxSeries];
    for (unsigned j = 0; j < n; ++j) h[j] = height(p.v[j], top);
    // A point is drawn only when the one before it was inside the plot, but it still becomes the
    // predecessor of the next.
    bool draw = p.xtime >= 1 && prevTime >= 1 && prevCol >= 1 && prevCol <= kPlotWidth;
    if (draw) {
      int64_t d = col - prevCol;
      // A gap of more than 3 columns counts as missing data: lines are not drawn across it, and an
      // area draws just its own column.
      bool far = d > 3 || d < -3;
      for (unsigned j = 0; j < n; ++j) {
        int colour = kSeries0 + int(j);
        int x = kLeft + int(col);
        if (area[j]) {
          img.verticalToBase(x, kBase - h[j], colour);
          // Two columns apart leaves one empty between them; it gets the mean height, so 10 and 21
          // give 15.
          if (!far && d == 2) img.verticalToBase(x - 1, kBase - (prevH[j] + h[j]) / 2, colour);
        } else if (!far) {
          img.drawLine(kLeft + int(prevCol), kBase - prevH[j], x, kBase - h[j], colour);
        }
      }
    }
    prevCol = col;
    prevTime = p.xtime;
    for (unsigned j = 0; j < n; ++j) prevH[j] = h[j];
  }
}

}  // namespace

PaletteImage errorImage(const string& text) {
  string all = string("ERROR: ") + text;
  // Six pixels per character plus a margin of 2 on both sides: "ERROR: - No access" has 18
  // characters and is 112 wide.
  PaletteImage img(int(all.size()) * 6 + 4, 17);
  img.allocateColour(255, 255, 255);
  img.allocateColour(0, 0, 0);
  img.drawText(2, 2, all, kBlack);
  return img;
}

PaletteImage drawGraph(const zl::message& reply, unsigned ring, unsigned kind) {
  // This field also carries the failure codes, so it is checked before anything else is read.
  uint32_t count = reply.get(K_RING_COUNT, 0);
  if (count == R_NO_ACCESS) return errorImage("- No access");
  if (count == R_NO_OBJECT) return errorImage("- Invalid id");
  if (count == R_BAD_RING || ring < 1 || ring > 4) return errorImage("- Invalid time limit");
  const uint32_t* unitType = reply.find(K_RING_TYPE);
  uint32_t n = reply.get(K_RING_SERIES, 0);
  // The series limit keeps every per-series array, sized kMaxSeries, within bounds.
  if (!unitType || n == 0 || n > kMaxSeries) return errorImage("- Data type error");
  if (kind < SRC_QUEUE || kind > SRC_TEMP) return errorImage("- incorrect data source type");

  const int64_t span = spanOf(ring);
  const int64_t last = int64_t(int32_t(reply.get(K_RING_WALL, 0)));
  // Stands in for missing data, so such a reply still gives a graph with axes but no curves.
  static const vector<uint32_t> none;
  const vector<uint32_t>* data = reply.find(K_RING_DATA);
  vector<Point> points = readRecords(data ? *data : none, n, span, last);

  // The smallest scale, so that an idle graph still has a usable axis. CPU starts at 100, memory
  // and disk at their total when the reply has one. Larger values raise it, including those of
  // points left of the plot.
  uint64_t scale = 4;
  if (kind == SRC_CPU) scale = 100;
  if (kind == SRC_MEMORY || kind == SRC_DISK) scale = reply.has(K_TOTAL) ? reply.get(K_TOTAL, 0) : 4;
  for (const Point& p : points)
    for (unsigned j = 0; j < n; ++j)
      if (p.v[j] > scale) scale = p.v[j];
  Scale s;
  if (!chooseScale(kind, *unitType, scale, s)) return errorImage("- incorrect data source type");

  PaletteImage img(kGraphWidth, kGraphHeight);
  img.allocateColour(255, 255, 255);
  img.allocateColour(0, 0, 0);
  img.allocateColour(255, 0, 0);
  img.allocateColour(0, 255, 0);
  img.allocateColour(0, 0, 255);
  img.allocateColour(255, 0, 0);
  img.allocateColour(255, 255, 0);
  (void)kWhite;
  drawValueAxis(img, s);
  drawTimeAxis(img, ring, last);
  drawCurves(img, points, n, kind, span, s.top);
  drawFrame(img);
  return img;
}

// Error images take the same path, so a failure also reaches the client as a GIF.
void renderGraph(const zl::message& reply, unsigned ring, unsigned kind, web::Response& resp) {
  PaletteImage img = drawGraph(reply, ring, kind);
  string gif;
  writeGif(img, gif);
  resp.setContentType("image/gif");
  resp.setBody(gif);
}

}  // namespace graphing
